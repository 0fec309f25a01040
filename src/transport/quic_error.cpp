/*
 * Turns the QUIC layer's error values into readable messages and classifies transport codes. Codes
 * 0x0 to 0x10 get fixed names. The 0x100 to 0x1ff range is read as a TLS alert offset from 0x100
 * and named through GnuTLS, and any other code is printed in hex. Stream and datagram messages
 * embed the connection's message when one is attached. handshake_failure uses is_crypto_error to
 * decide whether a failed handshake is reported as a TLS problem or as a connection error.
 */
#include "transport/quic_error.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace vorn::quic {

namespace {

constexpr std::uint64_t kCryptoErrorFirst = 0x100;
constexpr std::uint64_t kCryptoErrorLast = 0x1ff;

// Appends ": reason" only when there is one, so an empty reason leaves e.g. "invalid token" with
// no dangling colon.
std::string with_reason(std::string head, const std::string& reason) {
  if (!reason.empty()) {
    head += ": ";
    head += reason;
  }
  return head;
}

}  // namespace

std::string transport_error_name(std::uint64_t code) {
  switch (code) {
    case 0x0: return "no error";
    case 0x1: return "internal error";
    case 0x2: return "connection refused";
    case 0x3: return "flow control error";
    case 0x4: return "stream limit error";
    case 0x5: return "stream state error";
    case 0x6: return "final size error";
    case 0x7: return "frame encoding error";
    case 0x8: return "transport parameter error";
    case 0x9: return "connection id limit error";
    case 0xa: return "protocol violation";
    case 0xb: return "invalid token";
    case 0xc: return "application error";
    case 0xd: return "crypto buffer exceeded";
    case 0xe: return "key update error";
    case 0xf: return "aead limit reached";
    case 0x10: return "no viable path";
    default: break;
  }
  if (code >= kCryptoErrorFirst && code <= kCryptoErrorLast) {
    // The alert number is the code minus 0x100, e.g. 0x12a gives alert 0x2a; a null name falls
    // back to the bare hex form below.
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - kCryptoErrorFirst));
    if (alert != nullptr) return fmt::format("crypto error {:#x} ({})", code, alert);
    return fmt::format("crypto error {:#x}", code);
  }
  return fmt::format("unknown error {:#x}", code);
}

bool ConnectionError::is_crypto_error() const {
  // Only the two kinds that carry a transport code count; a PeerApplicationClose with code 0x100
  // holds an application code and is not a crypto error.
  return (kind == Kind::PeerTransportClose || kind == Kind::LocalTransportError) && code >= kCryptoErrorFirst &&
         code <= kCryptoErrorLast;
}

std::string ConnectionError::message() const {
  switch (kind) {
    case Kind::TimedOut: return "timed out";
    case Kind::LocallyClosed: return "closed";
    case Kind::PeerApplicationClose:
      // Application codes are shown in decimal without a name, because transport_error_name only
      // knows transport codes.
      return reason.empty() ? fmt::format("closed by peer: code {}", code)
                            : fmt::format("closed by peer: {} (code {})", reason, code);
    case Kind::PeerTransportClose: return with_reason("aborted by peer: " + transport_error_name(code), reason);
    case Kind::LocalTransportError: return with_reason(transport_error_name(code), reason);
    case Kind::StatelessReset: return "reset by peer";
    case Kind::VersionMismatch: return "peer doesn't implement any supported version";
  }
  return "connection error";
}

std::string StreamError::message() const {
  switch (kind) {
    // A Reset without a code reads as error 0.
    case Kind::Reset: return fmt::format("stream reset by peer: error {}", code.value_or(0));
    case Kind::Stopped:
      return code ? fmt::format("sending stopped by peer: error {}", *code) : "sending stopped by peer";
    case Kind::ConnectionLost:
      return connection ? "connection lost: " + connection->message() : "connection lost";
    case Kind::ClosedStream: return "closed stream";
    case Kind::Cancelled: return "operation cancelled";
    // For TooLong the code holds the byte limit, not an error code.
    case Kind::TooLong: return fmt::format("stream data exceeds {} bytes", code.value_or(0));
  }
  return "stream error";
}

std::string DatagramError::message() const {
  switch (kind) {
    case Kind::UnsupportedByPeer: return "datagrams not supported by peer";
    case Kind::TooLarge: return "datagram too large";
    case Kind::ConnectionLost:
      return connection ? "connection lost: " + connection->message() : "connection lost";
  }
  return "datagram error";
}

ConnectError ConnectError::quic_connection(ConnectionError e) {
  // The text is fixed from the message here, so message() returns it for QuicConnection like the
  // other text-carrying kinds.
  ConnectError out{Kind::QuicConnection, e.message(), {}};
  out.connection = std::move(e);
  return out;
}

std::string ConnectError::message() const {
  switch (kind) {
    case Kind::Unreachable: return "network unreachable";
    case Kind::TlsHandshake: return fmt::format("failed to secure connection because {}", text);
    case Kind::QuicConnect:
    case Kind::QuicConnection:
    case Kind::QuicConfiguration:
    case Kind::QuicCipherSuite:
    case Kind::WebTransport:
    case Kind::InvalidServerName:
    case Kind::IO: return text;
  }
  return text;
}

ConnectError handshake_failure(ConnectionError e) {
  if (e.is_crypto_error()) {
    // The close's reason phrase wins; without one, the transport_error_name form of the crypto
    // code becomes the TLS reason.
    std::string reason = e.reason.empty() ? transport_error_name(e.code) : e.reason;
    return ConnectError::make(ConnectError::Kind::TlsHandshake, std::move(reason));
  }
  return ConnectError::quic_connection(std::move(e));
}

}  // namespace vorn::quic
