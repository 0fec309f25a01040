// The errors of sealing and opening end-to-end encrypted payloads.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::crypto {

struct CryptoError {
  enum class Kind {
    InvalidFormat,
    UnexpectedEnd,
    ApiFailed,
    RandomFailed,
    AuthenticationFailed,
    Replayed,
    UnencryptedData,
    EncryptedData,
    MissingMasterKey,
    MissingPeerKey,
  };
  Kind kind;
  std::int32_t code = 0;  // ApiFailed only

  // A fixed text per kind; never carries payload or key bytes.
  std::string message() const;
  bool operator==(const CryptoError&) const = default;
};

}  // namespace vorn::crypto
