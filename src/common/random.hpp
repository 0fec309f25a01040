// The operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn {

// Fills `out` from the kernel's CSPRNG. A failure is unrecoverable and aborts
// with "unable to source randomness".
void fill_secure_random(std::span<std::uint8_t> out);

std::uint32_t random_u32();
std::uint64_t random_u64();

}  // namespace vorn
