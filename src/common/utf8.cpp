#include "common/utf8.hpp"

#include <cstdint>

namespace vorn {
namespace {

// A lead byte: how many bytes its character takes (0: not a lead byte) and
// the bounds of the second byte (no overlong forms, no surrogates, nothing
// above U+10FFFF).
struct Lead {
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;
};

Lead lead_of(std::uint8_t c) {
  if (c < 0x80) return {1};
  if (c >= 0xc2 && c <= 0xdf) return {2};
  if (c >= 0xe0 && c <= 0xef) return {3, std::uint8_t(c == 0xe0 ? 0xa0 : 0x80), std::uint8_t(c == 0xed ? 0x9f : 0xbf)};
  if (c >= 0xf0 && c <= 0xf4) return {4, std::uint8_t(c == 0xf0 ? 0x90 : 0x80), std::uint8_t(c == 0xf4 ? 0x8f : 0xbf)};
  return {};
}

}  // namespace

Utf8Step utf8_step(std::string_view s, std::size_t at) {
  const Lead lead = lead_of(static_cast<std::uint8_t>(s[at]));
  if (lead.len == 0) return {1, false};
  std::size_t k = 1;
  for (; k < lead.len && at + k < s.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(s[at + k]);
    if (k == 1 ? (c < lead.lo || c > lead.hi) : (c & 0xc0) != 0x80) break;
  }
  return {k, k == lead.len};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.size;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    out.append(step.valid ? s.substr(i, step.size) : kUtf8Replacement);
    i += step.size;
  }
  return out;
}

}  // namespace vorn
