// The operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorn {

// Fills `out` from the kernel's CSPRNG. A failure is unrecoverable and aborts
// with "unable to source randomness".
void fill_secure_random(std::span<std::uint8_t> out);

std::uint32_t random_u32();
std::uint64_t random_u64();

// A new random version-4 UUID as 36 upper-case hexadecimal characters.
std::string random_uuid_v4();

// This process's client ID: the first UUID made, created once on first use.
const std::string& client_id();

// A random fraction in [0, 1].
float random_f32();

}  // namespace vorn
