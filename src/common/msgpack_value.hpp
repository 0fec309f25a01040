// A dynamic MessagePack value: any object, read without trusting the input
// (a nesting limit, and no length header is believed beyond the bytes left),
// written back in the shortest forms, and converted to and from
// nlohmann::ordered_json, map entries keeping their order both ways.
//
// JSON mapping: nil <-> null, bool, integers, floats (f32 widens to a double
// and comes back as f64), str <-> string (bytes kept as they are, no UTF-8
// check, so dump() needs an error handler for text that may not be UTF-8),
// array, map <-> object. bin becomes a JSON binary without subtype and
// ext a JSON binary whose subtype is the ext type's byte, so both come back
// unchanged. JSON objects need string keys: integer keys become their decimal
// text, any other key type, and two keys with the same text, fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/error.hpp"
#include "common/msgpack.hpp"
#include "common/msgpack_stream.hpp"
#include "common/result.hpp"

namespace vorn::msgpack {

inline constexpr std::size_t kMaxValueDepth = 128;
// The most values one read produces: a few bytes of input can stand for many
// small values, each far larger in memory than on the wire.
inline constexpr std::size_t kMaxValueItems = std::size_t{1} << 20;

class Value;

struct Nil {
  bool operator==(const Nil&) const = default;
};
struct Bin {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Bin&) const = default;
};
struct Ext {
  std::int8_t type = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const Ext&) const = default;
};
using Array = std::vector<Value>;
// Entries in the order read; keys of any type, repeats kept.
using Map = std::vector<std::pair<Value, Value>>;

class Value {
 public:
  // Non-negative integers are always held as uint64, negative ones as int64.
  using Storage = std::variant<Nil, bool, std::uint64_t, std::int64_t, float, double, std::string, Bin, Array, Map, Ext>;

  Value() = default;
  Value(Nil) {}                                  // NOLINT
  Value(bool v) : v_(v) {}                       // NOLINT
  Value(std::uint64_t v) : v_(v) {}              // NOLINT
  Value(std::int64_t v) {                        // NOLINT
    if (v >= 0) v_ = static_cast<std::uint64_t>(v); else v_ = v;
  }
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}  // NOLINT
  Value(float v) : v_(v) {}                      // NOLINT
  Value(double v) : v_(v) {}                     // NOLINT
  Value(std::string v) : v_(std::move(v)) {}     // NOLINT
  Value(const char* v) : v_(std::string(v)) {}   // NOLINT
  Value(Bin v) : v_(std::move(v)) {}             // NOLINT
  Value(Array v) : v_(std::move(v)) {}           // NOLINT
  Value(Map v) : v_(std::move(v)) {}             // NOLINT
  Value(Ext v) : v_(std::move(v)) {}             // NOLINT

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }

  // The value of `key` in a map with string keys; nullptr when absent or not a map.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// Reads one value from `r`. Fails with DecodeError::Invalid: the text names
// the fault ("recursion limit exceeded", a length larger than the input, more
// than kMaxValueItems values, a truncated or reserved marker).
Result<Value, DecodeError> read_value(Reader& r, std::size_t max_depth = kMaxValueDepth);
// Reads exactly one value spanning all of `bytes`.
Result<Value, DecodeError> decode_value(std::span<const std::uint8_t> bytes, std::size_t max_depth = kMaxValueDepth);

// Fails past `max_depth` levels of nesting and for lengths above 2^32 - 1.
Status<IoError> write_value(ByteWriter& w, const Value& v, std::size_t max_depth = kMaxValueDepth);
std::vector<std::uint8_t> encode_value(const Value& v);

struct ConvertError {
  std::string text;
  std::string message() const { return text; }
  bool operator==(const ConvertError&) const = default;
};

Result<nlohmann::ordered_json, ConvertError> to_json(const Value& v, std::size_t max_depth = kMaxValueDepth);
Result<Value, ConvertError> from_json(const nlohmann::ordered_json& j, std::size_t max_depth = kMaxValueDepth);

// Writes a JSON value straight to MessagePack with the mapping above
// (integers in the shortest form, floats as f64, objects as string-keyed maps
// in member order).
Status<IoError> write_json(ByteWriter& w, const nlohmann::ordered_json& j, std::size_t max_depth = kMaxValueDepth);

}  // namespace vorn::msgpack
