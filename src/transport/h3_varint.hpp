// QUIC variable-length integers (RFC 9000 section 16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vorn::h3 {

inline constexpr std::uint64_t kVarIntMax = (std::uint64_t{1} << 62) - 1;

// A number too large for the variable-length integer form.
struct VarIntBoundsExceeded {
  std::string message() const { return "value too large for varint encoding"; }
  bool operator==(const VarIntBoundsExceeded&) const = default;
};

// Encoded length (1, 2, 4 or 8) of the shortest form of `v`; 0 when v > kVarIntMax.
constexpr std::size_t varint_size(std::uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (std::uint64_t{1} << 30)) return 4;
  if (v <= kVarIntMax) return 8;
  return 0;
}

// Total length of the integer whose first byte is `first`.
constexpr std::size_t varint_size_from_first(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

// Appends the shortest form of `v`; leaves `out` untouched on failure.
Status<VarIntBoundsExceeded> encode_varint(std::uint64_t v, std::vector<std::uint8_t>& out);

// Decodes one integer from the front of `in`: (value, bytes used), or nothing
// when `in` ends inside it.
std::optional<std::pair<std::uint64_t, std::size_t>> decode_varint(std::span<const std::uint8_t> in);

// Assembles one integer from a stream without reading past it: read at most
// wanted() bytes, hand them to feed(), repeat until value() is set.
class VarIntReader {
 public:
  // Bytes still missing: 1 before the first byte, then the rest of the integer.
  std::size_t wanted() const { return have_ == 0 ? 1 : size_ - have_; }

  // Takes bytes from the front of `in`, never more than wanted(); returns how many.
  std::size_t feed(std::span<const std::uint8_t> in);

  bool done() const { return have_ != 0 && have_ == size_; }
  std::optional<std::uint64_t> value() const;

 private:
  std::uint8_t bytes_[8] = {};
  std::size_t size_ = 0;
  std::size_t have_ = 0;
};

}  // namespace vorn::h3
