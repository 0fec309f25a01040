// The values that server events carry, walked part by part: from a decoded
// tree, or straight from packed bytes (a payload that a peer packed), into a
// visitor that builds what the host wants of them. Both walks take any depth
// without recursion. The JSON text writer here defines what an event value
// may hold: a map key that is not a string is written as its JSON text, so
// such a key must not hold another one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/msgpack_value.hpp"
#include "common/small_stack.hpp"

namespace vorn::client {

// The nesting limit for values read from the server and from packed payloads.
inline constexpr std::size_t kFilterMaxDepth = 1024;

// Receives the parts of one value in order: a scalar, or a container as its
// begin, its items (a map's keys and values alternating) and end(). Strings
// come as they were read, UTF-8 unchecked. A false return ends the walk.
class ValueVisitor {
 public:
  virtual ~ValueVisitor() = default;
  virtual bool nil() = 0;
  virtual bool boolean(bool v) = 0;
  virtual bool integer(std::uint64_t v) = 0;
  virtual bool integer(std::int64_t v) = 0;
  virtual bool real(float v) = 0;
  virtual bool real(double v) = 0;
  virtual bool string(std::string_view v) = 0;
  virtual bool binary(std::span<const std::uint8_t> v) = 0;
  virtual bool ext(std::int8_t type, std::span<const std::uint8_t> data) = 0;
  virtual bool begin_array(std::size_t size) = 0;
  virtual bool begin_map(std::size_t size) = 0;
  virtual bool end() = 0;
};

// Walks `value`. `packed`, when it points at a binary value inside `value`,
// is walked as the value its bytes hold (visit_packed); false when they hold
// none or the visitor stops.
bool visit_value(const msgpack::Value& value, ValueVisitor& visitor, const msgpack::Value* packed = nullptr);

// Walks the one MessagePack value spanning all of `bytes`, under the limits of
// decoding one (kFilterMaxDepth levels, msgpack::kMaxValueItems values). False
// when the bytes are no such value (the visitor may have seen a part of it) or
// the visitor stops.
// `max_depth` and `max_items` lift those limits for bytes that hold a value
// already read under them (a finished event, a payload inside it).
bool visit_packed(std::span<const std::uint8_t> bytes, ValueVisitor& visitor, std::size_t max_depth = kFilterMaxDepth,
                  std::size_t max_items = msgpack::kMaxValueItems);

// Writes the value it is shown as MessagePack, appended to `out`: what
// visit_packed then walks gives the same parts again (a non-negative integer
// in a signed form comes back unsigned, as decoding gives it).
class PackedWriter final : public ValueVisitor {
 public:
  explicit PackedWriter(std::vector<std::uint8_t>& out) : w_(out) {}
  bool nil() override;
  bool boolean(bool v) override;
  bool integer(std::uint64_t v) override;
  bool integer(std::int64_t v) override;
  bool real(float v) override;
  bool real(double v) override;
  bool string(std::string_view v) override;
  bool binary(std::span<const std::uint8_t> v) override;
  bool ext(std::int8_t type, std::span<const std::uint8_t> data) override;
  bool begin_array(std::size_t size) override;
  bool begin_map(std::size_t size) override;
  bool end() override { return true; }

 private:
  ByteWriter w_;
};

// Writes the compact JSON text of the value it is shown: binary values become
// arrays of byte numbers, extension values [type, [bytes]], map keys that are
// not strings their JSON text, non-finite floats null, floats keep a fraction
// or exponent ("1.0"), invalid UTF-8 is replaced by U+FFFD. Map entries keep
// their order, repeated keys included. Refuses a map key that is not a string
// inside another such key (or inside the value when it is a key itself):
// every such level would quote the text once more and double its escapes, so
// a few bytes could stand for gigabytes.
class JsonTextWriter final : public ValueVisitor {
 public:
  // Appends to `text`, or only counts the bytes when it is null. `quoted`:
  // the value shown is itself a map key.
  explicit JsonTextWriter(std::string* text, bool quoted = false) : text_(text), quoted_(quoted) {}
  // Only tells whether the writer takes the value: nothing is written or
  // counted (size() stays 0).
  static JsonTextWriter checker() {
    JsonTextWriter w(nullptr);
    w.check_only_ = true;
    return w;
  }

  // Bytes written (or counted).
  std::size_t size() const { return size_; }
  // One whole value is written.
  bool complete() const { return complete_; }

  bool nil() override;
  bool boolean(bool v) override;
  bool integer(std::uint64_t v) override;
  bool integer(std::int64_t v) override;
  bool real(float v) override;
  bool real(double v) override;
  bool string(std::string_view v) override;
  bool binary(std::span<const std::uint8_t> v) override;
  bool ext(std::int8_t type, std::span<const std::uint8_t> data) override;
  bool begin_array(std::size_t size) override;
  bool begin_map(std::size_t size) override;
  bool end() override;

 private:
  struct Frame {
    bool map = false;
    bool at_value = false;    // map: its key is written
    std::size_t items = 0;    // elements, or entries, written
  };

  void put(char c);
  void put(std::string_view s);
  void put_string(std::string_view s);
  void put_bytes(std::span<const std::uint8_t> bytes);
  // Before and after one value (a scalar, or a whole container).
  bool before(bool is_string);
  void after();
  template <class I>
  bool integer_text(I v);
  template <class F>
  bool real_text(F v);

  std::string* text_;
  std::size_t size_ = 0;
  bool quoted_;
  bool check_only_ = false;
  bool complete_ = false;
  SmallStack<Frame, 16> frames_;
  // A key that is not a string is written here first, then quoted.
  std::string key_text_;
  std::optional<std::size_t> key_level_;  // frames_.size() of the map whose key it is
};

// The JSON text of `value` as JsonTextWriter writes it, `packed` as
// visit_value walks it; nullopt when the writer refuses it.
std::optional<std::string> value_to_json_text(const msgpack::Value& value, const msgpack::Value* packed = nullptr);

// Whether `bytes` hold one value that an event can carry: visit_packed walks
// them and JsonTextWriter takes them.
bool holds_event_value(std::span<const std::uint8_t> bytes);

// The heap a value holds, about: each value's slot and the bytes of its
// strings, binary and extension data. `non_string_key`, when given, is set
// when a map in the value has a key that is not a string.
std::size_t value_footprint(const msgpack::Value& value, bool* non_string_key = nullptr);

}  // namespace vorn::client
