// Byte-string helpers shared by the HTTP/3 and QPACK tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/buffer_chain.hpp"

namespace vorn::h3::test {

using Bytes = std::vector<std::uint8_t>;

// Hex digits; spaces are ignored.
inline Bytes hex(std::string_view h) {
  Bytes out;
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A chain holding `b` as one chunk.
inline BufferChain chain_of(const Bytes& b) {
  BufferChain c;
  c.push(Bytes(b));
  return c;
}

}  // namespace vorn::h3::test
