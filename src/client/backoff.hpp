// The reconnect back-off: delays climb through fixed tiers on quick failures
// and fall back one tier for every 5 s of calm.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vorn::client {

class TieredBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // A uniform draw in [0, 1).
  using Draw = std::function<double()>;

  static constexpr std::array<std::chrono::milliseconds, 7> kTierDelays = {
      std::chrono::milliseconds(0),   std::chrono::milliseconds(100), std::chrono::milliseconds(200),
      std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
      std::chrono::milliseconds(2000),
  };
  static constexpr std::chrono::seconds kDecayStep{5};

  // The steady clock and the secure random source.
  TieredBackoff();
  TieredBackoff(Now now, Draw draw);
  // Made at `start`, for a caller that passes the time to get_delay; an empty
  // `draw` is the secure random source.
  TieredBackoff(Clock::time_point start, Draw draw);

  // The wait before the next attempt; the tier it used is kept for the next call.
  Clock::duration get_delay();
  Clock::duration get_delay(Clock::time_point now);

  std::uint64_t tier() const { return tier_; }

 private:
  Now now_;
  Draw draw_;
  std::uint64_t tier_ = 0;
  Clock::time_point next_;
};

}  // namespace vorn::client
