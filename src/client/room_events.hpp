// A server event read once: externally tagged, {"Name": {fields...}}, with
// the fields the client acts on typed, and the whole value kept as it came so
// that the host sees every member, in order, repeats included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/event_values.hpp"
#include "client/room_records.hpp"
#include "common/msgpack_value.hpp"
#include "common/result.hpp"

namespace vorn::client {

struct RoomEvent {
  // Text fields are strings of valid UTF-8, peer IDs integers from 0 to
  // 2^32 - 1; a field that is not is absent here. Where several fields have
  // the name, the first counts.
  struct Joined {
    std::optional<PeerId> own_peer_id;
    std::optional<std::string> room_id;
    std::optional<std::string> customer;
    bool operator==(const Joined&) const = default;
  };
  struct PeerJoined {
    PeerId peer_id = 0;
    bool operator==(const PeerJoined&) const = default;
  };
  struct PeerLeft {
    std::optional<PeerId> peer_id;
    bool operator==(const PeerLeft&) const = default;
  };
  struct PeerChanged {
    PeerId peer_id = 0;
    bool operator==(const PeerChanged&) const = default;
  };
  struct MessageReceived {
    PeerId sender_peer_id = 0;
    bool operator==(const MessageReceived&) const = default;
  };
  struct NewReconnectToken {
    std::optional<std::string> token;
    bool operator==(const NewReconnectToken&) const = default;
  };
  // Any other name.
  struct Other {
    bool operator==(const Other&) const = default;
  };
  using Kind = std::variant<Joined, PeerJoined, PeerLeft, PeerChanged, MessageReceived, NewReconnectToken, Other>;

  Kind kind;
  // The event as it came: a map whose first entry maps the name to the map of
  // fields, further entries kept too. Let go once the event is finished.
  msgpack::Value value;
  // The field holding a payload (user data, a message) as the packed bytes
  // of the value they hold; the value stands for them wherever the event is
  // shown. A payload that holds no value stays bytes and is not named here.
  std::optional<std::size_t> packed_field;
  // The heap it holds, about; what a queue of events is charged.
  std::size_t size = 0;
  // Once finished: the whole event as one MessagePack value, a packed payload
  // in place as the value it holds. What the host walks; an event held unread
  // costs about its wire size, not a tree.
  std::vector<std::uint8_t> packed_event;
  std::string name_text;

  std::string_view name() const { return name_text; }
  const msgpack::Map& fields() const;
  msgpack::Map& fields();
  // The binary value that stands for a packed payload, or null.
  const msgpack::Value* packed() const;
};

struct RoomEventError {
  // NotAnEvent: not a map whose first entry maps a name (UTF-8) to a map.
  // InvalidPeerId: a peer ID the event cannot be without is missing or out of range.
  enum class Kind { NotAnEvent, InvalidPeerId };
  Kind kind = Kind::NotAnEvent;
  std::string name;  // the event's, when it has one
  // "not an event", "invalid peer id"
  std::string message() const;
};

// The index of the first field named `name`.
std::optional<std::size_t> find_field(const msgpack::Map& fields, std::string_view name);

// Reads the name and the typed fields; the value is kept whole.
Result<RoomEvent, RoomEventError> read_room_event(msgpack::Value value);

// Puts `bytes` into field `index` (replacing what it held) as a payload: the
// value they hold when an event can carry it (holds_event_value), else the
// bytes themselves.
void set_payload(RoomEvent& event, std::size_t index, std::vector<std::uint8_t> bytes);

// Ready to hand on: false when a map key that is not a string holds another
// one (JsonTextWriter refuses it); packs the event, lets its tree go and sets
// the size. fields() and packed() are gone then.
bool finish_room_event(RoomEvent& event);

// {"PeerChanged": {"peer_id": n, "user_data": v}}: v the value that the user
// data hold, else the bytes.
RoomEvent peer_changed_event(PeerId peer_id, std::span<const std::uint8_t> user_data);

// Walks the event's value, a packed payload as the value it holds.
bool visit_room_event(const RoomEvent& event, ValueVisitor& visitor);

// The event's JSON text (JsonTextWriter); nullopt only for an event that
// finish_room_event refuses.
std::optional<std::string> room_event_json_text(const RoomEvent& event);

}  // namespace vorn::client
