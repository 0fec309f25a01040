// UTF-8 as text read from peers and servers must be taken: checked, and with
// each invalid sequence replaced by U+FFFD the way JSON serializers and
// Python's "replace" error handler do it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// One step through a byte string: the sequence at a position is either a
// valid character of `size` bytes, or an invalid one that stands for one
// U+FFFD: a byte that cannot start a character, or the valid start of a
// character that breaks off.
struct Utf8Step {
  std::size_t size = 0;
  bool valid = false;
};
Utf8Step utf8_step(std::string_view s, std::size_t at);

bool valid_utf8(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD (EF BF BD).
std::string replace_invalid_utf8(std::string_view s);

inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

}  // namespace vorn
