// Ed25519 signatures (RFC 8032, pure variant with SHA-512).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorn {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A key pair expanded from its 32-byte secret seed. The seed is wiped when the
// pair is destroyed.
class Ed25519KeyPair {
 public:
  explicit Ed25519KeyPair(std::span<const std::uint8_t, 32> seed);
  Ed25519KeyPair(const Ed25519KeyPair& other) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair& other) = default;
  ~Ed25519KeyPair();

  const Ed25519PublicKey& public_key() const { return public_; }
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  std::array<std::uint8_t, 32> seed_;
  Ed25519PublicKey public_;
};

// Checks a signature, including that its scalar half is reduced (S < L).
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace vorn
