// The room's message filter: commands from the application (JSON) become wire
// records with user data and messages packed as MessagePack bytes, events from
// the server become JSON with them unpacked, and the room's remembered state is
// kept current on the way. Pluggable hooks may transform or drop user data and
// message payloads in both directions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.hpp"
#include "client/room_records.hpp"
#include "client/room_state.hpp"
#include "common/error.hpp"
#include "common/msgpack_value.hpp"
#include "common/result.hpp"

namespace vorn::client {

// The nesting limit for values read from the server and from packed payloads.
inline constexpr std::size_t kFilterMaxDepth = 1024;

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

// One MessagePack value spanning all of `bytes` (nesting limit kFilterMaxDepth),
// else a binary value holding a copy of `bytes`.
msgpack::Value unpack_value(std::span<const std::uint8_t> bytes);

// The compact JSON text of a value read from the server: binary values become
// arrays of byte numbers, extension values [type, [bytes]], map keys that are
// not strings their JSON text, non-finite floats null, invalid UTF-8 replaced.
// Map entries keep their order, repeated keys included. Any depth is written
// without deep recursion. nullopt when a map key that is not a string holds
// one itself: every such level would quote the text once more and double its
// escapes, so a few bytes could stand for gigabytes.
std::optional<std::string> value_to_json_text(const msgpack::Value& value);

// The JSON text of a payload as events carry it: what value_to_json_text writes
// for unpack_value(bytes), or the bytes as an array of numbers when they are
// not a value it can write. Written straight from the bytes: costs the text,
// never a decoded tree.
std::string packed_to_json_text(std::span<const std::uint8_t> bytes);

// The join parameters from an authorization: a JSON string (the token), a JSON
// object that reads as a HelloRoom (user data packed), or any other text taken
// whole as the token, including an object HelloRoom rejects. Fails only when
// the user data cannot be packed.
Result<HelloRoom, FilterError> parse_authorization(std::string_view text);

class RoomFilter {
 public:
  // Null hooks stand for NoFilter.
  RoomFilter(std::shared_ptr<RpcFilter> hooks, std::weak_ptr<RoomState> room);

  // One server event: nullopt when it is dropped (logged at debug level).
  // Applies "Joined" (room ID, own peer ID) and "NewReconnectToken" to the room.
  std::optional<std::string> filter_incoming(msgpack::Value event) const;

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
