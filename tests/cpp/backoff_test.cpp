// The tiered back-off in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "client/backoff.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using Clock = TieredBackoff::Clock;

struct Virtual {
  Clock::time_point now = Clock::time_point(1000h);
  double r = 0.5;  // no jitter
  TieredBackoff make() {
    return TieredBackoff([this] { return now; }, [this] { return r; });
  }
};

TEST(TieredBackoffTest, QuickFailuresClimbToTheTopTier) {
  Virtual v;
  auto b = v.make();
  const Clock::duration expected[] = {0ms, 100ms, 200ms, 200ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms};
  for (const auto& want : expected) {
    const auto d = b.get_delay();
    EXPECT_EQ(d, want);
    v.now += d;  // the next attempt fails at once after its delay
  }
  EXPECT_EQ(b.tier(), 6u);
}

TEST(TieredBackoffTest, EachFiveSecondsOfCalmLowersOneTier) {
  // Calm after the last delay at the top tier -> the tier of the next delay.
  const std::pair<Clock::duration, std::uint64_t> cases[] = {
      {4999ms, 6}, {5s, 5}, {10s, 4}, {25s, 1}, {30s, 0}, {1000h, 0},
  };
  for (const auto& [calm, tier] : cases) {
    Virtual v;
    auto b = v.make();
    for (int i = 0; i < 7; ++i) v.now += b.get_delay();
    ASSERT_EQ(b.tier(), 6u);
    v.now += calm;
    const auto d = b.get_delay();
    EXPECT_EQ(b.tier(), tier) << calm.count();
    EXPECT_EQ(d, std::chrono::duration_cast<Clock::duration>(TieredBackoff::kTierDelays[tier])) << calm.count();
  }
}

TEST(TieredBackoffTest, JitterStaysWithinTenPercent) {
  Virtual v;
  auto b = v.make();
  v.r = 0.0;
  EXPECT_EQ(b.get_delay(), 0ms);  // tier 0 has no delay to jitter
  const auto low = b.get_delay();
  EXPECT_EQ(low, 90ms);
  v.now += low;
  v.r = 0.999999;
  const auto high = b.get_delay();
  EXPECT_GT(high, 219ms);
  EXPECT_LT(high, 220ms);
}

TEST(TieredBackoffTest, DelayCountsFromTheEndOfTheLastOne) {
  // A long delay that is still running is not calm: the tier keeps climbing.
  Virtual v;
  auto b = v.make();
  for (int i = 0; i < 7; ++i) b.get_delay();  // asked back to back, each "next" in the future
  EXPECT_EQ(b.tier(), 6u);
}

}  // namespace
}  // namespace vorn::client
