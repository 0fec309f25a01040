/*
 * Translates an ngtcp2 error, plus what the connection knows about it, into a FailureOutcome. The
 * outcome holds the ConnectionError the application sees and, where this side still has to send
 * one, the CONNECTION_CLOSE with its reason. Draining, timeout, version and drop cases produce no
 * close. Crypto and other library errors build one from the TLS alert or the library error code.
 */
#include "transport/quic_failure.hpp"

#include <gnutls/gnutls.h>

namespace vorn::quic {

FailureOutcome map_failure(const LibraryFailure& f) {
  using Kind = ConnectionError::Kind;
  FailureOutcome out;
  switch (f.liberr) {
    case NGTCP2_ERR_DRAINING: {
      // Stateless reset is checked first; in that case there is no peer CONNECTION_CLOSE to read.
      if (f.stateless_reset) {
        out.error = ConnectionError{Kind::StatelessReset, 0, {}};
        return out;
      }
      if (f.peer_close == nullptr) {
        out.error = ConnectionError{Kind::PeerTransportClose, 0, {}};
        return out;
      }
      const ngtcp2_ccerr& cc = *f.peer_close;
      // The peer's reason is raw bytes with an explicit length, not a terminated string.
      std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      out.error = ConnectionError{
          cc.type == NGTCP2_CCERR_TYPE_APPLICATION ? Kind::PeerApplicationClose : Kind::PeerTransportClose,
          cc.error_code, std::move(reason)};
      return out;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      out.error = ConnectionError::timed_out();
      return out;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      out.error = ConnectionError{Kind::VersionMismatch, 0, {}};
      return out;
    case NGTCP2_ERR_DROP_CONN:
      out.error = ConnectionError{Kind::LocalTransportError, NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(f.liberr)};
      return out;
    // Already closing: both error and close stay empty, so the caller sees no error and sends no
    // further close.
    case NGTCP2_ERR_CLOSING:
      return out;
    case NGTCP2_ERR_CRYPTO: {
      std::string reason = f.verify_failure;
      // Reason precedence: our certificate check's message, then the TLS stack's error text, then
      // the library's text.
      if (reason.empty()) reason = f.tls_error != 0 ? gnutls_strerror(f.tls_error) : ngtcp2_strerror(f.liberr);
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      // The close code is derived from the TLS alert, which puts the ConnectionError below into
      // the crypto range that is_crypto_error checks.
      ngtcp2_ccerr_set_tls_alert(&ccerr, f.tls_alert, nullptr, 0);
      out.close = ccerr;
      out.close_reason = reason;
      out.error = ConnectionError{Kind::LocalTransportError, ccerr.error_code, std::move(reason)};
      return out;
    }
    default: {
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_liberr(&ccerr, f.liberr, nullptr, 0);
      out.close = ccerr;
      out.error = ConnectionError{Kind::LocalTransportError, ccerr.error_code, ngtcp2_strerror(f.liberr)};
      return out;
    }
  }
}

}  // namespace vorn::quic
