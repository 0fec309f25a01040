// The room's message filter: commands from the application (JSON) become wire
// records with user data and messages packed as MessagePack bytes, events from
// the server become typed room events with them as the hooks hand them back,
// and the room's remembered state is kept current on the way. Pluggable hooks
// may transform or drop user data and message payloads in both directions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.hpp"
#include "client/room_events.hpp"
#include "client/room_records.hpp"
#include "client/room_state.hpp"
#include "common/error.hpp"
#include "common/msgpack_value.hpp"
#include "common/result.hpp"

namespace vorn::client {

using Bytes = std::vector<std::uint8_t>;

// Hook object: each operation returns replacement bytes, or nullopt to reject
// (outgoing user data) or drop. Called from the room's network thread without
// any room lock held; must not block for long.
class RpcFilter {
 public:
  virtual ~RpcFilter() = default;
  virtual std::optional<Bytes> outgoing_user_data(Bytes user_data) = 0;
  virtual std::optional<Bytes> incoming_user_data(PeerId sender, Bytes user_data) = 0;
  virtual std::optional<Bytes> outgoing_message(Bytes message) = 0;
  virtual std::optional<Bytes> incoming_message(PeerId sender, Bytes message) = 0;
};

// Passes everything unchanged.
class NoFilter final : public RpcFilter {
 public:
  std::optional<Bytes> outgoing_user_data(Bytes b) override { return b; }
  std::optional<Bytes> incoming_user_data(PeerId, Bytes b) override { return b; }
  std::optional<Bytes> outgoing_message(Bytes b) override { return b; }
  std::optional<Bytes> incoming_message(PeerId, Bytes b) override { return b; }
};

// Why an event or a command was dropped. `text` is one of the fixed texts
// ("invalid peer id", "packing user value", ...); `cause` the lower error.
struct FilterError {
  std::string text;
  std::optional<std::string> cause;
  // text, then ": " and the cause when there is one.
  std::string message() const;
  bool operator==(const FilterError&) const = default;
};

// User data as bytes: bytes pass unchanged, a structured value is written as
// one MessagePack value. Fails with "packing user value".
Result<Bytes, FilterError> pack_value(const UserData& user_data);

// The join parameters from an authorization: a JSON string (the token), a JSON
// object that reads as a HelloRoom (user data packed), or any other text taken
// whole as the token, including an object HelloRoom rejects. Fails only when
// the user data cannot be packed.
Result<HelloRoom, FilterError> parse_authorization(std::string_view text);

class RoomFilter {
 public:
  // Null hooks stand for NoFilter.
  RoomFilter(std::shared_ptr<RpcFilter> hooks, std::weak_ptr<RoomState> room);

  // One server event, read and with its payload through the hooks: nullopt
  // when it is dropped (logged at debug level unless it is no event at all).
  // Applies "Joined" (room ID, own peer ID) and "NewReconnectToken" to the room.
  std::optional<RoomEvent> filter_incoming(msgpack::Value event) const;

  // One application command, packed and passed through the hooks; remembers
  // the own user data (ChangeSelf) and the default channel masks
  // (SetChannelMasks: peer 0 only, and all channels as no entry). Only those
  // two stores need the room. nullopt: drop without a word.
  Result<std::optional<Call>, FilterError> filter_outgoing(Call call) const;

  // The own user data as the room sends it in a hello or a resend: must be
  // bytes (else UnpackedUserData), then through outgoing_user_data (nullopt:
  // FilterRejectedUserData). Returns the bytes form.
  Result<UserData, RoomError> filter_user_data(const UserData& user_data) const;

  const std::shared_ptr<RpcFilter>& hooks() const { return hooks_; }

 private:
  std::shared_ptr<RpcFilter> hooks_;
  std::weak_ptr<RoomState> room_;
};

}  // namespace vorn::client
