// Error values of the QUIC layer: why a connection ended, why a stream operation
// failed, why a datagram was refused, and why reaching a server failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::quic {

// Why a connection is (or is about to be) gone.
struct ConnectionError {
  enum class Kind {
    TimedOut,               // idle or handshake timer expired
    LocallyClosed,          // close() was called on this side
    PeerApplicationClose,   // CONNECTION_CLOSE (application) from the peer
    PeerTransportClose,     // CONNECTION_CLOSE (transport) from the peer
    LocalTransportError,    // this side aborted: protocol violation, TLS failure, internal error
    StatelessReset,         // the peer answered with a stateless reset
    VersionMismatch,        // no common QUIC version
  };

  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;  // QUIC error code where the kind has one
  std::string reason;      // reason phrase or local description

  static ConnectionError timed_out() { return {Kind::TimedOut, 0, {}}; }

  // A transport error code in the CRYPTO_ERROR range (TLS alert 0..255).
  bool is_crypto_error() const;
  std::string message() const;
  bool operator==(const ConnectionError&) const = default;
};

// Failure of a stream operation.
struct StreamError {
  enum class Kind {
    Reset,           // the peer reset the stream it sends on (RESET_STREAM), `code` set
    Stopped,         // the peer asked us to stop sending (STOP_SENDING), `code` set if known
    ConnectionLost,  // the connection ended, `connection` set
    ClosedStream,    // this side already finished, reset or stopped that direction
    Cancelled,       // the awaiting operation was cancelled
    TooLong,         // more data than a read's limit arrived, `code` holds the limit
  };

  Kind kind = Kind::ClosedStream;
  std::optional<std::uint64_t> code;
  std::optional<ConnectionError> connection;

  static StreamError lost(ConnectionError e) { return {Kind::ConnectionLost, std::nullopt, std::move(e)}; }
  std::string message() const;
  bool operator==(const StreamError&) const = default;
};

// Refusal of an outgoing datagram.
struct DatagramError {
  enum class Kind {
    UnsupportedByPeer,  // the peer did not announce max_datagram_frame_size
    TooLarge,           // larger than max_datagram_size()
    ConnectionLost,
  };
  Kind kind = Kind::TooLarge;
  std::optional<ConnectionError> connection;

  std::string message() const;
  bool operator==(const DatagramError&) const = default;
};

// Failure of reaching a server.
struct ConnectError {
  enum class Kind {
    Unreachable,
    QuicConnect,
    QuicConnection,
    QuicConfiguration,
    QuicCipherSuite,
    WebTransport,
    TlsHandshake,
    InvalidServerName,
    IO,
  };

  Kind kind = Kind::Unreachable;
  // Inner error text (QuicConnect, QuicConnection, QuicConfiguration, QuicCipherSuite,
  // WebTransport, InvalidServerName, IO) or TLS reason (TlsHandshake).
  std::string text;
  std::optional<ConnectionError> connection;  // QuicConnection

  static ConnectError make(Kind kind, std::string text = {}) { return {kind, std::move(text), {}}; }
  static ConnectError quic_connection(ConnectionError e);

  std::string message() const;
  bool operator==(const ConnectError&) const = default;
};

// Maps the reason a handshake did not complete: a CRYPTO_ERROR (TLS alert) becomes
// TlsHandshake carrying the reason text, everything else QuicConnection.
ConnectError handshake_failure(ConnectionError e);

// Human-readable name of a QUIC transport error code ("protocol violation", "crypto error 0x12a").
std::string transport_error_name(std::uint64_t code);

}  // namespace vorn::quic
