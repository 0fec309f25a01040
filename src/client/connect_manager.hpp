// One connection cycle of a room: from the token it holds, go to the media
// server directly or ask the gateway for a new token first, open the session
// through the pool, and count runs, attempts and hard failures so that the
// room's core can decide when to give up. Works on a copy of the room's join
// data; the token it ends up with is token().
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/token.hpp"
#include "client/errors.hpp"
#include "client/gateway.hpp"
#include "client/pool.hpp"
#include "client/room_core.hpp"
#include "client/room_records.hpp"
#include "common/result.hpp"
#include "transport/connect_options.hpp"

namespace vorn::client {

// The bound on one session open.
inline constexpr std::chrono::seconds kOpenSessionTimeout{5};
// SFU attempts with one token before a token that admits the gateway goes back to it.
inline constexpr std::uint64_t kSfuAttemptsPerToken = 3;

struct ConnectSuccess {
  RoomSession session;
  HelloRoom hello;  // the cleaned-up hello that was sent
};

// The TLS relaxations asked for by the join parameters' "__internal" member;
// nullopt when absent or unreadable.
std::optional<quic::ConnectOptions> internal_connect_options(const JsonMap& parameters);

// Where a room's attempts go besides the media server.
struct ConnectContext {
  std::weak_ptr<ConnectionPool> pool;
  std::optional<Url> gateway_url;
  HttpClientProvider http_client;  // the process's lazy client when empty
};

class ConnectManager {
 public:
  // `hello` carries the cycle's user data already.
  ConnectManager(ConnectContext context, HelloRoom hello);

  // The join data for the next run, as the room holds it now (the cycle's
  // user data in it); the counts go on.
  void set_hello(HelloRoom hello);
  // The token the room should hold: the last one a gateway gave, else the one it started with.
  const std::string& token() const { return hello_.token; }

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

  ConnectContext context_;
  HelloRoom hello_;
  std::uint64_t runs_ = 0;
  std::uint64_t attempts_ = 0;
  std::uint64_t failures_ = 0;
  std::optional<quic::ConnectOptions> options_;
};

}  // namespace vorn::client
