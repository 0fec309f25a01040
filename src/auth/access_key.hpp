// Access keys: the signing credential behind tokens. Text form: standard
// Base64 of 33 bytes = version 1, 31 random bytes, CRC-8/NRSC-5 of those 31.
// The Ed25519 seed is bytes 1..32.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "auth/ed25519.hpp"
#include "auth/token.hpp"
#include "common/result.hpp"

namespace vorn {

// The 12-character key ID: standard Base64 of 0x01 followed by the XOR of the
// eight 8-byte blocks of SHA-512(public key).
std::string key_id_for(const Ed25519PublicKey& public_key);

class AccessKey {
 public:
  // A fresh 44-character access key text from the system's secure random source.
  static std::string create();
  static Result<AccessKey, TokenError> parse(std::string_view text);

  const std::string& key_id() const { return key_id_; }
  Algorithm algorithm() const { return algorithm_; }
  const Ed25519KeyPair& key_pair() const { return key_pair_; }
  VerifyingKey verifying_key() const { return {algorithm_, key_pair_.public_key()}; }

  // Token::sign with this key and its key ID.
  std::string sign(std::span<const std::uint8_t> payload) const;

 private:
  AccessKey(std::string key_id, Ed25519KeyPair key_pair)
      : key_id_(std::move(key_id)), key_pair_(std::move(key_pair)) {}

  std::string key_id_;
  Algorithm algorithm_ = Algorithm::EdDSA;
  Ed25519KeyPair key_pair_;
};

}  // namespace vorn
