// CRC-8/NRSC-5: polynomial 0x31, initial value 0xFF, no reflection, no final XOR.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorn {

namespace detail {
constexpr std::array<std::uint8_t, 256> crc8_nrsc5_table() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x31 : crc << 1);
    table[i] = crc;
  }
  return table;
}
inline constexpr auto kCrc8Nrsc5Table = crc8_nrsc5_table();
}  // namespace detail

constexpr std::uint8_t crc8_nrsc5(std::span<const std::uint8_t> data) {
  std::uint8_t crc = 0xFF;
  for (std::uint8_t b : data) crc = detail::kCrc8Nrsc5Table[crc ^ b];
  return crc;
}

}  // namespace vorn
