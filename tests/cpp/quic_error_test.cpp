/*
 * Checks that handshake_failure sorts a ConnectionError into either a TLS handshake failure or a
 * QUIC connection failure, and what message each gets. It also checks that verify_mode turns two
 * option flags into a VerifyMode, and that describe_verify_status turns GnuTLS verification bits
 * into text. Each check is either table-driven or a direct comparison, with no shared state
 * between tests.
 */
#include <gtest/gtest.h>

#include "transport/quic_error.hpp"
#include "transport/tls_config.hpp"

namespace {

using vorn::quic::ConnectError;
using vorn::quic::ConnectionError;
using Kind = ConnectionError::Kind;

// Per the table, transport errors with codes from 0x100 through 0x1ff become TlsHandshake, whether
// closed locally or by the peer. Codes just outside, like 0xff and 0x200, stay QuicConnection, and
// so do application closes, timeouts and stateless resets, even with an in-range code such as
// 0x12a.
TEST(QuicErrorMapping, HandshakeFailures) {
  struct Case {
    Kind kind;
    std::uint64_t code;
    const char* reason;
    ConnectError::Kind out;
    const char* text;
  };
  constexpr auto Tls = ConnectError::Kind::TlsHandshake;
  constexpr auto Conn = ConnectError::Kind::QuicConnection;
  const Case cases[] = {
      {Kind::LocalTransportError, 0x12a, "invalid peer certificate: certificate expired", Tls,
       "failed to secure connection because invalid peer certificate: certificate expired"},
      {Kind::PeerTransportClose, 0x178, "no common alpn", Tls, "failed to secure connection because no common alpn"},
      {Kind::PeerTransportClose, 0x100, "x", Tls, "failed to secure connection because x"},
      {Kind::PeerTransportClose, 0x1ff, "y", Tls, "failed to secure connection because y"},
      // an empty reason still names the alert
      {Kind::PeerTransportClose, 0x12a, "", Tls,
       "failed to secure connection because crypto error 0x12a (Certificate is bad)"},
      // outside the CRYPTO_ERROR range, or not a transport error at all
      {Kind::PeerTransportClose, 0xff, "z", Conn, "aborted by peer: unknown error 0xff: z"},
      {Kind::PeerTransportClose, 0x200, "", Conn, "aborted by peer: unknown error 0x200"},
      {Kind::PeerTransportClose, 0xa, "bad frame", Conn, "aborted by peer: protocol violation: bad frame"},
      {Kind::PeerApplicationClose, 0x12a, "app", Conn, "closed by peer: app (code 298)"},
      {Kind::TimedOut, 0, "", Conn, "timed out"},
      {Kind::StatelessReset, 0, "", Conn, "reset by peer"},
  };
  for (const auto& c : cases) {
    const ConnectionError in{c.kind, c.code, c.reason};
    ConnectError e = vorn::quic::handshake_failure(in);
    // Streaming the expected text onto a failure shows which case broke, since this loop has no
    // SCOPED_TRACE.
    EXPECT_EQ(e.kind, c.out) << c.text;
    EXPECT_EQ(e.message(), c.text);
    // Only connection-level results are required to carry the original error unchanged; a TLS
    // result's connection field is not examined.
    if (e.kind == Conn) {
      ASSERT_TRUE(e.connection.has_value());
      EXPECT_EQ(*e.connection, in);
    }
  }
}

TEST(TlsVerifier, ModeFromOptions) {
  using vorn::tls::VerifyMode;
  EXPECT_EQ(vorn::tls::verify_mode(false, false), VerifyMode::Full);
  EXPECT_EQ(vorn::tls::verify_mode(false, true), VerifyMode::IgnoreHostname);
  // with the certificate check off, the host name option does not matter
  EXPECT_EQ(vorn::tls::verify_mode(true, false), VerifyMode::AcceptAll);
  EXPECT_EQ(vorn::tls::verify_mode(true, true), VerifyMode::AcceptAll);
}

TEST(TlsVerifier, StatusDescriptions) {
  EXPECT_EQ(vorn::tls::describe_verify_status(0), std::nullopt);
  EXPECT_EQ(vorn::tls::describe_verify_status(GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED),
            "invalid peer certificate: certificate expired");
  // Several reason bits are joined with a comma in the order shown, after the shared prefix.
  EXPECT_EQ(vorn::tls::describe_verify_status(GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND |
                                              GNUTLS_CERT_UNEXPECTED_OWNER),
            "invalid peer certificate: unknown issuer, certificate not valid for the server name");
  // a failure without a known reason bit still fails
  EXPECT_EQ(vorn::tls::describe_verify_status(GNUTLS_CERT_INVALID), "invalid peer certificate: certificate invalid");
}

}  // namespace
