/*
 * Reads, writes and converts dynamic MessagePack values. read_at walks one value recursively
 * through the Reader, lowering a depth budget per container level and a shared item budget per
 * array element or map key and value, and checking each declared length against the bytes left
 * before reserving. write_value and write_json emit through ByteWriter with the same depth limit
 * and a 2^32 - 1 length check. to_json and from_json map between Value and ordered_json, refusing
 * map keys that are neither strings nor integers or that collide as text.
 */
#include "common/msgpack_value.hpp"

#include <fmt/format.h>

#include <bit>
#include <string_view>
#include <unordered_set>

namespace vorn::msgpack {

namespace {

using json = nlohmann::ordered_json;

// Shared text for every depth failure, in reading, writing and conversion.
constexpr const char* kDepthText = "recursion limit exceeded";

DecodeError invalid(std::string text) { return DecodeError::invalid(std::move(text)); }
// Reader failures become Invalid errors: a TypeMismatch gets the reserved-marker text, other kinds
// the Reader's own message.
DecodeError read_failed(const ReadError& e) {
  if (e.kind == ReadError::Kind::TypeMismatch) return invalid("invalid MessagePack marker 0xc1");
  return invalid(e.message());
}

// A container of `n` items of at least `min_item` bytes each must fit the
// bytes left; checked before anything is reserved.
Status<DecodeError> check_count(const Reader& r, std::uint64_t n, std::uint64_t min_item) {
  // E.g. a map claiming 1000 pairs (min_item 2) with 50 bytes left needs at least 2000 bytes and
  // fails.
  if (n * min_item > r.remaining())
    return err(invalid(fmt::format("length {} exceeds the {} bytes left", n, r.remaining())));
  return {};
}

// A short read is reported with the InvalidDataRead message instead of the Reader's own error.
Result<std::uint64_t, DecodeError> be(Reader& r, std::size_t width) {
  auto b = r.read_bytes(width);
  if (!b.ok()) return err(invalid(ReadError{ReadError::Kind::InvalidDataRead}.message()));
  std::uint64_t v = 0;
  for (auto x : *b) v = v << 8 | x;
  return v;
}

// The length is checked against the bytes left before reading; the result is a span into the
// Reader's input.
Result<std::span<const std::uint8_t>, DecodeError> payload_bytes(Reader& r, std::uint64_t n) {
  VORN_TRY(check_count(r, n, 1));
  auto b = r.read_bytes(static_cast<std::size_t>(n));
  if (!b.ok()) return err(read_failed(b.error()));
  return *b;
}

// Copies the bytes into an owned vector for the value.
Result<std::vector<std::uint8_t>, DecodeError> payload(Reader& r, std::uint64_t n) {
  auto b = VORN_TRY(payload_bytes(r, n));
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

// The type byte comes first, then n data bytes; the byte is reinterpreted as signed, so 0xff
// becomes type -1.
Result<Value, DecodeError> read_ext(Reader& r, std::uint64_t n) {
  auto type = VORN_TRY(be(r, 1));
  Ext e{static_cast<std::int8_t>(static_cast<std::uint8_t>(type)), VORN_TRY(payload(r, n))};
  return Value(std::move(e));
}

// Dispatches on the peeked marker and leaves consumption to the typed Reader calls or to explicit
// read_marker calls. depth_left falls by one per container level; items_left is shared by
// reference across the whole read, so it caps the total of all nested elements, not each
// container.
Result<Value, DecodeError> read_at(Reader& r, std::size_t depth_left, std::size_t& items_left) {
  auto mr = r.peek_marker();
  if (!mr.ok()) return err(read_failed(mr.error()));
  const std::uint8_t m = *mr;
  // Integers.
  if (marker::is_pos_fixint(m) || (m >= marker::kU8 && m <= marker::kU64)) {
    auto v = r.read_int<std::uint64_t>();
    if (!v.ok()) return err(read_failed(v.error()));
    return Value(*v);
  }
  if (marker::is_neg_fixint(m) || (m >= marker::kI8 && m <= marker::kI64)) {
    auto v = r.read_int<std::int64_t>();
    if (!v.ok()) return err(read_failed(v.error()));
    return Value(*v);
  }
  // Strings keep their raw bytes with no UTF-8 check.
  if ((m & 0xe0) == marker::kFixStr || (m >= marker::kStr8 && m <= marker::kStr32)) {
    auto n = r.read_str_len();
    if (!n.ok()) return err(read_failed(n.error()));
    auto bytes = VORN_TRY(payload_bytes(r, *n));
    return Value(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  const bool is_array = (m & 0xf0) == marker::kFixArray || m == marker::kArray16 || m == marker::kArray32;
  const bool is_map = (m & 0xf0) == marker::kFixMap || m == marker::kMap16 || m == marker::kMap32;
  if (is_array || is_map) {
    // Tested before the length is read, so a depth failure takes priority over a length error.
    if (depth_left == 0) return err(invalid(kDepthText));
    auto n = is_array ? r.read_array_len() : r.read_map_len();
    if (!n.ok()) return err(read_failed(n.error()));
    // Each map pair needs at least two bytes, a key and a value.
    VORN_TRY(check_count(r, *n, is_array ? 1 : 2));
    // Maps spend two items per pair; e.g. a map of 3 pairs costs 6 from items_left.
    const std::size_t items = is_array ? *n : std::size_t{2} * *n;
    // The whole container is charged up front, before any child is read.
    if (items > items_left) return err(invalid(fmt::format("more than {} values", kMaxValueItems)));
    items_left -= items;
    if (is_array) {
      Array a;
      // The reservation is bounded, since check_count limited *n to the bytes left.
      a.reserve(*n);
      for (std::uint32_t i = 0; i < *n; ++i) a.push_back(VORN_TRY(read_at(r, depth_left - 1, items_left)));
      return Value(std::move(a));
    }
    Map map;
    map.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
      Value k = VORN_TRY(read_at(r, depth_left - 1, items_left));
      // Key then value in wire order; duplicate keys are kept.
      Value v = VORN_TRY(read_at(r, depth_left - 1, items_left));
      map.emplace_back(std::move(k), std::move(v));
    }
    return Value(std::move(map));
  }
  // The remaining markers are nil, booleans, floats, bin and ext; 0xc1 falls to default.
  switch (m) {
    case marker::kNil: (void)r.read_marker(); return Value(Nil{});
    case marker::kFalse:
    case marker::kTrue: (void)r.read_marker(); return Value(m == marker::kTrue);
    case marker::kF32: {
      auto v = r.read_f32();
      if (!v.ok()) return err(read_failed(v.error()));
      return Value(*v);
    }
    case marker::kF64: {
      auto v = r.read_f64();
      if (!v.ok()) return err(read_failed(v.error()));
      return Value(*v);
    }
    case marker::kBin8:
    case marker::kBin16:
    case marker::kBin32: {
      auto n = r.read_bin_len();
      if (!n.ok()) return err(read_failed(n.error()));
      return Value(Bin{VORN_TRY(payload(r, *n))});
    }
    case marker::kFixExt1:
    case marker::kFixExt2:
    case marker::kFixExt4:
    case marker::kFixExt8:
    case marker::kFixExt16:
      (void)r.read_marker();
      // Fixext data sizes are powers of two in marker order: kFixExt1 + 2 gives 1 << 2 = 4 data
      // bytes.
      return read_ext(r, std::uint64_t{1} << (m - marker::kFixExt1));
    case marker::kExt8:
    case marker::kExt16:
    case marker::kExt32: {
      (void)r.read_marker();
      // The length field is 1, 2 or 4 bytes for ext8, ext16 and ext32, whose markers are
      // consecutive.
      auto n = VORN_TRY(be(r, std::size_t{1} << (m - marker::kExt8)));
      return read_ext(r, n);
    }
    default: return err(invalid("invalid MessagePack marker 0xc1"));
  }
}

// Uses a fixext marker when the data is exactly 1, 2, 4, 8 or 16 bytes, otherwise the narrowest
// ext8/16/32 length; e.g. 300 bytes gives ext16 with length bytes 01 2c. The header is at most the
// marker, four length bytes and the type byte, hence six bytes.
Status<IoError> write_ext(ByteWriter& w, const Ext& e) {
  const std::size_t n = e.data.size();
  if (n > 0xffffffff) return err(IoError{"value too long for a MessagePack length"});
  std::uint8_t head[6];
  std::size_t len = 0;
  switch (n) {
    case 1: head[len++] = marker::kFixExt1; break;
    case 2: head[len++] = marker::kFixExt2; break;
    case 4: head[len++] = marker::kFixExt4; break;
    case 8: head[len++] = marker::kFixExt8; break;
    case 16: head[len++] = marker::kFixExt16; break;
    default: {
      const std::size_t width = n <= 0xff ? 1 : n <= 0xffff ? 2 : 4;
      head[len++] = width == 1 ? marker::kExt8 : width == 2 ? marker::kExt16 : marker::kExt32;
      for (std::size_t i = 0; i < width; ++i) head[len++] = std::uint8_t(n >> (8 * (width - 1 - i)));
    }
  }
  head[len++] = static_cast<std::uint8_t>(e.type);
  VORN_TRY(w.write(std::span<const std::uint8_t>(head, len)));
  return w.write(e.data);
}

// Length gate for containers, run before their count is narrowed to uint32.
Status<IoError> length(std::size_t n) {
  if (n > 0xffffffff) return err(IoError{"value too long for a MessagePack length"});
  return {};
}

}  // namespace

// Scans entries in order and returns the first whose key is a string equal to `key`, skipping keys
// of other types.
const Value* Value::find(std::string_view key) const {
  const Map* m = get_if<Map>();
  if (!m) return nullptr;
  for (const auto& [k, v] : *m)
    if (const auto* s = k.get_if<std::string>(); s && *s == key) return &v;
  return nullptr;
}

Result<Value, DecodeError> read_value(Reader& r, std::size_t max_depth) {
  // Each call starts with a fresh item budget.
  std::size_t items_left = kMaxValueItems;
  return read_at(r, max_depth, items_left);
}

// Same walk as read_value, then any trailing byte is rejected.
Result<Value, DecodeError> decode_value(std::span<const std::uint8_t> bytes, std::size_t max_depth) {
  Reader r(bytes);
  std::size_t items_left = kMaxValueItems;
  Value v = VORN_TRY(read_at(r, max_depth, items_left));
  if (!r.empty()) return err(invalid(fmt::format("{} bytes left after the value", r.remaining())));
  return v;
}

// Visits the stored alternative: scalars go to the shortest writer forms, while containers check
// depth and length and then recurse with one level less.
Status<IoError> write_value(ByteWriter& w, const Value& v, std::size_t max_depth) {
  return std::visit(
      [&](const auto& x) -> Status<IoError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) {
          return write_nil(w);
        } else if constexpr (std::is_same_v<T, bool>) {
          return write_bool(w, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return write_uint(w, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return write_sint(w, x);
        } else if constexpr (std::is_same_v<T, float>) {
          return write_f32(w, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return write_f64(w, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return write_str(w, x);
        } else if constexpr (std::is_same_v<T, Bin>) {
          return write_bin(w, x.bytes);
        } else if constexpr (std::is_same_v<T, Ext>) {
          return write_ext(w, x);
        } else {
          if (max_depth == 0) return err(IoError{kDepthText});
          // Guarantees that the uint32 cast below does not truncate.
          VORN_TRY(length(x.size()));
          if constexpr (std::is_same_v<T, Array>) {
            VORN_TRY(write_array_len(w, std::uint32_t(x.size())));
            for (const auto& e : x) VORN_TRY(write_value(w, e, max_depth - 1));
          } else {
            VORN_TRY(write_map_len(w, std::uint32_t(x.size())));
            for (const auto& [k, e] : x) {
              VORN_TRY(write_value(w, k, max_depth - 1));
              VORN_TRY(write_value(w, e, max_depth - 1));
            }
          }
          return {};
        }
      },
      v.storage());
}

// Uses the default depth and discards the status, so a failing value yields whatever bytes were
// written before the failure.
std::vector<std::uint8_t> encode_value(const Value& v) {
  std::vector<std::uint8_t> out;
  ByteWriter w(out);
  (void)write_value(w, v);
  return out;
}

// float widens to double, bin becomes binary without subtype and ext binary with the type as
// subtype; the other scalars use json's own constructors.
Result<json, ConvertError> to_json(const Value& v, std::size_t max_depth) {
  return std::visit(
      [&](const auto& x) -> Result<json, ConvertError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) {
          return json(nullptr);
        } else if constexpr (std::is_same_v<T, float>) {
          return json(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, Bin>) {
          return json::binary(x.bytes);
        } else if constexpr (std::is_same_v<T, Ext>) {
          return json::binary(x.data, static_cast<std::uint8_t>(x.type));
        } else if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, Map>) {
          if (max_depth == 0) return err(ConvertError{kDepthText});
          if constexpr (std::is_same_v<T, Array>) {
            json out = json::array();
            for (const auto& e : x) out.push_back(VORN_TRY(to_json(e, max_depth - 1)));
            return out;
          } else {
            json out = json::object();
            auto& members = out.get_ref<json::object_t&>();
            members.reserve(x.size());  // growing would copy every member (const keys)
            std::unordered_set<std::string> seen;  // the members are searched from the front
            for (const auto& [k, e] : x) {
              std::string key;
              if (const auto* s = k.template get_if<std::string>()) key = *s;
              else if (const auto* u = k.template get_if<std::uint64_t>()) key = std::to_string(*u);
              else if (const auto* i = k.template get_if<std::int64_t>()) key = std::to_string(*i);
              else return err(ConvertError{"map key must be a string or an integer"});
              // Keys are compared as text, so the string "1" and the integer 1 collide.
              if (!seen.insert(key).second) return err(ConvertError{fmt::format("duplicate map key {:?}", key)});
              json value = VORN_TRY(to_json(e, max_depth - 1));
              members.emplace_back(std::move(key), std::move(value));
            }
            return out;
          }
        } else {
          // Reached for bool, both integer types, double and string.
          return json(x);
        }
      },
      v.storage());
}

// A non-negative number_integer still ends up as uint64, because the Value(int64) constructor
// normalises it.
Result<Value, ConvertError> from_json(const json& j, std::size_t max_depth) {
  switch (j.type()) {
    case json::value_t::null: return Value(Nil{});
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case json::value_t::number_unsigned: return Value(j.get<std::uint64_t>());
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::binary: {
      const auto& b = j.get_binary();
      if (b.has_subtype())
        return Value(Ext{static_cast<std::int8_t>(static_cast<std::uint8_t>(b.subtype())), {b.begin(), b.end()}});
      return Value(Bin{{b.begin(), b.end()}});
    }
    case json::value_t::array: {
      if (max_depth == 0) return err(ConvertError{kDepthText});
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(VORN_TRY(from_json(e, max_depth - 1)));
      return Value(std::move(a));
    }
    case json::value_t::object: {
      if (max_depth == 0) return err(ConvertError{kDepthText});
      Map m;
      m.reserve(j.size());
      // Object keys become string Values in member order.
      for (const auto& [k, e] : j.items()) m.emplace_back(Value(k), VORN_TRY(from_json(e, max_depth - 1)));
      return Value(std::move(m));
    }
    // A discarded value falls through to the error below.
    case json::value_t::discarded: break;
  }
  return err(ConvertError{"discarded JSON value"});
}

// Writes straight from JSON without building a Value: floats always as f64, binary with a subtype
// as ext, objects as maps with string keys.
Status<IoError> write_json(ByteWriter& w, const json& j, std::size_t max_depth) {
  switch (j.type()) {
    case json::value_t::null: return write_nil(w);
    case json::value_t::boolean: return write_bool(w, j.get<bool>());
    case json::value_t::number_integer: return write_sint(w, j.get<std::int64_t>());
    case json::value_t::number_unsigned: return write_uint(w, j.get<std::uint64_t>());
    case json::value_t::number_float: return write_f64(w, j.get<double>());
    case json::value_t::string: return write_str(w, j.get_ref<const std::string&>());
    case json::value_t::binary: {
      const auto& b = j.get_binary();
      if (b.has_subtype())
        return write_ext(w, Ext{static_cast<std::int8_t>(static_cast<std::uint8_t>(b.subtype())), {b.begin(), b.end()}});
      return write_bin(w, b);
    }
    case json::value_t::array:
    case json::value_t::object: {
      if (max_depth == 0) return err(IoError{kDepthText});
      // Guarantees that the uint32 casts below do not truncate.
      VORN_TRY(length(j.size()));
      if (j.is_array()) {
        VORN_TRY(write_array_len(w, std::uint32_t(j.size())));
        for (const auto& e : j) VORN_TRY(write_json(w, e, max_depth - 1));
      } else {
        VORN_TRY(write_map_len(w, std::uint32_t(j.size())));
        for (const auto& [k, e] : j.items()) {
          VORN_TRY(write_str(w, k));
          VORN_TRY(write_json(w, e, max_depth - 1));
        }
      }
      return {};
    }
    case json::value_t::discarded: break;
  }
  return err(IoError{"discarded JSON value"});
}

}  // namespace vorn::msgpack
