/*
 * Walks MessagePack values with a ValueVisitor, either from a decoded tree (visit_value) or
 * straight from packed bytes (visit_packed). Two visitors are provided: JsonTextWriter writes JSON
 * text, only counts its size, or only checks it, and PackedWriter writes MessagePack. Both walks
 * use an explicit stack instead of recursion, and any visitor call that returns false stops the
 * walk. value_to_json_text walks twice, counting and then writing; holds_event_value checks packed
 * bytes; value_footprint estimates what a decoded value holds in memory.
 */
#include "client/event_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include "common/msgpack.hpp"
#include "common/msgpack_stream.hpp"
#include "common/small_stack.hpp"
#include "common/utf8.hpp"

namespace vorn::client {

namespace {

namespace mp = msgpack;

bool is_str_marker(std::uint8_t m) {
  // Fixstr markers share their top three bits; str8 to str32 are a contiguous marker range.
  return (m & 0xe0) == mp::marker::kFixStr || (m >= mp::marker::kStr8 && m <= mp::marker::kStr32);
}

// One value shown to the visitor: a scalar, or a container opened (`push`
// takes it with its number of items).
template <class Push>
bool show(const mp::Value& x, ValueVisitor& v, Push&& push) {
  // Scalars go straight to the visitor. A container is opened and pushed, and the caller's loop
  // shows its items later; a map pushes twice its size because keys and values alternate.
  return std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, mp::Nil>) {
          return v.nil();
        } else if constexpr (std::is_same_v<T, bool>) {
          return v.boolean(s);
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          return v.integer(s);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return v.real(s);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v.string(s);
        } else if constexpr (std::is_same_v<T, mp::Bin>) {
          return v.binary(s.bytes);
        } else if constexpr (std::is_same_v<T, mp::Ext>) {
          return v.ext(s.type, s.data);
        } else if constexpr (std::is_same_v<T, mp::Array>) {
          if (!v.begin_array(s.size())) return false;
          push(x, s.size());
          return true;
        } else {
          static_assert(std::is_same_v<T, mp::Map>);
          if (!v.begin_map(s.size())) return false;
          push(x, 2 * s.size());
          return true;
        }
      },
      x.storage());
}

}  // namespace

bool visit_value(const mp::Value& value, ValueVisitor& visitor, const mp::Value* packed) {
  // An open container and the index of its next item (a map counts keys and
  // values): the path to the current value, nothing per item.
  struct Frame {
    const mp::Value* node = nullptr;
    std::size_t next = 0;
    std::size_t items = 0;
  };
  SmallStack<Frame, 16> open;
  auto push = [&](const mp::Value& node, std::size_t items) { open.push_back(Frame{&node, 0, items}); };
  auto walk = [&](const mp::Value& x) {
    // Only the one node marked `packed`, and only if it holds Bin, is walked as packed MessagePack
    // instead of being shown as binary.
    if (&x == packed) {
      if (const auto* bin = x.get_if<mp::Bin>()) return visit_packed(bin->bytes, visitor);
    }
    return show(x, visitor, push);
  };
  if (!walk(value)) return false;
  while (!open.empty()) {
    Frame& f = open.back();
    // An exhausted container is closed with end() before its parent's next item.
    if (f.next == f.items) {
      open.pop_back();
      if (!visitor.end()) return false;
      continue;
    }
    const std::size_t i = f.next++;
    const mp::Value* item;
    if (const auto* a = f.node->get_if<mp::Array>()) {
      item = &(*a)[i];
    } else {
      // Map items alternate key and value. Example: a map of two entries has items 0..3, where 0
      // is key 0, 1 is value 0, 2 is key 1 and 3 is value 1.
      const auto& entry = (*f.node->get_if<mp::Map>())[i / 2];
      item = i % 2 == 0 ? &entry.first : &entry.second;
    }
    if (!walk(*item)) return false;  // may push: `f` is not used after this
  }
  return true;
}

bool visit_packed(std::span<const std::uint8_t> bytes, ValueVisitor& v, std::size_t max_depth, std::size_t max_items) {
  namespace m = mp::marker;
  mp::Reader r(bytes);
  SmallStack<std::uint64_t, 16> left;  // per open container: items still to come (a map counts keys and values)
  std::size_t items_left = max_items;

  for (;;) {
    auto peeked = r.peek_marker();
    if (!peeked.ok()) return false;
    const std::uint8_t mk = *peeked;
    const bool is_array = (mk & 0xf0) == m::kFixArray || mk == m::kArray16 || mk == m::kArray32;
    const bool is_map = (mk & 0xf0) == m::kFixMap || mk == m::kMap16 || mk == m::kMap32;
    bool shown = true;
    if (is_array || is_map) {
      // max_depth bounds how many containers are open at once.
      if (left.size() >= max_depth) return false;
      auto n = is_array ? r.read_array_len() : r.read_map_len();
      // Every item takes at least one byte, so a declared count above the bytes left cannot be
      // valid and is rejected before the visitor sees the container. The map count is doubled in
      // 64 bits.
      if (!n.ok() || std::uint64_t{*n} * (is_array ? 1 : 2) > r.remaining()) return false;
      const std::size_t items = is_array ? *n : std::size_t{2} * *n;
      // max_items bounds the total of declared items over the whole input, so nested containers
      // share one budget.
      if (items > items_left) return false;
      items_left -= items;
      if (!(is_array ? v.begin_array(*n) : v.begin_map(*n))) return false;
      // A non-empty container stays open in `left`. An empty one is closed at once and then
      // completes as one item of its parent.
      if (items > 0) {
        left.push_back(items);
        continue;
      }
      shown = v.end();
    } else if (m::is_pos_fixint(mk) || (mk >= m::kU8 && mk <= m::kU64)) {
      auto x = r.read_int<std::uint64_t>();
      shown = x.ok() && v.integer(*x);
    } else if (m::is_neg_fixint(mk) || (mk >= m::kI8 && mk <= m::kI64)) {
      auto x = r.read_int<std::int64_t>();
      // A non-negative value in a signed form is held unsigned, as decoding does.
      shown = x.ok() && (*x >= 0 ? v.integer(static_cast<std::uint64_t>(*x)) : v.integer(*x));
    } else if (is_str_marker(mk)) {
      auto x = r.read_str();
      shown = x.ok() && v.string(*x);
    } else if (mk == m::kNil) {
      (void)r.read_marker();
      shown = v.nil();
    } else if (mk == m::kFalse || mk == m::kTrue) {
      (void)r.read_marker();
      shown = v.boolean(mk == m::kTrue);
    } else if (mk == m::kF32) {
      auto x = r.read_f32();
      shown = x.ok() && v.real(*x);
    } else if (mk == m::kF64) {
      auto x = r.read_f64();
      shown = x.ok() && v.real(*x);
    } else if (mk >= m::kBin8 && mk <= m::kBin32) {
      auto x = r.read_bin();
      shown = x.ok() && v.binary(*x);
    } else if ((mk >= m::kFixExt1 && mk <= m::kFixExt16) || (mk >= m::kExt8 && mk <= m::kExt32)) {
      (void)r.read_marker();
      std::size_t n = 0;
      if (mk >= m::kFixExt1) {
        // Fixext sizes follow from the marker's offset: kFixExt1 + 2 gives 1 << 2 = 4 bytes. Ext8,
        // ext16 and ext32 read a 1, 2 or 4-byte big-endian length instead.
        n = std::size_t{1} << (mk - m::kFixExt1);
      } else {
        auto len = r.read_bytes(std::size_t{1} << (mk - m::kExt8));
        if (!len.ok()) return false;
        for (auto b : *len) n = n << 8 | b;
      }
      auto type = r.read_bytes(1);
      if (!type.ok()) return false;
      auto data = r.read_bytes(n);
      // The type byte is read as a signed value.
      shown = data.ok() && v.ext(static_cast<std::int8_t>((*type)[0]), *data);
    } else {
      return false;  // 0xc1
    }
    if (!shown) return false;

    // One value is complete: close the containers it completes.
    for (;;) {
      // With no container open, the value just read was the top-level one, and the walk succeeds
      // only if no bytes follow it.
      if (left.empty()) return r.empty();
      // The innermost count drops by one. A container finished here is itself one item of its
      // parent, so the loop goes on upward.
      if (--left.back() > 0) break;
      left.pop_back();
      if (!v.end()) return false;
    }
  }
}

// --- JSON text ---------------------------------------------------------------

namespace {

template <class T>
std::string_view format_number(char (&buf)[64], T x) {
  // format_to_n stops at 64 characters but reports the full length, so the view is capped at the
  // buffer.
  const auto r = fmt::format_to_n(buf, sizeof buf, "{}", x);
  return std::string_view(buf, std::min(r.size, sizeof buf));
}

}  // namespace

void JsonTextWriter::put(char c) { put(std::string_view(&c, 1)); }

void JsonTextWriter::put(std::string_view s) {
  // The check-only writer produces nothing. Text of a non-string key goes to key_text_ and is not
  // counted in size_ until put_string writes it as the quoted key. size_ grows even without text_,
  // which is how the counting pass measures.
  if (check_only_) return;
  if (key_level_) {
    key_text_.append(s);
  } else {
    if (text_) text_->append(s);
    size_ += s.size();
  }
}

// As the JSON serializer writes a string with invalid UTF-8 replaced: each
// invalid sequence becomes one U+FFFD; control characters are escaped,
// everything else kept.
void JsonTextWriter::put_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (check_only_) return;
  put('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    // Bytes from 0x80 up go through utf8_step: a valid sequence is copied whole, and an invalid
    // one is replaced and skipped by its step size.
    if (c >= 0x80) {
      const Utf8Step step = utf8_step(s, i);
      put(step.valid ? s.substr(i, step.size) : kUtf8Replacement);
      i += step.size;
      continue;
    }
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      default:
        if (c < 0x20) {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          put(std::string_view(escaped, sizeof escaped));
        } else {
          put(static_cast<char>(c));
        }
    }
    ++i;
  }
  put('"');
}

bool JsonTextWriter::before(bool is_string) {
  // At top level only one value is allowed; a second is refused.
  if (frames_.empty()) return !complete_;
  Frame& f = frames_.back();
  // At a map key, a comma goes before every key but the first. A non-string key starts capturing
  // its text, with key_level_ recording the depth, and is refused when a capture is already
  // running or quoted_ is set.
  if (f.map && !f.at_value) {
    if (f.items > 0) put(',');
    if (!is_string) {
      if (key_level_ || quoted_) return false;
      key_level_ = frames_.size();
    }
  } else if (!f.map && f.items > 0) {
    put(',');
  }
  return true;
}

void JsonTextWriter::after() {
  // Example: the map {1: true}. The key 1 is captured, and here it is written as "1" followed by
  // ':'. Then true takes the value branch, with no comma, giving {"1":true}.
  if (frames_.empty()) {
    complete_ = true;
    return;
  }
  Frame& f = frames_.back();
  if (f.map && !f.at_value) {
    // The capture ends only when the key value at this frame's own level completes; for a
    // container key, that is after its closing bracket.
    if (key_level_ == frames_.size()) {
      key_level_.reset();
      std::string key = std::move(key_text_);
      key_text_.clear();
      put_string(key);
    }
    put(':');
    f.at_value = true;
  } else {
    f.at_value = false;
    // Items are counted only after values, so the comma test in before() counts map entries, not
    // keys.
    ++f.items;
  }
}

bool JsonTextWriter::nil() {
  if (!before(false)) return false;
  put("null");
  after();
  return true;
}

bool JsonTextWriter::boolean(bool v) {
  if (!before(false)) return false;
  put(v ? "true" : "false");
  after();
  return true;
}

template <class I>
bool JsonTextWriter::integer_text(I v) {
  if (!before(false)) return false;
  if (!check_only_) {
    char buf[64];
    put(format_number(buf, v));
  }
  after();
  return true;
}

bool JsonTextWriter::integer(std::uint64_t v) { return integer_text(v); }
bool JsonTextWriter::integer(std::int64_t v) { return integer_text(v); }

template <class F>
bool JsonTextWriter::real_text(F v) {
  if (!before(false)) return false;
  if (check_only_) {
    // Nothing to write.
  } else if (!std::isfinite(v)) {
    put("null");
  } else {
    char buf[64];
    const std::string_view text = format_number(buf, v);
    put(text);
    // Keep a float recognisable as one: "1" becomes "1.0".
    if (text.find_first_of(".eE") == std::string_view::npos) put(".0");
  }
  after();
  return true;
}

bool JsonTextWriter::real(float v) { return real_text(v); }
bool JsonTextWriter::real(double v) { return real_text(v); }

bool JsonTextWriter::string(std::string_view v) {
  if (!before(true)) return false;
  put_string(v);
  after();
  return true;
}

void JsonTextWriter::put_bytes(std::span<const std::uint8_t> bytes) {
  if (check_only_) return;
  put('[');
  // The counting pass (no text, not in a key) adds digits and commas arithmetically. Example:
  // bytes 7, 42 and 255 give 1+2+3 digits plus 2 commas, 8 characters, plus the two brackets.
  if (!text_ && !key_level_) {
    // Only counted: the digits of each number and the commas between them.
    for (std::uint8_t b : bytes) size_ += b < 10 ? 1 : b < 100 ? 2 : 3;
    size_ += bytes.empty() ? 0 : bytes.size() - 1;
  } else {
    char buf[64];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i) put(',');
      put(format_number(buf, unsigned(bytes[i])));
    }
  }
  put(']');
}

bool JsonTextWriter::binary(std::span<const std::uint8_t> v) {
  if (!before(false)) return false;
  put_bytes(v);
  after();
  return true;
}

bool JsonTextWriter::ext(std::int8_t type, std::span<const std::uint8_t> data) {
  if (!before(false)) return false;
  if (check_only_) {
    after();
    return true;
  }
  // An ext is written as [type,[bytes]]; for example, type -1 with data 1 and 2 gives [-1,[1,2]].
  put('[');
  char buf[64];
  put(format_number(buf, int(type)));
  put(',');
  put_bytes(data);
  put(']');
  after();
  return true;
}

// The declared size is not used; the frames track the items as they come.
bool JsonTextWriter::begin_array(std::size_t) {
  if (!before(false)) return false;
  put('[');
  frames_.push_back(Frame{false});
  return true;
}

bool JsonTextWriter::begin_map(std::size_t) {
  if (!before(false)) return false;
  put('{');
  frames_.push_back(Frame{true});
  return true;
}

bool JsonTextWriter::end() {
  // An end() with nothing open is refused.
  if (frames_.empty()) return false;
  put(frames_.back().map ? '}' : ']');
  frames_.pop_back();
  after();
  return true;
}

// Each call forwards to the MessagePack writer and reports whether writing succeeded.
bool PackedWriter::nil() { return mp::write_nil(w_).ok(); }
bool PackedWriter::boolean(bool v) { return mp::write_bool(w_, v).ok(); }
bool PackedWriter::integer(std::uint64_t v) { return mp::write_uint(w_, v).ok(); }
bool PackedWriter::integer(std::int64_t v) { return mp::write_sint(w_, v).ok(); }
bool PackedWriter::real(float v) { return mp::write_f32(w_, v).ok(); }
bool PackedWriter::real(double v) { return mp::write_f64(w_, v).ok(); }
bool PackedWriter::string(std::string_view v) { return mp::write_str(w_, v).ok(); }
bool PackedWriter::binary(std::span<const std::uint8_t> v) { return mp::write_bin(w_, v).ok(); }
bool PackedWriter::ext(std::int8_t type, std::span<const std::uint8_t> data) {
  return mp::write_value(w_, mp::Value(mp::Ext{type, std::vector<std::uint8_t>(data.begin(), data.end())})).ok();
}
bool PackedWriter::begin_array(std::size_t size) {
  // MessagePack length fields hold at most 32 bits, so larger sizes are refused.
  return size <= 0xffffffff && mp::write_array_len(w_, static_cast<std::uint32_t>(size)).ok();
}
bool PackedWriter::begin_map(std::size_t size) {
  return size <= 0xffffffff && mp::write_map_len(w_, static_cast<std::uint32_t>(size)).ok();
}

std::optional<std::string> value_to_json_text(const mp::Value& value, const mp::Value* packed) {
  // Counted first, then written into a string of the exact size: a text costs
  // its own size and no more.
  JsonTextWriter counter(nullptr);
  if (!visit_value(value, counter, packed)) return std::nullopt;
  std::string text;
  text.reserve(counter.size());
  JsonTextWriter writer(&text);
  // The result is not checked: the counting pass has already accepted the same input.
  visit_value(value, writer, packed);
  return text;
}

bool holds_event_value(std::span<const std::uint8_t> bytes) {
  // The checker writes and counts nothing but still runs the structure rules of before() and
  // after(), so it refuses what the writers would refuse.
  JsonTextWriter check = JsonTextWriter::checker();
  return visit_packed(bytes, check);
}

// Counts sizeof(mp::Value) for every node plus the bytes of strings, binaries and exts; container
// storage beyond that is not counted. Example: an array of "ab" and "cde" gives 3 *
// sizeof(mp::Value) + 5. *non_string_key is only ever set, never cleared.
std::size_t value_footprint(const mp::Value& value, bool* non_string_key) {
  std::size_t total = 0;
  SmallStack<const mp::Value*, 32> pending;
  pending.push_back(&value);
  while (!pending.empty()) {
    const mp::Value* v = pending.back();
    pending.pop_back();
    total += sizeof(mp::Value);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            total += x.size();
          } else if constexpr (std::is_same_v<T, mp::Bin>) {
            total += x.bytes.size();
          } else if constexpr (std::is_same_v<T, mp::Ext>) {
            total += x.data.size();
          } else if constexpr (std::is_same_v<T, mp::Array>) {
            for (const auto& e : x) pending.push_back(&e);
          } else if constexpr (std::is_same_v<T, mp::Map>) {
            for (const auto& [k, e] : x) {
              if (non_string_key != nullptr && !k.template is<std::string>()) *non_string_key = true;
              pending.push_back(&k);
              pending.push_back(&e);
            }
          }
        },
        v->storage());
  }
  return total;
}

}  // namespace vorn::client
