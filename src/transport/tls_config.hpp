// TLS client configuration on GnuTLS: certificate verification modes, the trust
// store, and client sessions prepared for QUIC.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::tls {

enum class VerifyMode {
  Full,            // chain, validity, purpose and host name
  IgnoreHostname,  // as Full, except that a certificate issued for another name passes
  AcceptAll,       // no check at all
};

VerifyMode verify_mode(bool allow_invalid_certificates, bool allow_invalid_hostnames);

// Where trusted roots come from: SSL_CERT_FILE / SSL_CERT_DIR when either is set
// (only those), otherwise the system store.
struct TrustSource {
  std::string file;
  std::string dir;
  bool system() const { return file.empty() && dir.empty(); }
  bool operator==(const TrustSource&) const = default;
};
TrustSource trust_from_env();

// Whether a verification with the given GnuTLS status bits fails, and why
// (e.g. "invalid peer certificate: certificate expired"). nullopt means success.
std::optional<std::string> describe_verify_status(unsigned status);

// Shared certificate credentials holding the trust store for `source`. Built once
// per distinct source and reused; a store that loads no certificate is logged.
Result<std::shared_ptr<gnutls_certificate_credentials_st>, std::string> client_credentials(
    const TrustSource& source);

// One TLS client session wired into an ngtcp2 client connection.
class QuicTlsSession {
 public:
  // `server_name` is sent as SNI (unless it is an IP literal) and checked in Full mode.
  static Result<std::unique_ptr<QuicTlsSession>, std::string> create(std::string_view server_name, VerifyMode mode,
                                                                     std::string_view alpn);
  ~QuicTlsSession();
  QuicTlsSession(const QuicTlsSession&) = delete;
  QuicTlsSession& operator=(const QuicTlsSession&) = delete;

  gnutls_session_t native() const { return session_; }
  // Binds the ngtcp2 connection that the crypto callbacks operate on.
  void attach(ngtcp2_conn* conn) { conn_ = conn; }
  // Why our verifier rejected the server's certificate; empty if it did not.
  const std::string& verify_failure() const { return verify_failure_; }

 private:
  QuicTlsSession() = default;
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify(gnutls_session_t session);

  gnutls_session_t session_ = nullptr;
  std::shared_ptr<gnutls_certificate_credentials_st> creds_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  VerifyMode mode_ = VerifyMode::Full;
  std::string server_name_;
  std::string verify_failure_;
};

}  // namespace vorn::tls
