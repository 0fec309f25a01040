/*
 * Computes reconnect delays: each call climbs one tier, then falls one tier for every whole 5 s
 * since the previous delay ended, and scales that tier's delay by a random factor in [0.9, 1.1).
 * The tier and that end time carry over between calls.
 */
#include "client/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/random.hpp"

namespace vorn::client {

namespace {

// Keeps 53 random bits, a double's precision, and scales by 2^-53 to get a uniform value in [0,
// 1).
double secure_fraction() { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

}  // namespace

TieredBackoff::TieredBackoff() : TieredBackoff([] { return Clock::now(); }, secure_fraction) {}

// A delegating constructor can initialise nothing else, so `now` is stored afterwards.
TieredBackoff::TieredBackoff(Now now, Draw draw) : TieredBackoff(now(), std::move(draw)) { now_ = std::move(now); }

TieredBackoff::TieredBackoff(Clock::time_point start, Draw draw)
    : draw_(draw ? std::move(draw) : Draw(secure_fraction)),
      // Starting one decay step in the past makes the first delay 0.
      next_(start.time_since_epoch() >= Clock::duration::min() + kDecayStep ? start - kDecayStep : start) {}

TieredBackoff::Clock::duration TieredBackoff::get_delay() { return get_delay(now_()); }

TieredBackoff::Clock::duration TieredBackoff::get_delay(Clock::time_point now) {
  // A call before the previous delay has run out counts as no calm time.
  const auto elapsed = now > next_ ? now - next_ : Clock::duration::zero();
  const float steps = std::floor(std::chrono::duration<float>(elapsed).count() /
                                 std::chrono::duration<float>(kDecayStep).count());
  const std::uint64_t decay = steps >= static_cast<float>(kTierDelays.size()) ? kTierDelays.size()
                                                                             : static_cast<std::uint64_t>(steps);
  // Example: at tier 2, 12 s of calm decays 2 steps; the climb to 3 lands on tier 1, which gives a
  // delay of 90 to 110 ms.
  const std::uint64_t top = kTierDelays.size() - 1;
  const std::uint64_t climbed = std::min(tier_ == std::numeric_limits<std::uint64_t>::max() ? top : tier_ + 1, top);
  tier_ = climbed > decay ? climbed - decay : 0;

  const double jitter = 0.9 + 0.2 * draw_();
  const auto delay = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::chrono::duration<double>(kTierDelays[tier_]).count() * jitter));
  next_ = now + delay;
  return delay;
}

}  // namespace vorn::client
