// One connection cycle of a room: from the token it holds, go to the media
// server directly or ask the gateway for a new token first, open the session
// through the pool, and count runs, attempts and hard failures so that the
// runner can decide when to give up.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/token.hpp"
#include "client/errors.hpp"
#include "client/pool.hpp"
#include "client/room_records.hpp"
#include "common/result.hpp"
#include "transport/connect_options.hpp"

namespace vorn::client {

class Room;

// The bound on one session open.
inline constexpr std::chrono::seconds kOpenSessionTimeout{5};
// SFU attempts with one token before a token that admits the gateway goes back to it.
inline constexpr std::uint64_t kSfuAttemptsPerToken = 3;

struct ConnectSuccess {
  RoomSession session;
  HelloRoom hello;  // the cleaned-up hello that was sent
};

struct ConnectFailure {
  std::string message;
  std::uint64_t runs = 0;
  std::uint64_t failures = 0;
  bool operator==(const ConnectFailure&) const = default;
};

// The TLS relaxations asked for by the join parameters' "__internal" member;
// nullopt when absent or unreadable.
std::optional<quic::ConnectOptions> internal_connect_options(const JsonMap& parameters);

class ConnectManager {
 public:
  ConnectManager(std::shared_ptr<Room> room, UserData cycle_user_data);

  asio::awaitable<Result<ConnectSuccess, ConnectFailure>> run();

  bool should_contact_sfu(const Claims& claims) const;
  // The room's hello without "__internal" and with the cycle's user data.
  HelloRoom get_cleaned_up_hello() const;

  std::uint64_t runs() const { return runs_; }
  std::uint64_t attempts() const { return attempts_; }
  std::uint64_t failures() const { return failures_; }
  const std::optional<quic::ConnectOptions>& options() const { return options_; }

 private:
  ConnectFailure fail(std::string message, bool hard);

  std::shared_ptr<Room> room_;
  UserData user_data_;
  std::uint64_t runs_ = 0;
  std::uint64_t attempts_ = 0;
  std::uint64_t failures_ = 0;
  std::optional<quic::ConnectOptions> options_;
};

}  // namespace vorn::client
