/*
 * Encodes UniHello as a one-entry MessagePack map from "Socket" to a map of the three HelloSocket
 * fields, and decodes the same shape more leniently. decode checks the outer map and validates its
 * key with read_key, then hands the value to read_hello_socket. read_hello_socket takes either an
 * array of exactly three fields in order or a map whose keys are field names or indices.
 * read_field stores each value in the struct. Every failure becomes a DecodeError::invalid
 * carrying a text reason, with reader errors reworded by read_failed.
 */
#include "wire/hello.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/msgpack.hpp"

namespace vorn {

namespace {

using msgpack::DecodeError;
using msgpack::Reader;
namespace marker = msgpack::marker;

// The position of a name here is its field index everywhere: the array order, numeric map keys,
// the seen array and the read_field switch (0 address, 1 priority, 2 label).
constexpr std::array<std::string_view, 3> kFields = {"address", "priority", "label"};

DecodeError invalid(std::string text) { return DecodeError::invalid(std::move(text)); }

DecodeError read_failed(const msgpack::ReadError& e) {
  // A type mismatch anywhere inside is reported as the struct having the wrong type; other reader
  // errors keep their own message.
  if (e.kind == msgpack::ReadError::Kind::TypeMismatch) return invalid("invalid type: expected struct HelloSocket");
  return invalid(e.message());
}

// A map key or variant tag: a string name or an index. nullopt for a name
// that matches nothing.
Result<std::optional<std::size_t>, DecodeError> read_key(Reader& r, std::span<const std::string_view> names,
                                                         bool unknown_is_error) {
  auto m = r.peek_marker();
  if (!m.ok()) return err(read_failed(m.error()));
  // Masking with 0xe0 compares only the top three bits, which covers the whole fixstr range; the
  // other three markers are the sized string forms.
  const bool is_str = (*m & 0xe0) == marker::kFixStr || *m == marker::kStr8 || *m == marker::kStr16 ||
                      *m == marker::kStr32;
  if (is_str) {
    auto s = r.read_str();
    if (!s.ok()) return err(read_failed(s.error()));
    for (std::size_t i = 0; i < names.size(); ++i)
      if (*s == names[i]) return std::optional<std::size_t>(i);
    if (unknown_is_error) return err(invalid(fmt::format("unknown variant `{}`, expected `Socket`", *s)));
    return std::optional<std::size_t>();
  }
  // Any key that is not a string must be an unsigned integer index: with three names, key 1
  // selects "priority" and key 3 is unknown.
  auto i = r.read_int<std::uint64_t>();
  if (!i.ok()) return err(invalid("invalid type: expected a field name or index"));
  if (*i < names.size()) return std::optional<std::size_t>(static_cast<std::size_t>(*i));
  // Only the variant tags in decode pass true; field keys pass false, so their caller can skip the
  // value of an unknown key.
  if (unknown_is_error) return err(invalid(fmt::format("unknown variant index {}, expected 0", *i)));
  return std::optional<std::size_t>();
}

// index is always below 3 here: the array loop counts 0 to 2, and read_key only returns indices
// below names.size(). The default branch serves both int32 fields.
Status<DecodeError> read_field(Reader& r, std::size_t index, HelloSocket& out) {
  switch (index) {
    case 0: {
      auto v = r.read_int<std::uint64_t>();
      if (!v.ok()) return err(invalid(fmt::format("invalid value for field `address`: {}", v.error().message())));
      out.address = *v;
      break;
    }
    default: {
      auto v = r.read_int<std::int32_t>();
      if (!v.ok())
        return err(invalid(fmt::format("invalid value for field `{}`: {}", kFields[index], v.error().message())));
      (index == 1 ? out.priority : out.label) = *v;
      break;
    }
  }
  return {};
}

Result<HelloSocket, DecodeError> read_hello_socket(Reader& r) {
  auto m = r.peek_marker();
  if (!m.ok()) return err(read_failed(m.error()));
  HelloSocket out;
  // Fixarray markers share the top four bits, so the 0xf0 mask covers all of them.
  const bool is_array = (*m & 0xf0) == marker::kFixArray || *m == marker::kArray16 || *m == marker::kArray32;
  if (is_array) {
    auto n = r.read_array_len();
    if (!n.ok()) return err(read_failed(n.error()));
    // The array form is positional and must hold exactly three elements, so a four-element array
    // fails before any field is read.
    if (*n != kFields.size())
      return err(invalid(fmt::format("invalid length {}, expected struct HelloSocket with 3 elements", *n)));
    for (std::size_t i = 0; i < kFields.size(); ++i) VORN_TRY(read_field(r, i, out));
    return out;
  }
  auto n = r.read_map_len();
  if (!n.ok()) return err(invalid("invalid type: expected struct HelloSocket"));
  // Records which fields a map has already set, so a repeated key is rejected and an absent one is
  // reported once the loop ends.
  std::array<bool, 3> seen{};
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto key = VORN_TRY(read_key(r, kFields, false));
    if (!key) {
      // The value of an unknown key must still be consumed, or the next key would be read from the
      // middle of it.
      if (auto s = r.skip(); !s.ok()) return err(read_failed(s.error()));
      continue;
    }
    if (seen[*key]) return err(invalid(fmt::format("duplicate field `{}`", kFields[*key])));
    seen[*key] = true;
    VORN_TRY(read_field(r, *key, out));
  }
  // All three fields are required: {"address": 5, "priority": 1} fails with "missing field
  // `label`".
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (!seen[i]) return err(invalid(fmt::format("missing field `{}`", kFields[i])));
  return out;
}

}  // namespace

// Writes only the named map form and never the array or index forms decode also accepts. The first
// failing write ends encoding with its IoError.
Status<IoError> UniHello::encode(ByteWriter& w) const {
  VORN_TRY(msgpack::write_map_len(w, 1));
  VORN_TRY(msgpack::write_str(w, "Socket"));
  VORN_TRY(msgpack::write_map_len(w, 3));
  VORN_TRY(msgpack::write_str(w, "address"));
  VORN_TRY(msgpack::write_uint(w, socket.address));
  VORN_TRY(msgpack::write_str(w, "priority"));
  VORN_TRY(msgpack::write_sint(w, socket.priority));
  VORN_TRY(msgpack::write_str(w, "label"));
  VORN_TRY(msgpack::write_sint(w, socket.label));
  return {};
}

Result<UniHello, DecodeError> UniHello::decode(std::span<const std::uint8_t> message) {
  static constexpr std::array<std::string_view, 1> kVariants = {"Socket"};
  Reader r(message);
  auto m = r.peek_marker();
  if (!m.ok()) return err(read_failed(m.error()));
  const bool is_str = (*m & 0xe0) == marker::kFixStr || *m == marker::kStr8 || *m == marker::kStr16 ||
                      *m == marker::kStr32;
  if (is_str) {
    // A bare variant name is the unit form; Socket carries a value.
    VORN_TRY(read_key(r, kVariants, true));
    // Reached only for "Socket" or index 0, because read_key has already failed on any other tag;
    // the variant needs a value, so a bare tag is still rejected.
    return err(invalid("invalid type: unit variant, expected newtype variant"));
  }
  auto n = r.read_map_len();
  if (!n.ok()) return err(invalid("invalid type: expected enum UniHello"));
  // The enum must be a map with exactly one entry, the variant tag mapped to its value.
  if (*n != 1) return err(invalid(fmt::format("invalid length {}, expected enum UniHello as a one-entry map", *n)));
  // With a single variant the returned index is not needed; the call only validates the tag and
  // moves past it.
  VORN_TRY(read_key(r, kVariants, true));
  UniHello out;
  out.socket = VORN_TRY(read_hello_socket(r));
  return out;
}

}  // namespace vorn
