/*
 * Reads a server event, a msgpack map whose first entry names the event and holds its fields, into
 * a RoomEvent that keeps the whole value beside its parsed kind. set_payload can swap one field
 * for raw bytes and mark it as a packed value. finish_room_event then packs the event once and
 * drops the tree, after which visitors and the JSON writer read the packed bytes. Unknown names
 * still read, as Other.
 */
#include "client/room_events.hpp"

#include <limits>
#include <utility>

#include "common/utf8.hpp"

namespace vorn::client {

namespace {

namespace mp = msgpack;

const mp::Value* field(const mp::Map& fields, std::string_view name) {
  const auto i = find_field(fields, name);
  return i ? &fields[*i].second : nullptr;
}

std::optional<std::string> text_field(const mp::Map& fields, std::string_view name) {
  const mp::Value* v = field(fields, name);
  const auto* s = v ? v->get_if<std::string>() : nullptr;
  if (!s || !valid_utf8(*s)) return std::nullopt;
  return *s;
}

// A peer ID held in any integer form: 0 to 2^32 - 1.
std::optional<PeerId> peer_id_field(const mp::Map& fields, std::string_view name) {
  constexpr std::uint64_t kMax = std::numeric_limits<PeerId>::max();
  const mp::Value* v = field(fields, name);
  if (!v) return std::nullopt;
  // Either integer form is taken: 7 as unsigned or signed gives 7, while -1 or 4294967296 gives
  // nullopt.
  if (const auto* u = v->get_if<std::uint64_t>(); u && *u <= kMax) return static_cast<PeerId>(*u);
  if (const auto* i = v->get_if<std::int64_t>(); i && *i >= 0 && static_cast<std::uint64_t>(*i) <= kMax)
    return static_cast<PeerId>(*i);
  return std::nullopt;
}

Result<RoomEvent::Kind, RoomEventError> read_kind(std::string_view name, const mp::Map& fields) {
  using E = RoomEvent;
  // IDs read through this fail the whole event with InvalidPeerId naming it; the other IDs below
  // read as nullopt when absent or out of range.
  auto required = [&](std::string_view id_name) -> Result<PeerId, RoomEventError> {
    if (auto id = peer_id_field(fields, id_name)) return *id;
    return err(RoomEventError{RoomEventError::Kind::InvalidPeerId, std::string(name)});
  };
  if (name == "Joined")
    return E::Kind(E::Joined{peer_id_field(fields, "own_peer_id"), text_field(fields, "room_id"),
                             text_field(fields, "customer")});
  if (name == "PeerJoined") return E::Kind(E::PeerJoined{VORN_TRY(required("peer_id"))});
  if (name == "PeerLeft") return E::Kind(E::PeerLeft{peer_id_field(fields, "peer_id")});
  if (name == "PeerChanged") return E::Kind(E::PeerChanged{VORN_TRY(required("peer_id"))});
  if (name == "MessageReceived") return E::Kind(E::MessageReceived{VORN_TRY(required("sender_peer_id"))});
  if (name == "NewReconnectToken") return E::Kind(E::NewReconnectToken{text_field(fields, "token")});
  return E::Kind(E::Other{});
}

}  // namespace

// Valid only while value still holds the map checked by read_room_event; finish_room_event clears
// it, so only the packed form is left afterwards.
const mp::Map& RoomEvent::fields() const { return *value.get_if<mp::Map>()->front().second.get_if<mp::Map>(); }

mp::Map& RoomEvent::fields() { return *value.get_if<mp::Map>()->front().second.get_if<mp::Map>(); }

const mp::Value* RoomEvent::packed() const { return packed_field ? &fields()[*packed_field].second : nullptr; }

std::string RoomEventError::message() const {
  return kind == Kind::InvalidPeerId ? "invalid peer id" : "not an event";
}

// Linear scan over string keys; with duplicate names the first one wins.
std::optional<std::size_t> find_field(const mp::Map& fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (const auto* s = fields[i].first.get_if<std::string>(); s && *s == name) return i;
  return std::nullopt;
}

Result<RoomEvent, RoomEventError> read_room_event(mp::Value value) {
  const auto* outer = value.get_if<mp::Map>();
  // Only the first entry is read; any further entries stay in the value untouched.
  if (!outer || outer->empty()) return err(RoomEventError{});
  const auto& [key, body] = outer->front();
  const auto* name = key.get_if<std::string>();
  const auto* fields = body.get_if<mp::Map>();
  if (!name || !valid_utf8(*name) || !fields) return err(RoomEventError{});
  RoomEvent::Kind kind = VORN_TRY(read_kind(*name, *fields));
  std::string name_text = *name;
  return RoomEvent{std::move(kind), std::move(value), std::nullopt, 0, {}, std::move(name_text)};
}

void set_payload(RoomEvent& event, std::size_t index, std::vector<std::uint8_t> bytes) {
  // Checked before the bytes are moved away. A payload that holds a value becomes the marked
  // field, so writers emit it as that value; plain bytes clear the mark only when it pointed at
  // this same field.
  const bool holds_value = holds_event_value(bytes);
  event.fields()[index].second = mp::Bin{std::move(bytes)};
  if (holds_value) {
    event.packed_field = index;
  } else if (event.packed_field == index) {
    event.packed_field.reset();
  }
}

bool finish_room_event(RoomEvent& event) {
  bool non_string_key = false;
  (void)value_footprint(event.value, &non_string_key);
  // Only a map key that is not a string can make the writer refuse a value.
  // The payload holds a value the writer takes (set_payload): here it is seen as bytes.
  if (non_string_key) {
    JsonTextWriter check = JsonTextWriter::checker();
    if (!visit_value(event.value, check)) return false;
  }
  // Packs with the marked payload written as its value; on failure the event keeps its tree and
  // false is returned.
  std::vector<std::uint8_t> packed;
  PackedWriter writer(packed);
  if (!visit_value(event.value, writer, event.packed())) return false;
  packed.shrink_to_fit();
  event.packed_event = std::move(packed);
  event.value = mp::Value();
  event.packed_field.reset();
  // Counts the struct plus the capacities of the packed bytes and the name, the former just
  // tightened by shrink_to_fit.
  event.size = sizeof(RoomEvent) + event.packed_event.capacity() + event.name_text.capacity();
  return true;
}

RoomEvent peer_changed_event(PeerId peer_id, std::span<const std::uint8_t> user_data) {
  RoomEvent event{RoomEvent::PeerChanged{peer_id},
                  mp::Map{{"PeerChanged", mp::Map{{"peer_id", std::uint64_t{peer_id}}, {"user_data", mp::Nil{}}}}},
                  std::nullopt, 0, {}, "PeerChanged"};
  // Index 1 is user_data in the map built above, so the peer's bytes replace the Nil there.
  set_payload(event, 1, std::vector<std::uint8_t>(user_data.begin(), user_data.end()));
  finish_room_event(event);
  return event;
}

bool visit_room_event(const RoomEvent& event, ValueVisitor& visitor) {
  // Before finish_room_event the tree is visited with its marked payload; after it, the packed
  // bytes.
  if (event.packed_event.empty()) return visit_value(event.value, visitor, event.packed());
  // Read under the limits already: a payload nests its levels inside the event's two.
  return visit_packed(event.packed_event, visitor, kFilterMaxDepth + 2, 2 * mp::kMaxValueItems);
}

std::optional<std::string> room_event_json_text(const RoomEvent& event) {
  if (event.packed_event.empty()) return value_to_json_text(event.value, event.packed());
  // Two passes: a writer with no target measures and checks the text first, so the second pass
  // writes into one reservation and its result is not checked again.
  JsonTextWriter counter(nullptr);
  if (!visit_room_event(event, counter)) return std::nullopt;
  std::string text;
  text.reserve(counter.size());
  JsonTextWriter writer(&text);
  visit_room_event(event, writer);
  return text;
}

}  // namespace vorn::client
