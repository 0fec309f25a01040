// Channels, channel masks and positions in 1/16 fixed point.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace vorn {

struct InvalidChannelError {
  std::string message() const { return "invalid channel"; }
  bool operator==(const InvalidChannelError&) const = default;
};

// A channel index, 0 to 63.
class Channel {
 public:
  static constexpr std::uint8_t kMax = 63;

  constexpr Channel() = default;
  static Result<Channel, InvalidChannelError> make(std::uint8_t value) {
    if (value > kMax) return err(InvalidChannelError{});
    return Channel(value);
  }

  constexpr std::uint8_t value() const { return value_; }
  auto operator<=>(const Channel&) const = default;

 private:
  constexpr explicit Channel(std::uint8_t v) : value_(v) {}
  std::uint8_t value_ = 0;
};

// A set of channels: bit n stands for channel n.
struct ChannelMask {
  std::uint64_t bits = 0;

  static constexpr ChannelMask none() { return {0}; }
  static constexpr ChannelMask all() { return {~std::uint64_t(0)}; }
  static constexpr ChannelMask of(Channel c) { return {std::uint64_t(1) << c.value()}; }

  constexpr bool contains(Channel c) const { return (bits >> c.value()) & 1; }
  constexpr void insert(Channel c) { bits |= of(c).bits; }
  constexpr void remove(Channel c) { bits &= ~of(c).bits; }
  constexpr bool empty() const { return bits == 0; }

  friend constexpr ChannelMask operator|(ChannelMask a, ChannelMask b) { return {a.bits | b.bits}; }
  friend constexpr ChannelMask operator&(ChannelMask a, ChannelMask b) { return {a.bits & b.bits}; }
  bool operator==(const ChannelMask&) const = default;
};

// Signed 32-bit fixed point with 4 fractional bits.
struct Fixed {
  static constexpr int kFractionBits = 4;
  static constexpr double kScale = 16.0;

  std::int32_t bits = 0;

  static constexpr Fixed from_bits(std::int32_t b) { return Fixed{b}; }
  // Nearest multiple of 1/16, ties to even; NaN gives 0 and values outside the
  // range saturate.
  static Fixed from_f64(double v);
  constexpr double to_f64() const { return bits / kScale; }

  auto operator<=>(const Fixed&) const = default;
};

struct Position {
  Fixed x;
  Fixed y;
  Fixed z;
  Channel channel;

  static Position make(Channel channel, double x, double y, double z) {
    return Position{Fixed::from_f64(x), Fixed::from_f64(y), Fixed::from_f64(z), channel};
  }
  static constexpr Position origin(Channel channel) { return Position{{}, {}, {}, channel}; }

  // Squared distance in the same fixed-point type: the sum of the squared raw
  // differences (each step saturating at INT64_MAX), shifted right by the
  // fraction bits and clamped to INT32_MAX. The channel is not compared.
  Fixed squared_distance_to(const Position& other) const;

  bool operator==(const Position&) const = default;
};

}  // namespace vorn
