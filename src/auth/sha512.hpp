// SHA-512 digest (FIPS 180-4).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorn {

using Sha512Digest = std::array<std::uint8_t, 64>;

Sha512Digest sha512(std::span<const std::uint8_t> data);

}  // namespace vorn
