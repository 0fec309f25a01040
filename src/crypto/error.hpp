// The errors of sealing and opening end-to-end encrypted payloads.
#pragma once

#include <cstddef>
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
    // A peer's new salts came faster than its announcement budget allows.
    TooManyKeys,
  };
  static constexpr std::size_t kKinds = 11;
  Kind kind;
  std::int32_t code = 0;  // ApiFailed only

  // A fixed text per kind; never carries payload or key bytes.
  std::string message() const;
  bool operator==(const CryptoError&) const = default;
};

}  // namespace vorn::crypto
