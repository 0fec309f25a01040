// The fuzz tests' seeded runs and the random inputs and edits they share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <string_view>

#include "test_util.hpp"

namespace vorn::test {

// A whole decimal number from the environment; nullopt when unset or not a number.
inline std::optional<std::uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0') return std::nullopt;
  return v;
}

// Runs `round(rng)` with an engine seeded by `seed`. With VORN_FUZZ_SECONDS
// set it runs rounds on fresh seeds until that many seconds have passed,
// starting from VORN_FUZZ_SEED or else a random seed; VORN_FUZZ_SEED alone
// replays one round. A failing round names its seed and ends the run.
template <class Rng = std::mt19937, class Round>
void fuzz_rounds(std::uint64_t seed, Round&& round) {
  const std::uint64_t seconds = env_number("VORN_FUZZ_SECONDS").value_or(0);
  const auto given = env_number("VORN_FUZZ_SEED");
  std::uint64_t next = given ? *given : seconds > 0 ? std::random_device{}() : seed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t rounds = 0;
  do {
    const bool failed_before = ::testing::Test::HasFailure();
    {
      SCOPED_TRACE("fuzz seed " + std::to_string(next));
      Rng rng(static_cast<typename Rng::result_type>(next));
      round(rng);
    }
    ++rounds;
    if (!failed_before && ::testing::Test::HasFailure()) {
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      std::fprintf(stderr, "fuzz round failed; replay it with VORN_FUZZ_SEED=%llu --gtest_filter=%s.%s\n",
                   static_cast<unsigned long long>(next), test->test_suite_name(), test->name());
      return;
    }
    ++next;
  } while (seconds > 0 && std::chrono::steady_clock::now() < deadline);
  if (seconds > 0) std::fprintf(stderr, "fuzz: %llu rounds\n", static_cast<unsigned long long>(rounds));
}

// `n` random bytes.
template <class Rng>
Bytes random_bytes(Rng& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// One to three edits of a text: a character of `alphabet` put in place of one
// or inserted, or up to `longest_cut` characters erased.
inline std::string mutate_text(std::string s, std::mt19937& rng, std::string_view alphabet,
                               std::size_t longest_cut = 1) {
  for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
    const std::size_t at = rng() % (s.size() + 1);
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0:
        if (at < s.size()) s[at] = c;
        break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      default:
        if (at < s.size()) s.erase(at, 1 + rng() % longest_cut);
        break;
    }
  }
  return s;
}

// One to four edits: a flipped bit, a random byte, an inserted or erased byte,
// a cut, or `insert(rng)`'s bytes put in at a random place.
template <class Insert>
Bytes mutate_bytes(Bytes b, std::mt19937& rng, Insert insert) {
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
      default: {
        const Bytes more = insert(rng);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
        break;
      }
    }
  }
  return b;
}

// The edits above, inserting a wide MessagePack length header that claims far
// more than is there.
inline Bytes mutate_msgpack(Bytes b, std::mt19937& rng) {
  return mutate_bytes(std::move(b), rng, [](std::mt19937& r) {
    static constexpr std::uint8_t kWide[] = {0xdc, 0xdd, 0xde, 0xdf, 0xc5, 0xc6, 0xc8, 0xc9, 0xda, 0xdb};
    return Bytes{kWide[r() % std::size(kWide)], 0xff, 0xff, 0xff, 0xff};
  });
}

}  // namespace vorn::test
