/*
 * Turns a password into a master key with PBKDF2-HMAC-SHA256 over a fixed salt. It turns the
 * master key plus a per-peer salt into an AES-256-GCM key the same way. PeerKey seals and opens
 * payloads with that key and wipes the plaintext when a tag does not match. Both key types wipe
 * their bytes when destroyed, and fill_random fills buffers from getrandom.
 */
#include "crypto/keys.hpp"

#include <nettle/memops.h>
#include <nettle/pbkdf2.h>
#include <string.h>
#include <sys/random.h>

#include <cerrno>

namespace vorn::crypto {

std::string CryptoError::message() const {
  switch (kind) {
    case Kind::InvalidFormat: return "invalid format";
    case Kind::UnexpectedEnd: return "unexpected end of data";
    case Kind::ApiFailed: return "vorn api failed with " + std::to_string(code);
    case Kind::RandomFailed: return "failed to get randomized value";
    case Kind::AuthenticationFailed: return "data authentication failed";
    case Kind::Replayed: return "data has been replayed, or is outside of the replay window";
    case Kind::UnencryptedData: return "received unecrypted data in an encrypted room";
    case Kind::EncryptedData: return "received encrypted data in an unencrypted room";
    case Kind::MissingMasterKey: return "missing master key to decrypt data";
    case Kind::MissingPeerKey: return "missing peer key to decrypt data";
    case Kind::TooManyKeys: return "peer announced new keys too often";
  }
  return "invalid format";
}

MasterKeyPtr MasterKey::generate(std::span<const std::uint8_t> password) {
  std::shared_ptr<MasterKey> key(new MasterKey());
  // sizeof minus one leaves the final byte of the kMasterSalt array out of the salt.
  pbkdf2_hmac_sha256(password.size(), password.data(), kMasterIterations, sizeof(kMasterSalt) - 1,
                     reinterpret_cast<const std::uint8_t*>(kMasterSalt), key->bytes_.size(), key->bytes_.data());
  return key;
}

bool MasterKey::same_as(const MasterKey& other) const {
  // memeql_sec compares in time that does not depend on where the bytes differ, and it returns
  // nonzero when they are equal.
  return memeql_sec(bytes_.data(), other.bytes_.data(), bytes_.size()) != 0;
}

MasterKey::~MasterKey() { explicit_bzero(bytes_.data(), bytes_.size()); }

KeyBytes PeerKey::derive_bytes(const MasterKey& master, std::span<const std::uint8_t> salt) {
  KeyBytes aes{};
  pbkdf2_hmac_sha256(master.bytes().size(), master.bytes().data(), kPeerIterations, salt.size(), salt.data(),
                     aes.size(), aes.data());
  return aes;
}

std::unique_ptr<PeerKey> PeerKey::from_bytes(const KeyBytes& bytes) {
  std::unique_ptr<PeerKey> key(new PeerKey());
  gcm_aes256_set_key(&key->ctx_, bytes.data());
  return key;
}

std::unique_ptr<PeerKey> PeerKey::derive(const MasterKey& master, std::span<const std::uint8_t> salt) {
  KeyBytes aes = derive_bytes(master, salt);
  auto key = from_bytes(aes);
  // The raw key bytes are needed only to set up the cipher context, so they are wiped as soon as
  // it is built.
  explicit_bzero(aes.data(), aes.size());
  return key;
}

void PeerKey::seal(const Nonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                   std::span<std::uint8_t> cipher, Tag& tag) {
  // Each call resets the IV, so one context serves many messages; the associated data must be fed
  // before encrypting, and the tag is taken last.
  gcm_aes256_set_iv(&ctx_, nonce.size(), nonce.data());
  gcm_aes256_update(&ctx_, ad.size(), ad.data());
  // `cipher` must hold at least plain.size() bytes.
  gcm_aes256_encrypt(&ctx_, plain.size(), cipher.data(), plain.data());
  gcm_aes256_digest(&ctx_, tag.size(), tag.data());
}

bool PeerKey::open(const Nonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher,
                   std::span<const std::uint8_t> tag, std::span<std::uint8_t> plain) {
  gcm_aes256_set_iv(&ctx_, nonce.size(), nonce.data());
  gcm_aes256_update(&ctx_, ad.size(), ad.data());
  // The plaintext is written before the tag is checked; on a mismatch, including a tag of the
  // wrong length, it is wiped so no unauthenticated bytes remain.
  gcm_aes256_decrypt(&ctx_, cipher.size(), plain.data(), cipher.data());
  Tag computed{};
  gcm_aes256_digest(&ctx_, computed.size(), computed.data());
  if (tag.size() == computed.size() && memeql_sec(computed.data(), tag.data(), computed.size()) != 0) return true;
  // An empty span may have no storage at all.
  if (!plain.empty()) explicit_bzero(plain.data(), plain.size());
  return false;
}

PeerKey::~PeerKey() { explicit_bzero(&ctx_, sizeof(ctx_)); }

Status<CryptoError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from `done`; EINTR
    // retries, any other error gives RandomFailed, and an empty span makes no call.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(CryptoError{CryptoError::Kind::RandomFailed});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vorn::crypto
