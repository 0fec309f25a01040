// Mutation of MessagePack inputs shared by the fuzz tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>

#include "test_util.hpp"

namespace vorn::test {

// One to four edits: a flipped bit, a random byte, an inserted or erased byte,
// a cut, or a wide length header claiming far more than is there.
inline Bytes mutate_msgpack(Bytes b, std::mt19937& rng) {
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    const std::size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 4: b.resize(at); break;
      case 5: {
        // A wide length header claiming far more than is there.
        static constexpr std::uint8_t kWide[] = {0xdc, 0xdd, 0xde, 0xdf, 0xc5, 0xc6, 0xc8, 0xc9, 0xda, 0xdb};
        const Bytes header = {kWide[rng() % std::size(kWide)], 0xff, 0xff, 0xff, 0xff};
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), header.begin(), header.end());
        break;
      }
    }
  }
  return b;
}

}  // namespace vorn::test
