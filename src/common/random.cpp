/*
 * Draws bytes from the kernel with getrandom and builds numbers, UUID text and a process-wide id
 * from them. fill_secure_random loops until the span is full, retrying interrupted calls and
 * aborting on any other failure, so callers never see a short or failed fill.
 */
#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vorn {

void fill_secure_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("unable to source randomness\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint32_t random_u32() {
  std::uint8_t b[4];
  fill_secure_random(b);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

std::uint64_t random_u64() { return std::uint64_t(random_u32()) << 32 | random_u32(); }

std::string random_uuid_v4() {
  std::uint8_t b[16];
  fill_secure_random(b);
  // Sets the version nibble to 4 and the top variant bits to 10, as the UUID layout requires.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, in uppercase hex.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

const std::string& client_id() {
  // Generated on the first call and then the same for the life of the process; the static's
  // initialisation is thread-safe.
  static const std::string id = random_uuid_v4();
  return id;
}

// Scales a 32-bit draw by 2^-32, e.g. 0x80000000 gives 0.5.
float random_f32() { return static_cast<float>(random_u32()) * 0x1p-32f; }

}  // namespace vorn
