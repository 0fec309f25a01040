// Tests that need something outside the build (a Python peer, an effect runtime,
// espeak-ng) skip without it; under `make test` (VORN_REQUIRE_TEST_DEPS set) they
// fail instead, so a broken set-up cannot pass as skipped tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorn::test {

inline bool test_deps_required() { return std::getenv("VORN_REQUIRE_TEST_DEPS") != nullptr; }

}  // namespace vorn::test

#define VORN_SKIP_WITHOUT(reason)                                                                  \
  do {                                                                                             \
    if (::vorn::test::test_deps_required()) GTEST_FAIL() << "test dependency missing: " << (reason); \
    GTEST_SKIP() << (reason);                                                                      \
  } while (0)

// RNNoise as the library loads it (tests/support/effect_runtimes.hpp): a loader
// that refuses the installed runtime counts as a missing dependency.
#define REQUIRE_RNNOISE()                                                                   \
  do {                                                                                      \
    if (!::vorn::test::rnnoise().ok()) VORN_SKIP_WITHOUT(::vorn::test::rnnoise().error().message()); \
  } while (0)
