// Key derivation: password -> master key (slow, once per password), master key
// and a salt -> an AES-256-GCM key ready for sealing and opening.
#pragma once

#include <nettle/gcm.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "crypto/error.hpp"

namespace vorn::crypto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// PBKDF2-HMAC-SHA-256 parameters of the two derivation steps.
inline constexpr char kMasterSalt[] = "qwex_plumb_tarn_visage";
inline constexpr unsigned kMasterIterations = 600000;
inline constexpr unsigned kPeerIterations = 600;

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Tag = std::array<std::uint8_t, kTagSize>;
using KeyBytes = std::array<std::uint8_t, kKeySize>;

// The 32 bytes derived from a password; immutable and shared by reference,
// wiped when the last reference goes away.
class MasterKey {
 public:
  // PBKDF2 over the password bytes exactly as given (any length, empty included).
  static std::shared_ptr<const MasterKey> generate(std::span<const std::uint8_t> password);

  const std::array<std::uint8_t, kKeySize>& bytes() const { return bytes_; }
  // Constant-time comparison of the key bytes.
  bool same_as(const MasterKey& other) const;

  ~MasterKey();
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;

 private:
  MasterKey() = default;
  std::array<std::uint8_t, kKeySize> bytes_{};
};

using MasterKeyPtr = std::shared_ptr<const MasterKey>;

// An AES-256-GCM key with its key schedule and GHASH key prepared once, so
// that a seal or an open does no derivation. Wiped on destruction.
class PeerKey {
 public:
  // PBKDF2 with the master key as password and `salt` (any length) as salt.
  static std::unique_ptr<PeerKey> derive(const MasterKey& master, std::span<const std::uint8_t> salt);
  // The same derivation, as the raw key bytes (the caller wipes them).
  static KeyBytes derive_bytes(const MasterKey& master, std::span<const std::uint8_t> salt);
  // A key prepared from raw bytes: no derivation.
  static std::unique_ptr<PeerKey> from_bytes(const KeyBytes& bytes);

  // Encrypts `plain` into `cipher` (same length) and writes the tag.
  void seal(const Nonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
            std::span<std::uint8_t> cipher, Tag& tag);
  // Decrypts `cipher` into `plain` (same length); false when the tag does not
  // match, and then `plain` is zeroed.
  bool open(const Nonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher,
            std::span<const std::uint8_t> tag, std::span<std::uint8_t> plain);

  ~PeerKey();
  PeerKey(const PeerKey&) = delete;
  PeerKey& operator=(const PeerKey&) = delete;

 private:
  PeerKey() = default;
  gcm_aes256_ctx ctx_{};
};

// Fills `out` from the operating system's secure random source; RandomFailed
// when that source fails.
Status<CryptoError> fill_random(std::span<std::uint8_t> out);

}  // namespace vorn::crypto
