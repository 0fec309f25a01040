// The records the client exchanges with the room on the command stream: the
// hello and its response, commands (Call) and the pieces they carry. Written
// as MessagePack maps in field order, leaving out the fields that the rules
// of each record omit; read from JSON (the Python side hands commands and join
// parameters in as JSON) and written back to JSON with the same shapes. JSON
// values the records carry (user data, messages, parameters) keep the order
// of their object members onto the wire.
//
// In JSON, binary user data is a JSON binary value (see common/msgpack_value.hpp).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/msgpack_stream.hpp"
#include "common/result.hpp"
#include "wire/position.hpp"

namespace vorn::client {

using PeerId = std::uint32_t;
using Json = nlohmann::ordered_json;

// Members in the order given: the member table of an ordered object, made
// copy-assignable (the table's entries, with their const keys, are not).
struct JsonMap : Json::object_t {
  using Json::object_t::object_t;
  JsonMap() = default;
  explicit JsonMap(const Json::object_t& members) : Json::object_t(members) {}
  JsonMap(const JsonMap&) = default;
  JsonMap(JsonMap&&) = default;
  JsonMap& operator=(JsonMap&&) = default;
  JsonMap& operator=(const JsonMap& other) {
    if (this != &other) *this = JsonMap(other);
    return *this;
  }
  bool contains(const std::string& key) const { return find(key) != end(); }
  bool operator==(const JsonMap&) const = default;
};
// (peer, mask) pairs; peer 0 stands for every peer.
using ChannelMasks = std::vector<std::pair<PeerId, ChannelMask>>;

// Opaque application data: bytes (a bin) or a JSON value written with its own shape.
using UserData = std::variant<std::vector<std::uint8_t>, Json>;

struct HelloRoom {
  std::string token;
  std::optional<std::string> room_id;
  UserData user_data;  // left out when it is empty bytes
  JsonMap parameters;
  ChannelMasks channel_masks;
  std::vector<Position> positions;
  std::vector<std::string> platform_identifiers;

  Status<IoError> encode(ByteWriter& w) const;
  Json to_json() const;
  static Result<HelloRoom, JsonError> from_json(const Json& j, const RepeatedMembers* repeated = nullptr);
  static Result<HelloRoom, JsonError> parse_json(std::string_view text);

  bool operator==(const HelloRoom&) const = default;
};

// A change of the own peer; absent fields are left out.
struct PeerChange {
  std::optional<UserData> user_data;
  std::optional<std::vector<std::string>> tags;
  std::optional<JsonMap> parameters;

  Status<IoError> encode(ByteWriter& w) const;
  Json to_json() const;
  static Result<PeerChange, JsonError> from_json(const Json& j, const RepeatedMembers* repeated = nullptr);

  bool operator==(const PeerChange&) const = default;
};

// The first message on the command stream: {"Room": HelloRoom}.
struct BidiHello {
  HelloRoom room;

  Status<IoError> encode(ByteWriter& w) const;
  Json to_json() const;
  static Result<BidiHello, JsonError> from_json(const Json& j, const RepeatedMembers* repeated = nullptr);

  bool operator==(const BidiHello&) const = default;
};

// The server's answer to BidiHello.
struct BidiHelloResponse {
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  struct Rejected {
    std::string message;
    bool operator==(const Rejected&) const = default;
  };
  std::variant<Ok, Rejected> v;

  bool ok() const { return std::holds_alternative<Ok>(v); }

  Status<IoError> encode(ByteWriter& w) const;
  // Reads one complete object: the variant by name or index, Ok as a bare
  // name or index or mapped to nil, Rejected's fields as a map (unknown keys
  // skipped) or an array, and the enum also as a [variant, value] array.
  static Result<BidiHelloResponse, msgpack::DecodeError> decode(std::span<const std::uint8_t> message);

  bool operator==(const BidiHelloResponse&) const = default;
};

// A command from the client to the room.
struct Call {
  struct Ping {
    std::uint32_t id = 0;
    bool operator==(const Ping&) const = default;
  };
  struct ChangeSelf {
    PeerChange change;
    bool operator==(const ChangeSelf&) const = default;
  };
  // "Tell the server which channels of which peers to receive."; `reset`
  // drops the masks not mentioned.
  struct SetChannelMasks {
    ChannelMasks masks;
    bool reset = false;
    bool operator==(const SetChannelMasks&) const = default;
  };
  struct SendMessage {
    std::vector<PeerId> peer_ids;
    UserData message;
    bool operator==(const SendMessage&) const = default;
  };
  std::variant<Ping, ChangeSelf, SetChannelMasks, SendMessage> v;

  Status<IoError> encode(ByteWriter& w) const;
  Json to_json() const;
  static Result<Call, JsonError> from_json(const Json& j, const RepeatedMembers* repeated = nullptr);
  static Result<Call, JsonError> parse_json(std::string_view text);

  bool operator==(const Call&) const = default;
};

// {"x": {"bits": i32}, "y": .., "z": .., "channel": integer}
Status<IoError> encode_position(ByteWriter& w, const Position& p);
Json position_to_json(const Position& p);

// A record's MessagePack bytes in a fresh buffer. Fails only for JSON values
// nested too deeply or too long for a MessagePack length.
template <class T>
Result<std::vector<std::uint8_t>, IoError> encode_record(const T& record) {
  std::vector<std::uint8_t> out;
  ByteWriter w(out);
  VORN_TRY(record.encode(w));
  return out;
}

}  // namespace vorn::client
