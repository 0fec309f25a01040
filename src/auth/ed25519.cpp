/*
 * Wraps nettle's Ed25519 with SHA-512. A key pair keeps the secret seed together with the public
 * key derived from it, and signing passes both to nettle. Verification first requires a 64-byte
 * signature whose second half S is below the group order, and only then calls nettle's check.
 */
#include "auth/ed25519.hpp"

#include <nettle/eddsa.h>

#include <cstring>

namespace vorn {
namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493, little endian.
constexpr std::uint8_t kOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares S with L as 32-byte little-endian numbers, starting from the most significant byte. The
// first differing byte decides the result, and S equal to L counts as not reduced.
bool scalar_is_reduced(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

}  // namespace

Ed25519KeyPair::Ed25519KeyPair(std::span<const std::uint8_t, 32> seed) {
  std::memcpy(seed_.data(), seed.data(), seed_.size());
  ed25519_sha512_public_key(public_.data(), seed_.data());
}

Ed25519KeyPair::~Ed25519KeyPair() { explicit_bzero(seed_.data(), seed_.size()); }

Ed25519Signature Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature out;
  ed25519_sha512_sign(public_.data(), seed_.data(), message.size(), message.data(), out.data());
  return out;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != ED25519_SIGNATURE_SIZE) return false;
  // S is the second 32 bytes. Requiring S < L leaves each signature with a single accepted
  // encoding.
  if (!scalar_is_reduced(signature.data() + 32)) return false;
  return ed25519_sha512_verify(key.data(), message.size(), message.data(), signature.data()) == 1;
}

}  // namespace vorn
