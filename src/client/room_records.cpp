/*
 * Converts the command-stream records between three forms: it reads them from JSON, writes them as
 * MessagePack and writes them back to JSON. JSON reading goes through Obj, which looks members up
 * by name, rejects any member the document repeated when a RepeatedMembers set is given, and
 * ignores members it is never asked for. Small typed readers on top of Obj build their error texts
 * from a fixed "invalid type / invalid value" pattern. MessagePack writers count the present
 * fields first, so the map length matches the keys that follow, while JSON writers build objects
 * in field-name order. BidiHelloResponse is the one record here decoded from MessagePack, by a
 * Reader that must use up the whole message.
 */
#include "client/room_records.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "common/msgpack.hpp"
#include "common/msgpack_value.hpp"

namespace vorn::client {

namespace {

using json = Json;
namespace mp = msgpack;

// ---------------------------------------------------------------------------
// Reading records from JSON.

JsonError json_error(std::string text) { return JsonError{std::move(text)}; }

// The text joins describe_json of the offending value with the shape that was wanted, for example
// "invalid type: …, expected a string".
JsonError invalid_type(const json& j, std::string_view expected) {
  return json_error(fmt::format("invalid type: {}, expected {}", describe_json(j), expected));
}

// The object being read, and the members its document repeated.
struct Obj {
  // Refers to the object being read, so that object must outlive this Obj.
  const json& j;
  // May be null, and then no duplicate check is made.
  const RepeatedMembers* repeated;

  // The member `name`, nullptr when absent; fails when it was given twice.
  Result<const json*, JsonError> get(std::string_view name) const {
    // The duplicate check runs before the lookup, so a repeated member fails even though find
    // would return one of its copies.
    if (repeated && repeated->contains(j, name)) return err(json_error(fmt::format("duplicate field `{}`", name)));
    auto it = j.find(std::string(name));
    // An absent member is a success with a null pointer; optional fields test for null, and
    // require turns it into an error.
    if (it == j.end()) return static_cast<const json*>(nullptr);
    return &*it;
  }

  // Like get, so a repeated member still fails, but an absent member becomes "missing field
  // `name`".
  Result<const json*, JsonError> require(std::string_view name) const {
    const json* v = VORN_TRY(get(name));
    if (!v) return err(json_error(fmt::format("missing field `{}`", name)));
    return v;
  }
};

// `what` is the shape named in the error when `j` is not an object; members are only read after
// this check.
Result<Obj, JsonError> as_struct(const json& j, const RepeatedMembers* repeated, std::string_view what) {
  if (!j.is_object()) return err(invalid_type(j, what));
  return Obj{j, repeated};
}

// T is std::uint32_t or std::uint64_t, and kName is picked by its size. A JSON value of 4294967296
// read as u32 fails with "invalid value: integer `4294967296`, expected u32". A value of -1 fails
// the same way through the signed branch. Floats and non-numbers fail as invalid type.
template <class T>
Result<T, JsonError> read_uint(const json& j) {
  constexpr std::string_view kName = sizeof(T) == 4 ? "u32" : "u64";
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max())
      return err(json_error(fmt::format("invalid value: integer `{}`, expected {}", v, kName)));
    return static_cast<T>(v);
  }
  if (j.is_number_integer())
    return err(json_error(fmt::format("invalid value: integer `{}`, expected {}", j.get<std::int64_t>(), kName)));
  return err(invalid_type(j, kName));
}

// Unsigned values are compared against INT32_MAX, and signed ones are checked with std::in_range.
// So 2147483648 fails while -2147483648 is accepted.
Result<std::int32_t, JsonError> read_i32(const json& j) {
  if (j.is_number_integer()) {  // unsigned numbers are integers too
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        return err(json_error(fmt::format("invalid value: integer `{}`, expected i32", v)));
      return static_cast<std::int32_t>(v);
    }
    const auto v = j.get<std::int64_t>();
    if (!std::in_range<std::int32_t>(v))
      return err(json_error(fmt::format("invalid value: integer `{}`, expected i32", v)));
    return static_cast<std::int32_t>(v);
  }
  return err(invalid_type(j, "i32"));
}

Result<bool, JsonError> read_bool(const json& j) {
  if (!j.is_boolean()) return err(invalid_type(j, "a boolean"));
  return j.get<bool>();
}

Result<std::string, JsonError> read_string(const json& j) {
  if (!j.is_string()) return err(invalid_type(j, "a string"));
  return j.get<std::string>();
}

// The first element that is not a string fails the whole read, and no partial list is returned.
Result<std::vector<std::string>, JsonError> read_strings(const json& j) {
  if (!j.is_array()) return err(invalid_type(j, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : j) out.push_back(VORN_TRY(read_string(e)));
  return out;
}

// Each element must be an unsigned integer that fits in 32 bits.
Result<std::vector<PeerId>, JsonError> read_peer_ids(const json& j) {
  if (!j.is_array()) return err(invalid_type(j, "a sequence"));
  std::vector<PeerId> out;
  for (const auto& e : j) out.push_back(VORN_TRY(read_uint<std::uint32_t>(e)));
  return out;
}

// Copies the member table as it stands, keeping the document's member order.
Result<JsonMap, JsonError> read_json_map(const json& j) {
  if (!j.is_object()) return err(invalid_type(j, "a map"));
  return JsonMap(j.get_ref<const Json::object_t&>());
}

// Each element must be a two-element array [peer, mask], for example [[0, 5]] for peer 0 with mask
// 5. The length is checked before the elements are read, so [1, 2, 3] fails with "invalid length
// 3".
Result<ChannelMasks, JsonError> read_channel_masks(const json& j) {
  if (!j.is_array()) return err(invalid_type(j, "a sequence"));
  ChannelMasks out;
  for (const auto& e : j) {
    if (!e.is_array()) return err(invalid_type(e, "a tuple of size 2"));
    if (e.size() != 2) return err(json_error(fmt::format("invalid length {}, expected a tuple of size 2", e.size())));
    const PeerId peer = VORN_TRY(read_uint<std::uint32_t>(e[0]));
    const std::uint64_t mask = VORN_TRY(read_uint<std::uint64_t>(e[1]));
    out.emplace_back(peer, ChannelMask{mask});
  }
  return out;
}

// Never fails. A JSON binary value becomes bytes, and any other value, null included, is kept as
// JSON with its own shape.
UserData read_user_data(const json& j) {
  if (j.is_binary()) return std::vector<std::uint8_t>(j.get_binary().begin(), j.get_binary().end());
  return j;
}

// A coordinate is {"bits": i32}. A missing coordinate or bits member fails, and the parent's
// repeated set is carried down.
Result<Fixed, JsonError> read_coordinate(const Obj& pos, std::string_view name) {
  const json& c = *VORN_TRY(pos.require(name));
  Obj o = VORN_TRY(as_struct(c, pos.repeated, "struct Fixed"));
  return Fixed::from_bits(VORN_TRY(read_i32(*VORN_TRY(o.require("bits")))));
}

// x, y, z and channel are all required. channel must be an unsigned integer no larger than
// Channel::kMax; a negative integer fails as an invalid value and a non-integer as an invalid
// type.
Result<Position, JsonError> read_position(const json& j, const RepeatedMembers* repeated) {
  Obj o = VORN_TRY(as_struct(j, repeated, "struct Position"));
  Position p;
  p.x = VORN_TRY(read_coordinate(o, "x"));
  p.y = VORN_TRY(read_coordinate(o, "y"));
  p.z = VORN_TRY(read_coordinate(o, "z"));
  const json& ch = *VORN_TRY(o.require("channel"));
  if (!ch.is_number_integer()) return err(invalid_type(ch, "a channel"));
  const bool fits = ch.is_number_unsigned() && ch.get<std::uint64_t>() <= Channel::kMax;
  if (!fits) return err(json_error(fmt::format("invalid value: {}, expected a channel 0 to 63", describe_json(ch))));
  // The dereference relies on the range check above.
  p.channel = *Channel::make(static_cast<std::uint8_t>(ch.get<std::uint64_t>()));
  return p;
}

// `parent` is used only for its repeated set.
Result<std::vector<Position>, JsonError> read_positions(const json& j, const Obj& parent) {
  if (!j.is_array()) return err(invalid_type(j, "a sequence"));
  std::vector<Position> out;
  for (const json& item : j) out.push_back(VORN_TRY(read_position(item, parent.repeated)));
  return out;
}

// The single member of an externally tagged enum object.
Result<std::pair<std::string, const json*>, JsonError> read_variant(const json& j, std::string_view enum_name,
                                                                    std::span<const std::string_view> names) {
  // Builds the list of accepted names for errors. For kCallVariants it gives "one of `Ping`,
  // `ChangeSelf`, `SetChannelMasks`, `SendMessage`".
  std::string expected = "one of";
  for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{} `{}`", i ? "," : "", names[i]);
  // A bare string is how a unit variant would be written. Every variant listed here carries
  // fields, so a known name fails with a type error and an unknown name fails as an unknown
  // variant.
  if (j.is_string()) {
    const auto& name = j.get_ref<const std::string&>();
    for (auto n : names)
      if (n == name) return err(json_error("invalid type: unit variant, expected struct variant"));
    return err(json_error(fmt::format("unknown variant `{}`, expected {}", name, expected)));
  }
  if (!j.is_object()) return err(invalid_type(j, fmt::format("enum {}", enum_name)));
  // Only exactly one member is accepted, so {} and two-key objects both fail with "invalid
  // length".
  if (j.size() != 1)
    return err(json_error(fmt::format("invalid length {}, expected enum {} as a map with a single key", j.size(),
                                      enum_name)));
  auto it = j.begin();
  const std::string& name = it.key();
  for (auto n : names)
    if (n == name) return std::pair<std::string, const json*>(name, &it.value());
  return err(json_error(fmt::format("unknown variant `{}`, expected {}", name, expected)));
}

// ---------------------------------------------------------------------------
// Writing MessagePack.

Status<IoError> put_key(ByteWriter& w, std::string_view k) { return mp::write_str(w, k); }

// Bytes are written as a MessagePack bin, and a JSON value through write_json in its own shape.
Status<IoError> write_user_data(ByteWriter& w, const UserData& d) {
  if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&d)) return mp::write_bin(w, *b);
  return mp::write_json(w, std::get<json>(d));
}

Status<IoError> write_json_map(ByteWriter& w, const JsonMap& m) {
  // A MessagePack map length cannot exceed 2^32 - 1, so larger tables are refused before their
  // header is written.
  if (m.size() > 0xffffffff) return err(IoError{"value too long for a MessagePack length"});
  VORN_TRY(mp::write_map_len(w, std::uint32_t(m.size())));
  for (const auto& [k, v] : m) {
    VORN_TRY(mp::write_str(w, k));
    VORN_TRY(mp::write_json(w, v));
  }
  return {};
}

Status<IoError> write_strings(ByteWriter& w, const std::vector<std::string>& v) {
  if (v.size() > 0xffffffff) return err(IoError{"value too long for a MessagePack length"});
  VORN_TRY(mp::write_array_len(w, std::uint32_t(v.size())));
  for (const auto& s : v) VORN_TRY(mp::write_str(w, s));
  return {};
}

Status<IoError> write_channel_masks(ByteWriter& w, const ChannelMasks& masks) {
  if (masks.size() > 0xffffffff) return err(IoError{"value too long for a MessagePack length"});
  VORN_TRY(mp::write_array_len(w, std::uint32_t(masks.size())));
  for (const auto& [peer, mask] : masks) {
    VORN_TRY(mp::write_array_len(w, 2));
    VORN_TRY(mp::write_uint(w, peer));
    VORN_TRY(mp::write_uint(w, mask.bits));
  }
  return {};
}

// True only for the bytes alternative holding no bytes. A JSON null or {} does not count as empty.
bool is_empty_bytes(const UserData& d) {
  const auto* b = std::get_if<std::vector<std::uint8_t>>(&d);
  return b && b->empty();
}

// ---------------------------------------------------------------------------
// Writing JSON. The fields of a record come in name order, as they always
// have in logs and dumps; the values they carry keep their own order.

json user_data_json(const UserData& d) {
  // Bytes become a JSON binary value, the form read_user_data turns back into bytes.
  if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&d)) return json::binary(*b);
  return std::get<json>(d);
}

// The copied member table is swapped into a fresh object, so the members keep their stored order
// without being inserted one by one.
json json_map_json(const JsonMap& m) {
  json out = json::object();
  Json::object_t members(m);
  out.get_ref<Json::object_t&>().swap(members);
  return out;
}

// Each pair becomes a two-element array [peer, bits], the form read_channel_masks reads back.
json channel_masks_json(const ChannelMasks& masks) {
  json out = json::array();
  for (const auto& [peer, mask] : masks) out.push_back(json::array({peer, mask.bits}));
  return out;
}

// Indexed by Call::v.index() in encode and to_json, so the order must match the variant's
// alternatives: Ping 0, ChangeSelf 1, SetChannelMasks 2, SendMessage 3.
constexpr std::array<std::string_view, 4> kCallVariants = {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"};

}  // namespace

// --- Position ---------------------------------------------------------------

Status<IoError> encode_position(ByteWriter& w, const Position& p) {
  // Always four entries, in the order x, y, z, channel. Each coordinate is a one-entry map holding
  // its signed bits.
  VORN_TRY(mp::write_map_len(w, 4));
  const std::pair<std::string_view, Fixed> coords[] = {{"x", p.x}, {"y", p.y}, {"z", p.z}};
  for (const auto& [name, c] : coords) {
    VORN_TRY(put_key(w, name));
    VORN_TRY(mp::write_map_len(w, 1));
    VORN_TRY(put_key(w, "bits"));
    VORN_TRY(mp::write_sint(w, c.bits));
  }
  VORN_TRY(put_key(w, "channel"));
  return mp::write_uint(w, p.channel.value());
}

// Keys are in name order, so channel comes first here, unlike in encode_position.
json position_to_json(const Position& p) {
  return json{{"channel", p.channel.value()},
              {"x", {{"bits", p.x.bits}}},
              {"y", {{"bits", p.y.bits}}},
              {"z", {{"bits", p.z.bits}}}};
}

// --- HelloRoom --------------------------------------------------------------

Status<IoError> HelloRoom::encode(ByteWriter& w) const {
  // token is always counted, plus one for each field written below. This count must follow the
  // same conditions as the writes, or the map length disagrees with the keys that follow. For
  // example, a token, a room_id and non-empty parameters give 3.
  const std::uint32_t n = 1 + (room_id ? 1 : 0) + (is_empty_bytes(user_data) ? 0 : 1) + (parameters.empty() ? 0 : 1) +
                          (channel_masks.empty() ? 0 : 1) + (positions.empty() ? 0 : 1) +
                          (platform_identifiers.empty() ? 0 : 1);
  VORN_TRY(mp::write_map_len(w, n));
  VORN_TRY(put_key(w, "token"));
  VORN_TRY(mp::write_str(w, token));
  if (room_id) {
    VORN_TRY(put_key(w, "room_id"));
    VORN_TRY(mp::write_str(w, *room_id));
  }
  if (!is_empty_bytes(user_data)) {
    VORN_TRY(put_key(w, "user_data"));
    VORN_TRY(write_user_data(w, user_data));
  }
  if (!parameters.empty()) {
    VORN_TRY(put_key(w, "parameters"));
    VORN_TRY(write_json_map(w, parameters));
  }
  if (!channel_masks.empty()) {
    VORN_TRY(put_key(w, "channel_masks"));
    VORN_TRY(write_channel_masks(w, channel_masks));
  }
  if (!positions.empty()) {
    // Checked before the key is written, because the array length must fit in 32 bits.
    if (positions.size() > 0xffffffff) return err(IoError{"value too long for a MessagePack length"});
    VORN_TRY(put_key(w, "positions"));
    VORN_TRY(mp::write_array_len(w, std::uint32_t(positions.size())));
    for (const auto& p : positions) VORN_TRY(encode_position(w, p));
  }
  if (!platform_identifiers.empty()) {
    VORN_TRY(put_key(w, "platform_identifiers"));
    VORN_TRY(write_strings(w, platform_identifiers));
  }
  return {};
}

// Follows the same omission rules as encode, with keys in name order. token is always present, and
// room_id only when set.
json HelloRoom::to_json() const {
  json out = json::object();
  if (!channel_masks.empty()) out["channel_masks"] = channel_masks_json(channel_masks);
  if (!parameters.empty()) out["parameters"] = json_map_json(parameters);
  if (!platform_identifiers.empty()) out["platform_identifiers"] = platform_identifiers;
  if (!positions.empty()) {
    json ps = json::array();
    for (const auto& p : positions) ps.push_back(position_to_json(p));
    out["positions"] = std::move(ps);
  }
  if (room_id) out["room_id"] = *room_id;
  out["token"] = token;
  if (!is_empty_bytes(user_data)) out["user_data"] = user_data_json(user_data);
  return out;
}

namespace {

// token is a required string. Only room_id treats an explicit null as absent: null for parameters,
// channel_masks, positions or platform_identifiers fails as an invalid type, and null user_data is
// kept as a JSON null.
Result<HelloRoom, JsonError> read_hello_room(const json& j, const RepeatedMembers* repeated) {
  Obj o = VORN_TRY(as_struct(j, repeated, "struct HelloRoom"));
  HelloRoom h;
  h.token = VORN_TRY(read_string(*VORN_TRY(o.require("token"))));
  if (const json* v = VORN_TRY(o.get("room_id")); v && !v->is_null()) h.room_id = VORN_TRY(read_string(*v));
  if (const json* v = VORN_TRY(o.get("user_data"))) h.user_data = read_user_data(*v);
  if (const json* v = VORN_TRY(o.get("parameters"))) h.parameters = VORN_TRY(read_json_map(*v));
  if (const json* v = VORN_TRY(o.get("channel_masks"))) h.channel_masks = VORN_TRY(read_channel_masks(*v));
  if (const json* v = VORN_TRY(o.get("positions"))) h.positions = VORN_TRY(read_positions(*v, o));
  if (const json* v = VORN_TRY(o.get("platform_identifiers"))) h.platform_identifiers = VORN_TRY(read_strings(*v));
  return h;
}

// All three fields are optional, and members not named here are ignored.
Result<PeerChange, JsonError> read_peer_change(const json& j, const RepeatedMembers* repeated) {
  Obj o = VORN_TRY(as_struct(j, repeated, "struct PeerChange"));
  PeerChange c;
  // An explicit null is the same as leaving the field out.
  if (const json* v = VORN_TRY(o.get("user_data")); v && !v->is_null()) c.user_data = read_user_data(*v);
  if (const json* v = VORN_TRY(o.get("tags")); v && !v->is_null()) c.tags = VORN_TRY(read_strings(*v));
  if (const json* v = VORN_TRY(o.get("parameters")); v && !v->is_null()) c.parameters = VORN_TRY(read_json_map(*v));
  return c;
}

}  // namespace

Result<HelloRoom, JsonError> HelloRoom::from_json(const json& j, const RepeatedMembers* repeated) {
  return read_hello_room(j, repeated);
}

// The repeated set lives in `doc` and is needed only while from_json runs, since the result holds
// its own copies.
Result<HelloRoom, JsonError> HelloRoom::parse_json(std::string_view text) {
  OrderedJsonDocument doc = VORN_TRY(read_ordered_json(text));
  return from_json(doc.value, &doc.repeated);
}

// --- PeerChange -------------------------------------------------------------

Status<IoError> PeerChange::encode(ByteWriter& w) const {
  // The length is the number of fields present, from 0 to 3, so a change with nothing set is an
  // empty map. Unlike HelloRoom, user_data that is present but holds empty bytes is still written.
  VORN_TRY(mp::write_map_len(w, (user_data ? 1 : 0) + (tags ? 1 : 0) + (parameters ? 1 : 0)));
  if (user_data) {
    VORN_TRY(put_key(w, "user_data"));
    VORN_TRY(write_user_data(w, *user_data));
  }
  if (tags) {
    VORN_TRY(put_key(w, "tags"));
    VORN_TRY(write_strings(w, *tags));
  }
  if (parameters) {
    VORN_TRY(put_key(w, "parameters"));
    VORN_TRY(write_json_map(w, *parameters));
  }
  return {};
}

// Keys in name order, each present only when its optional is set.
json PeerChange::to_json() const {
  json out = json::object();
  if (parameters) out["parameters"] = json_map_json(*parameters);
  if (tags) out["tags"] = *tags;
  if (user_data) out["user_data"] = user_data_json(*user_data);
  return out;
}

Result<PeerChange, JsonError> PeerChange::from_json(const json& j, const RepeatedMembers* repeated) {
  return read_peer_change(j, repeated);
}

// --- BidiHello --------------------------------------------------------------

Status<IoError> BidiHello::encode(ByteWriter& w) const {
  // Externally tagged as a one-entry map, {"Room": HelloRoom map}.
  VORN_TRY(mp::write_map_len(w, 1));
  VORN_TRY(put_key(w, "Room"));
  return room.encode(w);
}

json BidiHello::to_json() const { return json{{"Room", room.to_json()}}; }

Result<BidiHello, JsonError> BidiHello::from_json(const json& j, const RepeatedMembers* repeated) {
  // "Room" is the only variant, so the returned name is not needed.
  static constexpr std::array<std::string_view, 1> kVariants = {"Room"};
  auto [name, value] = VORN_TRY(read_variant(j, "BidiHello", kVariants));
  return BidiHello{VORN_TRY(read_hello_room(*value, repeated))};
}

// --- BidiHelloResponse ------------------------------------------------------

Status<IoError> BidiHelloResponse::encode(ByteWriter& w) const {
  // Ok is written as the bare string "Ok", and Rejected as {"Rejected": {"message": text}}. decode
  // accepts both forms among others.
  if (ok()) return mp::write_str(w, "Ok");
  VORN_TRY(mp::write_map_len(w, 1));
  VORN_TRY(put_key(w, "Rejected"));
  VORN_TRY(mp::write_map_len(w, 1));
  VORN_TRY(put_key(w, "message"));
  return mp::write_str(w, std::get<Rejected>(v).message);
}

namespace {

using mp::DecodeError;
using mp::Reader;

DecodeError invalid(std::string text) { return DecodeError::invalid(std::move(text)); }

// A type mismatch is reported as the shape that was expected, and other read errors keep the
// reader's own message.
DecodeError read_failed(const mp::ReadError& e, std::string_view expected) {
  if (e.kind == mp::ReadError::Kind::TypeMismatch) return invalid(fmt::format("invalid type: expected {}", expected));
  return invalid(e.message());
}

// Covers the fixstr family, whose top three bits match kFixStr, and the str8, str16 and str32
// markers.
bool is_str(std::uint8_t m) {
  return (m & 0xe0) == mp::marker::kFixStr || m == mp::marker::kStr8 || m == mp::marker::kStr16 ||
         m == mp::marker::kStr32;
}
// Covers the fixarray family, whose top four bits match kFixArray, and the array16 and array32
// markers.
bool is_array(std::uint8_t m) {
  return (m & 0xf0) == mp::marker::kFixArray || m == mp::marker::kArray16 || m == mp::marker::kArray32;
}

// A variant or field, by name or index; nullopt when it names nothing and
// `unknown_is_error` is false.
Result<std::optional<std::size_t>, DecodeError> read_name(Reader& r, std::span<const std::string_view> names,
                                                          bool unknown_is_error, std::string_view what) {
  // A string is matched against `names` to give its index, and anything else is read as an
  // unsigned index. With names {Ok, Rejected}, 1 gives Rejected. A 2 is an error when
  // `unknown_is_error` is set and nullopt otherwise.
  auto m = r.peek_marker();
  if (!m.ok()) return err(read_failed(m.error(), what));
  if (is_str(*m)) {
    auto s = r.read_str();
    if (!s.ok()) return err(read_failed(s.error(), what));
    for (std::size_t i = 0; i < names.size(); ++i)
      if (*s == names[i]) return std::optional<std::size_t>(i);
    if (unknown_is_error) return err(invalid(fmt::format("unknown variant `{}`, expected `Ok` or `Rejected`", *s)));
    return std::optional<std::size_t>();
  }
  auto i = r.read_int<std::uint64_t>();
  // Negative integers, nil, maps and any other non-string that is not an unsigned integer end up
  // here.
  if (!i.ok()) return err(invalid(fmt::format("invalid type: expected {} name or index", what)));
  if (*i < names.size()) return std::optional<std::size_t>(static_cast<std::size_t>(*i));
  if (unknown_is_error) return err(invalid(fmt::format("unknown variant index {}, expected 0 or 1", *i)));
  return std::optional<std::size_t>();
}

Result<std::string, DecodeError> read_message(Reader& r) {
  auto s = r.read_str();
  if (!s.ok()) return err(read_failed(s.error(), "a string"));
  return std::string(*s);
}

// Rejected's fields come either as the array [message] with exactly one element, or as a map keyed
// by name or index. So {"message": "full"} and {0: "full"} both give "full".
Result<BidiHelloResponse::Rejected, DecodeError> read_rejected(Reader& r) {
  static constexpr std::array<std::string_view, 1> kFields = {"message"};
  auto m = r.peek_marker();
  if (!m.ok()) return err(read_failed(m.error(), "struct variant BidiHelloResponse::Rejected"));
  if (is_array(*m)) {
    auto len = r.read_array_len();
    if (!len.ok()) return err(read_failed(len.error(), "struct variant BidiHelloResponse::Rejected"));
    const std::uint32_t n = *len;
    if (n != 1) return err(invalid(fmt::format("invalid length {}, expected struct variant with 1 element", n)));
    return BidiHelloResponse::Rejected{VORN_TRY(read_message(r))};
  }
  auto n = r.read_map_len();
  if (!n.ok()) return err(read_failed(n.error(), "struct variant BidiHelloResponse::Rejected"));
  std::optional<std::string> message;
  for (std::uint32_t i = 0; i < *n; ++i) {
    // Unknown keys do not fail here; their values are skipped below.
    auto key = VORN_TRY(read_name(r, kFields, false, "a field"));
    if (!key) {
      // The value must be skipped so that the next read starts at the following key.
      if (auto s = r.skip(); !s.ok()) return err(read_failed(s.error(), "a value"));
      continue;
    }
    // A second message key, whether given by name or by index 0, is refused.
    if (message) return err(invalid("duplicate field `message`"));
    message = VORN_TRY(read_message(r));
  }
  if (!message) return err(invalid("missing field `message`"));
  return BidiHelloResponse::Rejected{std::move(*message)};
}

}  // namespace

Result<BidiHelloResponse, DecodeError> BidiHelloResponse::decode(std::span<const std::uint8_t> message) {
  static constexpr std::array<std::string_view, 2> kVariants = {"Ok", "Rejected"};
  constexpr std::string_view kWhat = "enum BidiHelloResponse";
  Reader r(message);
  auto m = r.peek_marker();
  if (!m.ok()) return err(read_failed(m.error(), kWhat));
  BidiHelloResponse out;
  // A bare string or integer marker, meaning positive fixint or any marker from kU8 to kI64, names
  // a variant with no value after it.
  const bool bare = is_str(*m) || mp::marker::is_pos_fixint(*m) || (*m >= mp::marker::kU8 && *m <= mp::marker::kI64);
  if (bare) {
    // A unit variant by name or index alone.
    const std::size_t variant = *VORN_TRY(read_name(r, kVariants, true, "a variant"));
    // A bare "Rejected" or 1 fails, because Rejected needs its message field.
    if (variant != 0) return err(invalid("invalid type: unit variant, expected struct variant"));
  } else {
    std::uint32_t n = 0;
    // The wrapped forms are [variant, value] with exactly two elements, or a map with exactly one
    // entry.
    if (is_array(*m)) {
      auto len = r.read_array_len();
      if (!len.ok()) return err(read_failed(len.error(), kWhat));
      n = *len;
      if (n != 2) return err(invalid(fmt::format("invalid length {}, expected {} as [variant, value]", n, kWhat)));
    } else {
      auto len = r.read_map_len();
      if (!len.ok()) return err(read_failed(len.error(), kWhat));
      if (*len != 1) return err(invalid(fmt::format("invalid length {}, expected {} as a one-entry map", *len, kWhat)));
    }
    const std::size_t variant = *VORN_TRY(read_name(r, kVariants, true, "a variant"));
    // In a wrapped form Ok must be followed by nil, as in {"Ok": nil} or [0, nil].
    if (variant == 0) {
      auto nil = r.read_nil();
      if (!nil.ok()) return err(read_failed(nil.error(), "unit variant"));
    } else {
      out.v = VORN_TRY(read_rejected(r));
    }
  }
  // The message must hold exactly one object. "Ok" followed by one more byte fails with "1 bytes
  // left after enum BidiHelloResponse".
  if (!r.empty()) return err(invalid(fmt::format("{} bytes left after {}", r.remaining(), kWhat)));
  return out;
}

// --- Call -------------------------------------------------------------------

Status<IoError> Call::encode(ByteWriter& w) const {
  VORN_TRY(mp::write_map_len(w, 1));
  // The key comes from kCallVariants by alternative index, so the key and the body written below
  // always agree.
  VORN_TRY(put_key(w, kCallVariants[v.index()]));
  return std::visit(
      [&](const auto& c) -> Status<IoError> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Ping>) {
          VORN_TRY(mp::write_map_len(w, 1));
          VORN_TRY(put_key(w, "id"));
          return mp::write_uint(w, c.id);
        } else if constexpr (std::is_same_v<T, ChangeSelf>) {
          return c.change.encode(w);
        } else if constexpr (std::is_same_v<T, SetChannelMasks>) {
          // Both masks and reset are always written, even when masks is empty or reset is false.
          VORN_TRY(mp::write_map_len(w, 2));
          VORN_TRY(put_key(w, "masks"));
          VORN_TRY(write_channel_masks(w, c.masks));
          VORN_TRY(put_key(w, "reset"));
          return mp::write_bool(w, c.reset);
        } else {
          // Checked before the map header, because the peer_ids array length must fit in 32 bits.
          if (c.peer_ids.size() > 0xffffffff) return err(IoError{"value too long for a MessagePack length"});
          VORN_TRY(mp::write_map_len(w, 2));
          VORN_TRY(put_key(w, "peer_ids"));
          VORN_TRY(mp::write_array_len(w, std::uint32_t(c.peer_ids.size())));
          for (PeerId p : c.peer_ids) VORN_TRY(mp::write_uint(w, p));
          VORN_TRY(put_key(w, "message"));
          return write_user_data(w, c.message);
        }
      },
      v);
}

// Bodies use name order, so SendMessage puts message before peer_ids, unlike encode. The outer
// object holds a single key naming the variant.
json Call::to_json() const {
  json body = std::visit(
      [](const auto& c) -> json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Ping>) {
          return json{{"id", c.id}};
        } else if constexpr (std::is_same_v<T, ChangeSelf>) {
          return c.change.to_json();
        } else if constexpr (std::is_same_v<T, SetChannelMasks>) {
          return json{{"masks", channel_masks_json(c.masks)}, {"reset", c.reset}};
        } else {
          return json{{"message", user_data_json(c.message)}, {"peer_ids", c.peer_ids}};
        }
      },
      v);
  json out = json::object();
  out[std::string(kCallVariants[v.index()])] = std::move(body);
  return out;
}

Result<Call, JsonError> Call::from_json(const json& j, const RepeatedMembers* repeated) {
  auto [name, value] = VORN_TRY(read_variant(j, "Call", kCallVariants));
  // ChangeSelf is read before as_struct because read_peer_change does its own object check and
  // error text.
  if (name == "ChangeSelf") return Call{ChangeSelf{VORN_TRY(read_peer_change(*value, repeated))}};
  const std::string what = fmt::format("struct variant Call::{}", name);
  Obj o = VORN_TRY(as_struct(*value, repeated, what));
  // id is required and must fit in u32.
  if (name == "Ping") return Call{Ping{VORN_TRY(read_uint<std::uint32_t>(*VORN_TRY(o.require("id"))))}};
  if (name == "SetChannelMasks") {
    SetChannelMasks s;
    s.masks = VORN_TRY(read_channel_masks(*VORN_TRY(o.require("masks"))));
    // reset is optional and stays false when absent.
    if (const json* r = VORN_TRY(o.get("reset"))) s.reset = VORN_TRY(read_bool(*r));
    return Call{std::move(s)};
  }
  // read_variant returns only the four listed names, so anything left here is SendMessage.
  SendMessage s;
  // message is looked up first, so a repeated message fails before peer_ids is read. Its absence
  // is only reported after peer_ids has been read, and peer_ids defaults to empty.
  const json* message = VORN_TRY(o.get("message"));
  if (const json* p = VORN_TRY(o.get("peer_ids"))) s.peer_ids = VORN_TRY(read_peer_ids(*p));
  if (!message) return err(json_error("missing field `message`"));
  s.message = read_user_data(*message);
  return Call{std::move(s)};
}

// As with HelloRoom::parse_json, the repeated set in `doc` is needed only while from_json runs.
Result<Call, JsonError> Call::parse_json(std::string_view text) {
  OrderedJsonDocument doc = VORN_TRY(read_ordered_json(text));
  return from_json(doc.value, &doc.repeated);
}

}  // namespace vorn::client
