#include "wire/position.hpp"

#include <cmath>
#include <limits>

namespace vorn {

Fixed Fixed::from_f64(double v) {
  if (std::isnan(v)) return Fixed{0};
  double t = v * kScale;  // exact: scaling by a power of two
  double lo = std::floor(t);
  double frac = t - lo;
  double r;
  if (frac > 0.5) {
    r = lo + 1;
  } else if (frac < 0.5) {
    r = lo;
  } else {
    r = std::fmod(lo, 2.0) == 0.0 ? lo : lo + 1;
  }
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (r <= kMin) return Fixed{std::numeric_limits<std::int32_t>::min()};
  if (r >= kMax) return Fixed{std::numeric_limits<std::int32_t>::max()};
  return Fixed{static_cast<std::int32_t>(r)};
}

namespace {

constexpr std::uint64_t kI64Max = std::uint64_t(std::numeric_limits<std::int64_t>::max());

// The square of a difference of two 32-bit values fits in 64 unsigned bits but
// not always in 63: saturate it like the sum.
std::uint64_t saturating_square(std::int32_t a, std::int32_t b) {
  std::int64_t d = std::int64_t(a) - std::int64_t(b);
  std::uint64_t m = d < 0 ? std::uint64_t(-d) : std::uint64_t(d);
  std::uint64_t sq = m * m;  // m < 2^32, so no wrap
  return sq > kI64Max ? kI64Max : sq;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kI64Max - b ? kI64Max : a + b;
}

}  // namespace

Fixed Position::squared_distance_to(const Position& other) const {
  std::uint64_t sum = saturating_square(x.bits, other.x.bits);
  sum = saturating_add(sum, saturating_square(y.bits, other.y.bits));
  sum = saturating_add(sum, saturating_square(z.bits, other.z.bits));
  sum >>= Fixed::kFractionBits;
  constexpr std::uint64_t kI32Max = std::uint64_t(std::numeric_limits<std::int32_t>::max());
  return Fixed{static_cast<std::int32_t>(sum > kI32Max ? kI32Max : sum)};
}

}  // namespace vorn
