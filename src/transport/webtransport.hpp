// The WebTransport session on a QuicConnection: the extended CONNECT request,
// the task that watches the request stream, the refusal of server-opened
// bidirectional streams, the session's own streams, and opening a whole session.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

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

// An open session. Dropping it closes the connection (code 0) unless
// release() was called; the session's background tasks end with the connection.
class WebTransportSession {
 public:
  WebTransportSession(std::shared_ptr<quic::QuicConnection> conn, std::uint64_t session_id)
      : conn_(std::move(conn)), session_id_(session_id), uni_streams_(std::make_unique<UniStreamAcceptor>(conn_)) {}
  WebTransportSession(WebTransportSession&&) noexcept = default;
  WebTransportSession& operator=(WebTransportSession&& other) noexcept;
  ~WebTransportSession();

  const std::shared_ptr<quic::QuicConnection>& connection() const { return conn_; }
  std::uint64_t session_id() const { return session_id_; }
  // The server's unidirectional streams; its consumer drives the acceptance of
  // all the server's unidirectional streams, control stream included. Stays
  // at one address while the session lives, moves included.
  UniStreamAcceptor& uni_streams() { return *uni_streams_; }

  // Closes the connection, which ends the session and its tasks.
  void close(std::uint64_t code, std::string_view reason) {
    if (conn_) conn_->close(code, reason);
  }
  // Hands the connection over without closing it.
  std::shared_ptr<quic::QuicConnection> release();

 private:
  std::shared_ptr<quic::QuicConnection> conn_;
  std::uint64_t session_id_ = 0;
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
