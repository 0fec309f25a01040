// Huffman decoding of string literals (RFC 7541 Appendix B).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vorn::h3 {

// Decodes `in`; nothing when the padding is longer than 7 bits or not all
// ones (a prefix of EOS), or when EOS appears inside the data.
std::optional<std::string> huffman_decode(std::span<const std::uint8_t> in);

}  // namespace vorn::h3
