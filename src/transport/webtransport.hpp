// The WebTransport session on a QuicConnection: the extended CONNECT request,
// the task that watches the request stream, the refusal of server-opened
// bidirectional streams, the session's own streams and datagrams, and opening a
// whole session.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "transport/h3_frame.hpp"
#include "transport/h3_streams.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_error.hpp"
#include "transport/webtransport_request.hpp"

namespace vorn::h3 {

// The open request stream of a session.
struct SessionRequest {
  std::uint64_t session_id = 0;
  quic::SendStream send;
  quic::RecvStream recv;
};

// Opens a bidirectional stream, sends the CONNECT for `path` as one write and
// checks the first frame of the response. The stream stays open.
asio::awaitable<Result<SessionRequest, RequestError>> request_session(std::shared_ptr<quic::QuicConnection> conn,
                                                                      std::string path);

// Owns the request stream of an open session: data from the server there is
// dropped with an error log; when the stream ends the connection is closed
// with H3_NO_ERROR. Holding the send half keeps the session open.
void start_request_web_transport(const std::shared_ptr<quic::QuicConnection>& conn, SessionRequest request);
asio::awaitable<void> request_web_transport(std::shared_ptr<quic::QuicConnection> conn, quic::SendStream send,
                                            quic::RecvStream recv);

// The status to answer to a request the server sends on a bidirectional stream.
using RequestJudge = std::string_view (*)(const PseudoHeaders& pseudo, const HeaderMap& headers);
// Serves nothing: "421" to what is not a WebTransport CONNECT, else "501".
std::string_view refuse_request(const PseudoHeaders& pseudo, const HeaderMap& headers);

// What to do with a bidirectional stream the server opened, given its first
// frame (or why there is none); a request is answered as `judge` says. Writes
// the log entry that goes with it.
struct BidiStreamAnswer {
  enum class Kind {
    Release,  // drop both halves untouched
    Reset,    // reset the send half with `code`
    Stop,     // stop the receive half with `code`
    Reply,    // answer with `status`, then stop the receive half with H3_NO_ERROR
  };
  Kind kind = Kind::Release;
  std::uint64_t code = 0;
  std::string_view status;
  bool operator==(const BidiStreamAnswer&) const = default;
};
BidiStreamAnswer answer_server_bidi_stream(const ReadOutcome& first, std::uint64_t session_id,
                                           RequestJudge judge = refuse_request);

// Accepts every bidirectional stream the server opens and refuses it, one at a
// time, until the connection accepts no more.
void start_reject_all_bidi_streams(const std::shared_ptr<quic::QuicConnection>& conn, std::uint64_t session_id,
                                   RequestJudge judge = refuse_request);
asio::awaitable<void> reject_all_bidi_streams(std::shared_ptr<quic::QuicConnection> conn, std::uint64_t session_id,
                                              RequestJudge judge = refuse_request);

// A bidirectional stream of the session: WEBTRANSPORT_STREAM and the session
// ID are written as its first bytes.
asio::awaitable<Result<quic::BidiStream, quic::StreamError>> open_webtransport_bidi_stream(
    quic::QuicConnection& conn, std::uint64_t session_id);
// A unidirectional stream of the session: stream type 0x54 and the session ID first.
asio::awaitable<Result<quic::SendStream, quic::StreamError>> open_webtransport_uni_stream(
    quic::QuicConnection& conn, std::uint64_t session_id);

// A session's datagrams. Every QUIC datagram of a session begins with the
// session ID (the quarter stream ID of its request stream) as a QUIC
// variable-length integer; the session's payload follows.

// A datagram cut behind its prefix, whichever session that names.
struct DatagramParts {
  std::uint64_t session_id = 0;
  std::span<const std::uint8_t> prefix;
  std::span<const std::uint8_t> payload;
};
// nullopt when the datagram is empty or ends inside its prefix.
std::optional<DatagramParts> split_datagram(std::span<const std::uint8_t> datagram);

// Why a received datagram carries no payload for a session.
struct DatagramDrop {
  enum class Kind : std::uint8_t {
    Malformed,     // empty, or ends inside its prefix
    OtherSession,  // the prefix names another session
  };
  Kind kind = Kind::Malformed;
  std::uint64_t session_id = 0;  // OtherSession: the one named
  bool operator==(const DatagramDrop&) const = default;
};

// The datagram prefix of one session: a small value that the session's
// writer, reader and sockets each copy.
class SessionDatagrams {
 public:
  // `session_id` is a quarter stream ID, so always within the varint range.
  explicit SessionDatagrams(std::uint64_t session_id);

  std::uint64_t session_id() const { return session_id_; }
  // Size of the QUIC datagram that carries `payload_size` bytes of payload.
  std::size_t datagram_size(std::size_t payload_size) const { return prefix_size_ + payload_size; }
  // Appends the prefix to `out`; the caller writes the payload behind it.
  void start(std::vector<std::uint8_t>& out) const;
  // Sends `payload` behind the prefix as one QUIC datagram, both copied once
  // into the connection's queue.
  Status<quic::DatagramError> send(quic::QuicConnection& conn, std::span<const std::uint8_t> payload) const;
  // The payload of a received QUIC datagram: a view into it behind the prefix,
  // when the prefix reads and names this session (in any of its encodings).
  Result<std::span<const std::uint8_t>, DatagramDrop> payload(std::span<const std::uint8_t> datagram) const;

 private:
  std::uint64_t session_id_ = 0;
  std::array<std::uint8_t, 8> prefix_{};
  std::uint8_t prefix_size_ = 0;
};

// An open session. Dropping it closes the connection (code 0) unless
// release() was called; the session's background tasks end with the connection.
class WebTransportSession {
 public:
  WebTransportSession(std::shared_ptr<quic::QuicConnection> conn, std::uint64_t session_id)
      : conn_(std::move(conn)),
        session_id_(session_id),
        datagrams_(session_id),
        uni_streams_(std::make_unique<UniStreamAcceptor>(conn_)) {}
  WebTransportSession(WebTransportSession&&) noexcept = default;
  WebTransportSession& operator=(WebTransportSession&& other) noexcept;
  ~WebTransportSession();

  const std::shared_ptr<quic::QuicConnection>& connection() const { return conn_; }
  std::uint64_t session_id() const { return session_id_; }
  // The server's unidirectional streams; its consumer drives the acceptance of
  // all the server's unidirectional streams, control stream included. Stays
  // at one address while the session lives, moves included.
  UniStreamAcceptor& uni_streams() { return *uni_streams_; }
  // The session's datagram prefix, for those that send or read on its behalf.
  const SessionDatagrams& datagrams() const { return datagrams_; }
  // Sends `payload` as one datagram of the session, behind its prefix. Any
  // thread may call it while the session is held open.
  Status<quic::DatagramError> send_datagram(std::span<const std::uint8_t> payload) const {
    if (!conn_) return err(quic::DatagramError{quic::DatagramError::Kind::ConnectionLost, std::nullopt});
    return datagrams_.send(*conn_, payload);
  }

  // Closes the connection, which ends the session and its tasks.
  void close(std::uint64_t code, std::string_view reason) {
    if (conn_) conn_->close(code, reason);
  }
  // Hands the connection over without closing it.
  std::shared_ptr<quic::QuicConnection> release();

 private:
  std::shared_ptr<quic::QuicConnection> conn_;
  std::uint64_t session_id_ = 0;
  SessionDatagrams datagrams_;
  std::unique_ptr<UniStreamAcceptor> uni_streams_;
};

inline constexpr std::chrono::seconds kQuicConnectTimeout{10};

// Why a session did not open: the connection failed, or the server refused
// the request. Its text is the inner error's.
struct SessionError {
  std::variant<quic::ConnectError, RequestError> error;
  std::string message() const;
  bool operator==(const SessionError&) const = default;
};

// Connects (within kQuicConnectTimeout), starts the own control stream, sends
// the session request for `path` and starts refusing server-opened
// bidirectional streams, answering requests on them as `judge` says.
asio::awaitable<Result<WebTransportSession, SessionError>> open_webtransport_session(
    asio::any_io_executor ex, std::string host, std::uint16_t port, std::string path, quic::ConnectOptions options,
    RequestJudge judge = refuse_request);

// The same on an established connection (closed on failure).
asio::awaitable<Result<WebTransportSession, SessionError>> open_webtransport_session_on(
    std::shared_ptr<quic::QuicConnection> conn, std::string path, RequestJudge judge = refuse_request);

}  // namespace vorn::h3
