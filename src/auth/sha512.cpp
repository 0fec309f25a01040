/*
 * Computes a one-shot SHA-512 of a byte span with nettle's init, update and digest calls.
 */
#include "auth/sha512.hpp"

#include <nettle/sha2.h>

namespace vorn {

Sha512Digest sha512(std::span<const std::uint8_t> data) {
  sha512_ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, data.size(), data.data());
  Sha512Digest out;
  sha512_digest(&ctx, out.size(), out.data());
  return out;
}

}  // namespace vorn
