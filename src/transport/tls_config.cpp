/*
 * Builds GnuTLS client sessions for QUIC connections. client_credentials loads trusted roots from
 * what trust_from_env reads out of SSL_CERT_FILE and SSL_CERT_DIR, or from the system store, and
 * keeps the last result in a process-wide cache behind a mutex. QuicTlsSession::create ties each
 * session to those shared credentials, a TLS 1.3-only priority string, one mandatory ALPN protocol
 * and, for host names, SNI. The session's GnuTLS pointer is the object's ngtcp2 conn ref, through
 * which get_conn and verify find the object. When verify rejects a certificate under the chosen
 * VerifyMode, it records a readable reason built by describe_verify_status.
 */
#include "transport/tls_config.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>

#include "common/log.hpp"

namespace vorn::tls {

namespace {

constexpr std::string_view kLog = "vorn::tls";

// TLS 1.3 only (QUIC), library defaults otherwise; QUIC forbids the compatibility mode.
constexpr const char* kQuicPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// True when `name` parses as a textual IPv4 or IPv6 address; buf only receives the parsed bytes,
// and 16 bytes is enough for either family. create sends no SNI for such names.
bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Secrets are never written anywhere (this also overrides GnuTLS' SSLKEYLOGFILE support).
int discard_keylog(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// An unset variable and one set to an empty string both yield an empty string, so
// TrustSource::system() treats both as absent.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

// allow_invalid_certificates wins over allow_invalid_hostnames: (true, false) and (true, true)
// both give AcceptAll, and only (false, false) gives Full.
VerifyMode verify_mode(bool allow_invalid_certificates, bool allow_invalid_hostnames) {
  if (allow_invalid_certificates) return VerifyMode::AcceptAll;
  if (allow_invalid_hostnames) return VerifyMode::IgnoreHostname;
  return VerifyMode::Full;
}

// The environment is read on every call, so each QuicTlsSession::create sees the variables as they
// are at that moment.
TrustSource trust_from_env() { return TrustSource{env_or_empty("SSL_CERT_FILE"), env_or_empty("SSL_CERT_DIR")}; }

// Zero means every check passed. Otherwise each set bit found in kReasons adds its text in table
// order, joined by commas: expired plus revoked gives "invalid peer certificate: certificate
// expired, certificate revoked". A nonzero status with none of its bits in the table still fails,
// with the generic text.
std::optional<std::string> describe_verify_status(unsigned status) {
  if (status == 0) return std::nullopt;
  struct Reason {
    unsigned bit;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {GNUTLS_CERT_SIGNER_NOT_FOUND, "unknown issuer"},
      {GNUTLS_CERT_SIGNER_NOT_CA, "issuer is not a certificate authority"},
      {GNUTLS_CERT_EXPIRED, "certificate expired"},
      {GNUTLS_CERT_NOT_ACTIVATED, "certificate not valid yet"},
      {GNUTLS_CERT_REVOKED, "certificate revoked"},
      {GNUTLS_CERT_UNEXPECTED_OWNER, "certificate not valid for the server name"},
      {GNUTLS_CERT_PURPOSE_MISMATCH, "certificate not valid for server authentication"},
      {GNUTLS_CERT_INSECURE_ALGORITHM, "insecure signature algorithm"},
      {GNUTLS_CERT_SIGNATURE_FAILURE, "bad signature"},
      {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "issuer constraints violated"},
      {GNUTLS_CERT_MISMATCH, "certificate mismatch"},
  };
  std::string out = "invalid peer certificate: ";
  bool any = false;
  for (const auto& r : kReasons) {
    if ((status & r.bit) == 0) continue;
    if (any) out += ", ";
    out += r.text;
    any = true;
  }
  if (!any) out += "certificate invalid";
  return out;
}

// Keeps a single cache slot: a call with the same source as the last successful build returns the
// same credentials object, while a different source builds new ones and replaces the slot.
// Replaced credentials live on while any session still holds its shared_ptr.
Result<std::shared_ptr<gnutls_certificate_credentials_st>, std::string> client_credentials(
    const TrustSource& source) {
  static std::mutex mutex;
  static TrustSource cached_source;
  static std::shared_ptr<gnutls_certificate_credentials_st> cached;

  // The lock covers the whole build, so concurrent first calls load the store once and never see
  // the two statics half-updated.
  std::lock_guard lock(mutex);
  if (cached && cached_source == source) return cached;

  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0)
    return err(std::string("unable to allocate certificate credentials: ") + gnutls_strerror(rv));
  // From here on every return path and the last release free the credentials through
  // gnutls_certificate_free_credentials.
  std::shared_ptr<gnutls_certificate_credentials_st> creds(raw, gnutls_certificate_free_credentials);

  int loaded = 0;
  // Adds the count a load call returned, or warns that `what` could not be loaded.
  auto count = [&loaded](int rv, const std::string& what) {
    // A load failure only warns; loading goes on, and whatever did load is still used.
    if (rv < 0) {
      VORN_WARN(kLog, "unable to load {}; {}", what, gnutls_strerror(rv));
    } else {
      // The GnuTLS load calls return the number of certificates they added, so loaded sums over
      // the file and the directory.
      loaded += rv;
    }
  };
  // When either variable is set, the system store is not consulted at all.
  if (source.system()) {
    count(gnutls_certificate_set_x509_system_trust(raw), "the system trust store");
  } else {
    if (!source.file.empty())
      count(gnutls_certificate_set_x509_trust_file(raw, source.file.c_str(), GNUTLS_X509_FMT_PEM),
            "trusted certificates from " + source.file);
    if (!source.dir.empty())
      count(gnutls_certificate_set_x509_trust_dir(raw, source.dir.c_str(), GNUTLS_X509_FMT_PEM),
            "trusted certificates from " + source.dir);
  }
  // No roots is not an error: the credentials are still returned and cached, and certificate
  // checks then fail unless the mode is AcceptAll.
  if (loaded == 0) VORN_WARN(kLog, "no trusted certificate authority loaded; certificate checks will fail");
  VORN_DEBUG(kLog, "loaded {} trusted certificates", loaded);

  // Only reached after a successful allocation; the early failure return leaves the previous slot
  // untouched.
  cached_source = source;
  cached = creds;
  return creds;
}

// ngtcp2's crypto layer calls this with the conn ref stored as the GnuTLS session pointer; the
// result is null until attach has been called.
ngtcp2_conn* QuicTlsSession::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicTlsSession*>(ref->user_data)->conn_;
}

// Runs during the handshake once the server's certificate has arrived. A nonzero return makes
// GnuTLS abort the handshake, and verify_failure_ then holds the reason for the caller.
int QuicTlsSession::verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<QuicTlsSession*>(ref->user_data);
  // AcceptAll skips even the chain check, so any certificate passes.
  if (self->mode_ == VerifyMode::AcceptAll) return 0;

  gnutls_typed_vdata_st data[2];
  unsigned count = 0;
  // The key-purpose entry is always present, so IgnoreHostname still demands a certificate issued
  // for TLS server use. The host-name entry is added only in Full, making count 1 or 2.
  data[count++] = {GNUTLS_DT_KEY_PURPOSE_OID,
                   reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  if (self->mode_ == VerifyMode::Full)
    data[count++] = {GNUTLS_DT_DNS_HOSTNAME,
                     reinterpret_cast<unsigned char*>(const_cast<char*>(self->server_name_.c_str())), 0};

  unsigned status = 0;
  // A negative rv means verification could not run at all; problems found by a run that completed
  // show up in status instead.
  if (int rv = gnutls_certificate_verify_peers(session, data, count, &status); rv < 0) {
    self->verify_failure_ = std::string("invalid peer certificate: ") + gnutls_strerror(rv);
    VORN_DEBUG(kLog, "{}", self->verify_failure_);
    return -1;
  }
  if (auto why = describe_verify_status(status)) {
    self->verify_failure_ = std::move(*why);
    VORN_DEBUG(kLog, "{}", self->verify_failure_);
    return -1;
  }
  return 0;
}

Result<std::unique_ptr<QuicTlsSession>, std::string> QuicTlsSession::create(std::string_view server_name,
                                                                            VerifyMode mode,
                                                                            std::string_view alpn) {
  // The object is heap-allocated and non-copyable, so the address stored in conn_ref_.user_data
  // stays valid for its whole life. On any error return the unique_ptr destroys it and the
  // destructor releases what was set up so far.
  std::unique_ptr<QuicTlsSession> s(new QuicTlsSession());
  s->mode_ = mode;
  s->server_name_ = std::string(server_name);
  s->conn_ref_.get_conn = &QuicTlsSession::get_conn;
  s->conn_ref_.user_data = s.get();

  // Credentials follow the environment at creation time and are shared with other sessions built
  // from the same source.
  auto creds = client_credentials(trust_from_env());
  if (!creds.ok()) return err(std::move(creds).error());
  // creds_ keeps the credentials alive for as long as this session refers to them through
  // gnutls_credentials_set.
  s->creds_ = std::move(*creds);

  // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to send one.
  if (int rv = gnutls_init(&s->session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0)
    return err(std::string("unable to create tls session: ") + gnutls_strerror(rv));
  // Must come after gnutls_init and before the handshake: it hands TLS secrets and handshake data
  // to ngtcp2's crypto callbacks.
  if (ngtcp2_crypto_gnutls_configure_client_session(s->session_) != 0)
    return err(std::string("unable to configure tls session for quic"));
  if (int rv = gnutls_priority_set_direct(s->session_, kQuicPriority, nullptr); rv < 0)
    return err(std::string("no suitable tls 1.3 cipher suite: ") + gnutls_strerror(rv));
  if (int rv = gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->creds_.get()); rv < 0)
    return err(std::string("unable to set tls credentials: ") + gnutls_strerror(rv));

  // Set only after every fallible step above, so verify and get_conn only ever see a fully
  // configured object; both recover it from this pointer.
  gnutls_session_set_ptr(s->session_, &s->conn_ref_);
  gnutls_session_set_verify_function(s->session_, &QuicTlsSession::verify);
  gnutls_session_set_keylog_function(s->session_, &discard_keylog);

  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  // The protocol is offered as mandatory, so the handshake fails unless the server selects it.
  if (int rv = gnutls_alpn_set_protocols(s->session_, &proto, 1, GNUTLS_ALPN_MANDATORY); rv < 0)
    return err(std::string("unable to set alpn: ") + gnutls_strerror(rv));
  // Empty names and IP literals send no SNI, yet in Full mode verify still checks the certificate
  // against server_name_ as given.
  if (!s->server_name_.empty() && !is_ip_literal(s->server_name_)) {
    if (int rv = gnutls_server_name_set(s->session_, GNUTLS_NAME_DNS, s->server_name_.data(),
                                        s->server_name_.size());
        rv < 0)
      return err(std::string("unable to set server name: ") + gnutls_strerror(rv));
  }
  return s;
}

// session_ starts null and stays null when create returns before gnutls_init succeeds, so only a
// created session is deinitialised.
QuicTlsSession::~QuicTlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

}  // namespace vorn::tls
