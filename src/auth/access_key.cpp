/*
 * Turns access key text into a signing key and back. create frames 31 secure random bytes between
 * a version byte and a CRC-8 of them, then Base64-encodes the 33 bytes. parse undoes that, rejects
 * any text whose size, version or CRC does not match, and builds the Ed25519 key pair from the 32
 * bytes after the version. The key ID is derived from that pair's public key, so the same text
 * always yields the same ID. Every byte buffer that held secret material is wiped before return.
 */
#include "auth/access_key.hpp"

#include <array>
#include <cstring>

#include "auth/crc8.hpp"
#include "auth/sha512.hpp"
#include "common/base64.hpp"
#include "common/random.hpp"

namespace vorn {
namespace {

constexpr std::size_t kKeyBytes = 33;
constexpr std::uint8_t kKeyVersion = 1;
constexpr std::uint8_t kKeyIdVersion = 1;

// Clears secret bytes in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace

std::string key_id_for(const Ed25519PublicKey& public_key) {
  const Sha512Digest digest = sha512(public_key);
  std::array<std::uint8_t, 9> id{};
  id[0] = kKeyIdVersion;
  // Folds the 64-byte digest into 8 bytes: digest byte i is XORed into id[1 + i % 8], so bytes 0,
  // 8, …, 56 all land in id[1]. Nine bytes encode to 12 Base64 characters with no padding.
  for (std::size_t i = 0; i < digest.size(); ++i) id[1 + i % 8] ^= digest[i];
  return base64::encode_standard(id);
}

std::string AccessKey::create() {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  bytes[0] = kKeyVersion;
  fill_secure_random(std::span(bytes).subspan(1, 31));
  bytes[32] = crc8_nrsc5(std::span(bytes).subspan(1, 31));
  std::string text = base64::encode_standard(bytes);
  // Only the byte buffer is wiped; the returned text still carries the secret and the caller owns
  // it.
  wipe(bytes);
  return text;
}

Result<AccessKey, TokenError> AccessKey::parse(std::string_view text) {
  auto decoded = base64::decode_standard(text);
  if (!decoded) return err(TokenError{TokenError::Kind::Base64, decoded.error()});
  std::vector<std::uint8_t>& bytes = *decoded;
  const bool valid = bytes.size() == kKeyBytes && bytes[0] == kKeyVersion &&
                     bytes[32] == crc8_nrsc5(std::span(bytes).subspan(1, 31));
  if (!valid) {
    // The decoded bytes are wiped on the failure path too, because a text that fails the check can
    // still hold secret bytes.
    wipe(bytes);
    return err(TokenError{TokenError::Kind::Format});
  }
  // The seed is bytes 1..32, which is the 31 random bytes followed by the CRC byte.
  Ed25519KeyPair key_pair(std::span<const std::uint8_t, 32>(bytes.data() + 1, 32));
  wipe(bytes);
  std::string key_id = key_id_for(key_pair.public_key());
  return AccessKey(std::move(key_id), std::move(key_pair));
}

std::string AccessKey::sign(std::span<const std::uint8_t> payload) const {
  return Token::sign(key_id_, key_pair_, payload);
}

}  // namespace vorn
