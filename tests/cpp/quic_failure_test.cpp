// How library errors end a connection.
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>

#include <cstring>

#include "transport/quic_failure.hpp"

namespace {

using namespace vorn::quic;
using Kind = ConnectionError::Kind;

// The reason is pointed at, not copied, so the caller's string must outlive the result; reasonlen
// leaves out the terminating null.
ngtcp2_ccerr peer_close(std::uint8_t type, std::uint64_t code, const char* reason) {
  ngtcp2_ccerr cc;
  // Defaulting first gives every field not set below the library's default value.
  ngtcp2_ccerr_default(&cc);
  cc.type = static_cast<ngtcp2_ccerr_type>(type);
  cc.error_code = code;
  cc.reason = reinterpret_cast<std::uint8_t*>(const_cast<char*>(reason));
  cc.reasonlen = std::strlen(reason);
  return cc;
}

// The defaults describe a bare library error: no stateless reset, no peer close, no alert, no
// verify text and no TLS error code.
LibraryFailure lib(int liberr, bool stateless_reset = false, const ngtcp2_ccerr* close = nullptr,
                   std::uint8_t alert = 0, std::string verify_failure = {}, int tls_error = 0) {
  LibraryFailure f;
  f.liberr = liberr;
  f.stateless_reset = stateless_reset;
  // Only the pointer is stored, so the ngtcp2_ccerr must stay alive while f is used.
  f.peer_close = close;
  f.tls_alert = alert;
  f.verify_failure = std::move(verify_failure);
  f.tls_error = tls_error;
  return f;
}

// All three peer-close cases share NGTCP2_ERR_DRAINING, and the stateless reset flag wins even
// with a transport close present. Cases with an empty close_code expect us to send no
// CONNECTION_CLOSE: draining, timeouts, version failures, dropped and already closing.
TEST(QuicFailureTest, MapsLibraryErrors) {
  const ngtcp2_ccerr app = peer_close(NGTCP2_CCERR_TYPE_APPLICATION, 42, "going away");
  const ngtcp2_ccerr transport = peer_close(NGTCP2_CCERR_TYPE_TRANSPORT, 0xa, "bad frame");
  struct Case {
    const char* name;
    LibraryFailure in;
    std::optional<ConnectionError> error;
    std::optional<std::uint64_t> close_code;  // CONNECTION_CLOSE sent by us
    std::string close_reason = {};
  };
  // The alert 42 is ORed into the CRYPTO_ERROR base, and both the reported error and our own close
  // carry this code.
  const std::uint64_t bad_certificate = NGTCP2_CRYPTO_ERROR | 42;
  const std::string expired = "invalid peer certificate: certificate expired";
  // For crypto errors the reason comes from the verify text if any, else from gnutls_strerror of
  // the TLS error, else from ngtcp2_strerror of the library error.
  const std::string no_suites = gnutls_strerror(GNUTLS_E_NO_CIPHER_SUITES);
  auto local = [](std::uint64_t code, std::string reason) {
    return ConnectionError{Kind::LocalTransportError, code, std::move(reason)};
  };
  const Case cases[] = {
      {"peer application close", lib(NGTCP2_ERR_DRAINING, false, &app),
       ConnectionError{Kind::PeerApplicationClose, 42, "going away"}, {}},
      {"peer transport close", lib(NGTCP2_ERR_DRAINING, false, &transport),
       ConnectionError{Kind::PeerTransportClose, 0xa, "bad frame"}, {}},
      {"stateless reset", lib(NGTCP2_ERR_DRAINING, true, &transport), ConnectionError{Kind::StatelessReset, 0, ""}, {}},
      {"idle timeout", lib(NGTCP2_ERR_IDLE_CLOSE), ConnectionError::timed_out(), {}},
      {"handshake timeout", lib(NGTCP2_ERR_HANDSHAKE_TIMEOUT), ConnectionError::timed_out(), {}},
      {"version negotiation", lib(NGTCP2_ERR_RECV_VERSION_NEGOTIATION), ConnectionError{Kind::VersionMismatch, 0, ""},
       {}},
      {"no common version", lib(NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE),
       ConnectionError{Kind::VersionMismatch, 0, ""}, {}},
      {"dropped", lib(NGTCP2_ERR_DROP_CONN), local(NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(NGTCP2_ERR_DROP_CONN)), {}},
      {"already closing", lib(NGTCP2_ERR_CLOSING), std::nullopt, {}},
      {"certificate rejected", lib(NGTCP2_ERR_CRYPTO, false, nullptr, 42, expired, GNUTLS_E_CERTIFICATE_ERROR),
       local(bad_certificate, expired), bad_certificate, expired},
      {"TLS failure", lib(NGTCP2_ERR_CRYPTO, false, nullptr, 40, "", GNUTLS_E_NO_CIPHER_SUITES),
       local(NGTCP2_CRYPTO_ERROR | 40, no_suites), NGTCP2_CRYPTO_ERROR | 40, no_suites},
      {"crypto error without detail", lib(NGTCP2_ERR_CRYPTO, false, nullptr, 80),
       local(NGTCP2_CRYPTO_ERROR | 80, ngtcp2_strerror(NGTCP2_ERR_CRYPTO)), NGTCP2_CRYPTO_ERROR | 80,
       ngtcp2_strerror(NGTCP2_ERR_CRYPTO)},
      {"protocol violation", lib(NGTCP2_ERR_PROTO),
       local(NGTCP2_PROTOCOL_VIOLATION, ngtcp2_strerror(NGTCP2_ERR_PROTO)), NGTCP2_PROTOCOL_VIOLATION},
      {"internal", lib(NGTCP2_ERR_NOMEM), local(NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(NGTCP2_ERR_NOMEM)),
       NGTCP2_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureOutcome out = map_failure(c.in);
    EXPECT_EQ(out.error, c.error);
    // Stopping on a mismatch means *c.close_code below is only read when the case expects a close.
    ASSERT_EQ(out.close.has_value(), c.close_code.has_value());
    if (out.close) {
      // Every close we send in these cases is of transport type, even for crypto failures.
      EXPECT_EQ(out.close->type, NGTCP2_CCERR_TYPE_TRANSPORT);
      EXPECT_EQ(out.close->error_code, *c.close_code);
      EXPECT_EQ(out.close_reason, c.close_reason);
    }
  }
}

}  // namespace
