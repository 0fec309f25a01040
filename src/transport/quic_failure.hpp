// How a QUIC library error ends a connection: the ConnectionError the application
// sees and the CONNECTION_CLOSE this side sends, if any.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>
#include <string>

#include "transport/quic_error.hpp"

namespace vorn::quic {

// What the connection knows when the library reports `liberr`.
struct LibraryFailure {
  int liberr = 0;
  bool stateless_reset = false;             // the peer answered with a stateless reset
  const ngtcp2_ccerr* peer_close = nullptr;  // the peer's CONNECTION_CLOSE (while draining)
  std::uint8_t tls_alert = 0;               // the TLS stack's alert (crypto failures)
  std::string verify_failure;               // why our certificate check rejected the peer, if it did
  int tls_error = 0;                        // the TLS stack's error code (crypto failures)
};

struct FailureOutcome {
  std::optional<ConnectionError> error;  // nullopt: the connection is already closing
  std::optional<ngtcp2_ccerr> close;     // CONNECTION_CLOSE to send; its reason is close_reason
  std::string close_reason;
};

FailureOutcome map_failure(const LibraryFailure& f);

}  // namespace vorn::quic
