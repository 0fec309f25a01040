/*
 * Tests the fixed-point coordinates of positions, where a coordinate's bits count sixteenths of a
 * unit. Doubles convert by rounding ties to even and saturate at the 32-bit limits, with NaN
 * giving zero. Squared distances truncate their sixteenths and clamp to the 32-bit maximum however
 * far apart the points are. Channels run from 0 to 63, and a mask keeps one bit per channel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "wire/position.hpp"

namespace {

using vorn::Channel;
using vorn::ChannelMask;
using vorn::Fixed;
using vorn::Position;

// Used as raw coordinate bits, the extremes of what a coordinate can hold.
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

TEST(Position, CoordinatesRoundToSixteenthsTiesToEven) {
  struct Case {
    double v;
    std::int32_t bits;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.03125, 0},      // 0.5/16: tie, even is 0
      {-0.03125, 0},
      {0.0312, 0},       // below 1/32
      {0.0313, 1},       // just above 1/32
      {0.09375, 2},      // 1.5/16: tie up to even
      {-0.09375, -2},
      {0.15625, 2},      // 2.5/16: tie down to even
      {-0.15625, -2},
      {1.0, 16},
      {-2.5, -40},
      {134217727.9375, kI32Max},
      {-134217728.0, kI32Min},
      {1e12, kI32Max},   // saturates
      {-1e12, kI32Min},
      {std::numeric_limits<double>::infinity(), kI32Max},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Fixed::from_f64(c.v).bits, c.bits);
  }
  // Each coordinate is rounded as in the table above, so the three doubles become 0, 2 and -2
  // sixteenths.
  auto p = Position::make(*Channel::make(7), 0.03125, 0.09375, -0.09375);
  EXPECT_EQ(p, (Position{Fixed{0}, Fixed{2}, Fixed{-2}, *Channel::make(7)}));
  // Converting back divides by 16, so -40 gives exactly -2.5.
  EXPECT_EQ(Fixed{-40}.to_f64(), -2.5);
}

TEST(Position, SquaredDistanceSaturates) {
  auto c = Channel();
  struct Case {
    Position a, b;
    std::int32_t bits;
  };
  // Builds a position straight from coordinate bits, skipping the rounding of `Position::make`, so
  // the cases can reach the extremes.
  auto raw = [&](std::int32_t x, std::int32_t y, std::int32_t z) { return Position{{x}, {y}, {z}, c}; };
  // Worked case: 3 and 4 become 48 and 64 sixteenths, 48² + 64² = 6400, and 6400 / 16 = 400 = 25 ·
  // 16 bits. Likewise 0.25 is 4 bits, 16 / 16 = 1, while 0.125 is 2 bits and 4 / 16 truncates to
  // 0.
  const Case cases[] = {
      {Position::origin(c), Position::make(c, 3, 4, 0), 25 * 16},
      {Position::make(c, 1, 1, 1), Position::make(c, -1, -1, -1), 12 * 16},
      {Position::origin(c), Position::make(c, 0.25, 0, 0), 1},      // 1/16
      {Position::origin(c), Position::make(c, 0.125, 0, 0), 0},     // 1/64 truncates
      {raw(46341, 0, 0), Position::origin(c), 134218017},           // 46341^2 / 16
      {raw(kI32Max, 0, 0), Position::origin(c), kI32Max},            // clamp after the shift
      // One axis already exceeds INT64_MAX as a square of the full 32-bit span.
      {raw(kI32Max, 0, 0), raw(kI32Min, 0, 0), kI32Max},
      {raw(kI32Max, kI32Max, kI32Max), raw(kI32Min, kI32Min, kI32Min), kI32Max},
      {raw(kI32Min, 5, 5), raw(kI32Min, 5, 5), 0},
  };
  // Each pair is checked in both orders, so the result must not depend on which point is measured
  // from.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].a.squared_distance_to(cases[i].b).bits, cases[i].bits);
    EXPECT_EQ(cases[i].b.squared_distance_to(cases[i].a).bits, cases[i].bits);
  }
  // The 400 bits of the 3-4-5 case read back as 25.0.
  EXPECT_EQ(Position::origin(c).squared_distance_to(Position::make(c, 3, 4, 0)).to_f64(), 25.0);
}

TEST(Position, ChannelRangeAndMask) {
  // 63 is the highest valid channel; 64 fails.
  ASSERT_TRUE(Channel::make(63).ok());
  auto bad = Channel::make(64);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid channel");

  ChannelMask m;
  m.insert(*Channel::make(0));
  m.insert(*Channel::make(63));
  // Channel 0 sets the lowest bit and channel 63 the highest.
  EXPECT_EQ(m.bits, 0x8000000000000001u);
  EXPECT_TRUE(m.contains(*Channel::make(63)));
  EXPECT_FALSE(m.contains(*Channel::make(1)));
  m.remove(*Channel::make(0));
  EXPECT_EQ(m, ChannelMask::of(*Channel::make(63)));
}

}  // namespace
