// Base64 (RFC 4648) in the two forms the library uses:
// - standard alphabet ("+", "/") with padding; decoding requires canonical padding;
// - URL-safe alphabet ("-", "_") without padding; decoding rejects padding.
// Both decoders reject non-zero trailing bits in the last symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorn::base64 {

struct DecodeError {
  enum class Kind {
    InvalidByte,        // a byte outside the alphabet (or a misplaced "=")
    InvalidLength,      // a symbol count that cannot encode whole bytes
    InvalidLastSymbol,  // the last symbol carries non-zero trailing bits
    InvalidPadding,     // missing, excess or forbidden padding
  };
  Kind kind;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol
  std::uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol

  std::string message() const;
  bool operator==(const DecodeError&) const = default;
};

std::string encode_standard(std::span<const std::uint8_t> data);
std::string encode_url(std::span<const std::uint8_t> data);

Result<std::vector<std::uint8_t>, DecodeError> decode_standard(std::string_view text);
Result<std::vector<std::uint8_t>, DecodeError> decode_url(std::string_view text);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vorn::base64
