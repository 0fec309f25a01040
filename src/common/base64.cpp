/*
 * Encodes and decodes Base64 with either alphabet. Decoding is strict: trailing '=' are stripped,
 * then every symbol, the group length, the padding and the unused bits of the last symbol are
 * checked before any byte is produced. Reverse lookup tables are built at compile time from the
 * alphabets. The standard form writes and requires padding, while the URL form neither writes nor
 * accepts it.
 */
#include "common/base64.hpp"

#include <array>
#include <fmt/format.h>

namespace vorn::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

// Every byte outside the alphabet maps to kInvalid, including '=', so an '=' that is not trailing
// fails as an invalid byte.
constexpr std::array<std::uint8_t, 256> reverse(const char* alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

// Each full group of 3 bytes becomes 4 symbols. For example, 0x4D 0x61 0x6E gives v = 0x4D616E,
// and the indices 19, 22, 5 and 46 give "TWFu".
std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // This is the exact padded length; for unpadded output it is an upper bound.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives 2 symbols and "==", and two leftover bytes give 3 symbols and "=".
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                      const std::array<std::uint8_t, 256>& table,
                                                      bool padded) {
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  const std::size_t padding = text.size() - symbols;

  for (std::size_t i = 0; i < symbols; ++i) {
    auto b = static_cast<std::uint8_t>(text[i]);
    if (table[b] == kInvalid) return err(DecodeError{DecodeError::Kind::InvalidByte, i, b});
  }
  const std::size_t tail = symbols % 4;
  // A lone symbol in the last group carries only 6 bits, too few for a byte.
  if (tail == 1) return err(DecodeError{DecodeError::Kind::InvalidLength});
  if (padded) {
    // For example, 6 symbols leave tail 2, so exactly 2 '=' are required; a multiple of 4 requires
    // none.
    if (padding != (tail == 0 ? 0 : 4 - tail))
      return err(DecodeError{DecodeError::Kind::InvalidPadding});
  } else if (padding != 0) {
    return err(DecodeError{DecodeError::Kind::InvalidPadding});
  }
  if (tail != 0) {
    // The last symbol of a partial group carries 4 (two symbols) or 2 (three
    // symbols) bits that no output byte uses; they must be zero.
    const std::size_t last = symbols - 1;
    // Two symbols carry 12 bits, of which 8 are used, so the low 4 bits are checked; three symbols
    // carry 18 bits, of which 16 are used, so the low 2 bits are checked.
    const std::uint8_t unused = tail == 2 ? 0x0F : 0x03;
    auto b = static_cast<std::uint8_t>(text[last]);
    if (table[b] & unused) return err(DecodeError{DecodeError::Kind::InvalidLastSymbol, last, b});
  }

  std::vector<std::uint8_t> out;
  // For example, 6 symbols give 1 * 3 + (2 - 1) = 4 bytes.
  out.reserve(symbols / 4 * 3 + (tail ? tail - 1 : 0));
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | table[static_cast<std::uint8_t>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Masking keeps only the fewer than 8 leftover bits, so acc never overflows.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::InvalidByte: return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength: return "Invalid input length.";
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding: return "Invalid padding";
  }
  // Reached only for a kind value outside the enum.
  return "Invalid input";
}

std::string encode_standard(std::span<const std::uint8_t> data) { return encode(data, kStandard, true); }
std::string encode_url(std::span<const std::uint8_t> data) { return encode(data, kUrl, false); }

Result<std::vector<std::uint8_t>, DecodeError> decode_standard(std::string_view text) {
  return decode(text, kStandardReverse, true);
}
Result<std::vector<std::uint8_t>, DecodeError> decode_url(std::string_view text) {
  return decode(text, kUrlReverse, false);
}

}  // namespace vorn::base64
