/*
 * Opens a WebTransport session over HTTP/3 on a QUIC connection and serves its streams and
 * datagrams. open_webtransport_session connects under a deadline, and open_webtransport_session_on
 * then starts the settings stream and sends the extended CONNECT on a new bidirectional stream.
 * Once the response checks out, it spawns two detached tasks on the connection's executor. One
 * watches the session stream and closes the connection when that stream ends; the other answers
 * each bidirectional stream the peer opens. The session id, derived from the request stream's id,
 * prefixes each stream header and datagram the session sends, and datagrams carrying another id
 * come back as a drop.
 */
#include "transport/webtransport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>

#include "common/log.hpp"
#include "transport/deadline.hpp"
#include "transport/h3_types.hpp"
#include "transport/h3_varint.hpp"
#include "transport/quic_connect.hpp"

namespace vorn::h3 {

using detail::TaskScope;

// The session id comes from the new stream's id, so it is known before the server replies. On
// success the send half and the reader, turned back into a stream, become the session stream
// handed to request_web_transport.
asio::awaitable<Result<SessionRequest, RequestError>> request_session(std::shared_ptr<quic::QuicConnection> conn,
                                                                      std::string path) {
  auto opened = co_await conn->open_bidi();
  if (!opened.ok()) co_return err(RequestError::connection(opened.error().message()));
  quic::BidiStream stream = std::move(opened).value();
  const std::uint64_t session_id = session_id_from_stream_id(static_cast<std::uint64_t>(stream.send.id()));

  std::vector<std::uint8_t> request;
  // Any encoding failure is reported as varint_bounds_exceeded.
  if (!encode_connect_request(std::move(path), request).ok()) co_return err(RequestError::varint_bounds_exceeded());
  if (auto w = co_await stream.send.write(request); !w.ok()) co_return err(RequestError::send(w.error().message()));

  FrameReader reader(std::move(stream.recv));
  ReadOutcome first = co_await reader.read();
  if (auto checked = check_response(first); !checked.ok()) co_return err(std::move(checked).error());
  co_return SessionRequest{session_id, std::move(stream.send), std::move(reader).into_stream()};
}

// The task runs detached on the connection's executor, and its shared_ptr copy keeps conn alive
// while it runs.
void start_request_web_transport(const std::shared_ptr<quic::QuicConnection>& conn, SessionRequest request) {
  asio::co_spawn(conn->executor(), request_web_transport(conn, std::move(request.send), std::move(request.recv)),
                 asio::detached);
}

// The session stream should carry nothing after the response. Each extra chunk is logged and
// discarded, and reading continues until the peer finishes the stream or a read fails. After that
// the whole connection is closed with NoError.
asio::awaitable<void> request_web_transport(std::shared_ptr<quic::QuicConnection> conn,
                                            [[maybe_unused]] quic::SendStream send,
                                            quic::RecvStream recv) {
  TaskScope scope;
  for (;;) {
    auto chunk = co_await recv.read_chunk(65536);
    if (!chunk.ok() || !chunk->has_value()) break;
    VORN_ERROR(kLogTarget, "received additional data on web transport session stream");
  }
  conn->close(code(H3ErrorCode::NoError), "webtransport session was closed");
  // `send` is held open until here.
}

// A WebTransport CONNECT on a peer-opened stream gets 501 and any other request gets 421; headers
// are not looked at.
std::string_view refuse_request(const PseudoHeaders& pseudo, const HeaderMap&) {
  return is_webtransport_connect(pseudo) ? "501" : "421";
}

// Decides from the first frame of a peer-opened bidirectional stream. A WebTransport stream header
// for this session gives Release, and one for another session gives Reset with RequestRejected. A
// HEADERS frame gives Reply with the status judge picks. A missing or other frame gives Stop with
// RequestIncomplete.
BidiStreamAnswer answer_server_bidi_stream(const ReadOutcome& first, std::uint64_t session_id, RequestJudge judge) {
  using Kind = BidiStreamAnswer::Kind;
  const Frame* frame = std::get_if<Frame>(&first);
  if (frame == nullptr) {
    VORN_ERROR(kLogTarget, "failed reading a full frame in h3 request stream");
    return {Kind::Stop, code(H3ErrorCode::RequestIncomplete), {}};
  }
  if (const auto* wt = frame->get_if<WebTransportStreamFrame>()) {
    if (wt->session_id != session_id) {
      VORN_ERROR(kLogTarget, "webtransport request for invalid session id");
      return {Kind::Reset, code(H3ErrorCode::RequestRejected), {}};
    }
    return {Kind::Release, 0, {}};
  }
  if (const auto* headers = frame->get_if<HeadersFrame>()) {
    return {Kind::Reply, code(H3ErrorCode::NoError), judge(headers->section->pseudo, headers->section->headers)};
  }
  VORN_ERROR(kLogTarget, "did not receive an initial headers frame on new request");
  return {Kind::Stop, code(H3ErrorCode::RequestIncomplete), {}};
}

void start_reject_all_bidi_streams(const std::shared_ptr<quic::QuicConnection>& conn, std::uint64_t session_id,
                                   RequestJudge judge) {
  asio::co_spawn(conn->executor(), reject_all_bidi_streams(conn, session_id, judge), asio::detached);
}

// Streams are handled one after another: the next accept waits until this stream's first frame has
// been read and answered. The loop ends once accept_bidi fails.
asio::awaitable<void> reject_all_bidi_streams(std::shared_ptr<quic::QuicConnection> conn, std::uint64_t session_id,
                                              RequestJudge judge) {
  TaskScope scope;
  for (;;) {
    auto accepted = co_await conn->accept_bidi();
    if (!accepted.ok()) co_return;
    quic::SendStream send = std::move(accepted->send);
    FrameReader reader(std::move(accepted->recv));
    const ReadOutcome first = co_await reader.read();
    const BidiStreamAnswer answer = answer_server_bidi_stream(first, session_id, judge);
    // The reader is turned back into the stream after the first frame so that Stop and Reply can
    // stop it.
    quic::RecvStream recv = std::move(reader).into_stream();
    switch (answer.kind) {
      // Nothing is done; both halves leave scope at the end of this iteration.
      case BidiStreamAnswer::Kind::Release:
        break;
      case BidiStreamAnswer::Kind::Reset:
        (void)send.reset(answer.code);
        break;
      case BidiStreamAnswer::Kind::Stop:
        (void)recv.stop(answer.code);
        break;
      case BidiStreamAnswer::Kind::Reply: {
        std::vector<std::uint8_t> reply;
        bool sent = encode_status_reply(answer.status, reply).ok();
        // Reading is stopped only after the reply has been written. A failed encode or write
        // closes the whole connection and ends the loop.
        if (sent) sent = (co_await send.write(reply)).ok();
        if (!sent) {
          conn->close(code(H3ErrorCode::RequestIncomplete), "failed sending reply");
          co_return;
        }
        (void)recv.stop(answer.code);
        break;
      }
    }
  }
}

// The WebTransport bidi header carrying session_id is written before the stream is handed out, so
// the peer can tie the stream to the session. An encoding failure is reported as a ClosedStream
// error.
asio::awaitable<Result<quic::BidiStream, quic::StreamError>> open_webtransport_bidi_stream(
    quic::QuicConnection& conn, std::uint64_t session_id) {
  auto opened = co_await conn.open_bidi();
  if (!opened.ok()) co_return err(quic::StreamError::lost(std::move(opened).error()));
  std::vector<std::uint8_t> header;
  if (!encode_webtransport_bidi_header(session_id, header).ok())
    co_return err(quic::StreamError{quic::StreamError::Kind::ClosedStream, std::nullopt, std::nullopt});
  if (auto w = co_await opened->send.write(header); !w.ok()) co_return err(std::move(w).error());
  co_return std::move(opened).value();
}

// Works like the bidi opener, for a unidirectional stream that only has a send side.
asio::awaitable<Result<quic::SendStream, quic::StreamError>> open_webtransport_uni_stream(
    quic::QuicConnection& conn, std::uint64_t session_id) {
  auto opened = co_await conn.open_uni();
  if (!opened.ok()) co_return err(quic::StreamError::lost(std::move(opened).error()));
  std::vector<std::uint8_t> header;
  if (!encode_webtransport_uni_header(session_id, header).ok())
    co_return err(quic::StreamError{quic::StreamError::Kind::ClosedStream, std::nullopt, std::nullopt});
  if (auto w = co_await opened->write(header); !w.ok()) co_return err(std::move(w).error());
  co_return std::move(opened).value();
}

// Reads the session-id varint at the front; if it cannot be decoded the result is nullopt. size is
// how many bytes the varint took, so an id encoded in 2 bytes splits off datagram[0, 2) and leaves
// the rest as payload.
std::optional<DatagramParts> split_datagram(std::span<const std::uint8_t> datagram) {
  auto prefix = decode_varint(datagram);
  if (!prefix) return std::nullopt;
  const auto [session_id, size] = *prefix;
  return DatagramParts{session_id, datagram.first(size), datagram.subspan(size)};
}

// The id prefix is encoded once here, so start and send copy bytes instead of encoding per
// datagram.
SessionDatagrams::SessionDatagrams(std::uint64_t session_id) : session_id_(session_id) {
  std::vector<std::uint8_t> prefix;
  (void)encode_varint(session_id, prefix);
  prefix_size_ = static_cast<std::uint8_t>(prefix.size());
  std::copy(prefix.begin(), prefix.end(), prefix_.begin());
}

void SessionDatagrams::start(std::vector<std::uint8_t>& out) const {
  out.insert(out.end(), prefix_.begin(), prefix_.begin() + prefix_size_);
}

// Prefix and payload go to the connection as two spans, so the payload is not copied into a
// combined buffer here.
Status<quic::DatagramError> SessionDatagrams::send(quic::QuicConnection& conn,
                                                   std::span<const std::uint8_t> payload) const {
  return conn.send_datagram(std::span<const std::uint8_t>(prefix_.data(), prefix_size_), payload);
}

// Malformed carries id 0 because no id could be read; OtherSession carries the id actually found.
// The returned span points into datagram.
Result<std::span<const std::uint8_t>, DatagramDrop> SessionDatagrams::payload(
    std::span<const std::uint8_t> datagram) const {
  auto parts = split_datagram(datagram);
  if (!parts) return err(DatagramDrop{DatagramDrop::Kind::Malformed, 0});
  if (parts->session_id != session_id_) return err(DatagramDrop{DatagramDrop::Kind::OtherSession, parts->session_id});
  return parts->payload;
}

// Closes the connection this session held, with code 0, before taking over other's. Moving the
// shared_ptr leaves other.conn_ null, so other's destructor closes nothing.
WebTransportSession& WebTransportSession::operator=(WebTransportSession&& other) noexcept {
  if (this != &other) {
    if (conn_) conn_->close(0, "");
    conn_ = std::move(other.conn_);
    session_id_ = other.session_id_;
    datagrams_ = other.datagrams_;
    uni_streams_ = std::move(other.uni_streams_);
  }
  return *this;
}

// A session still holding its connection closes it; release is the way to keep the connection open
// past the session.
WebTransportSession::~WebTransportSession() {
  if (conn_) conn_->close(0, "");
}

// Hands over the connection without closing it; afterwards the session holds null.
std::shared_ptr<quic::QuicConnection> WebTransportSession::release() { return std::exchange(conn_, nullptr); }

std::string SessionError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

// The settings stream starts before the CONNECT is sent. A failed request closes the connection
// here, because no session object will own it. On success both background tasks start before the
// session is returned.
asio::awaitable<Result<WebTransportSession, SessionError>> open_webtransport_session_on(
    std::shared_ptr<quic::QuicConnection> conn, std::string path, RequestJudge judge) {
  start_settings_stream(conn);
  auto request = co_await request_session(conn, std::move(path));
  if (!request.ok()) {
    conn->close(0, "");
    co_return err(SessionError{std::move(request).error()});
  }
  const std::uint64_t session_id = request->session_id;
  start_request_web_transport(conn, std::move(request).value());
  start_reject_all_bidi_streams(conn, session_id, judge);
  co_return WebTransportSession(std::move(conn), session_id);
}

asio::awaitable<Result<WebTransportSession, SessionError>> open_webtransport_session(
    asio::any_io_executor ex, std::string host, std::uint16_t port, std::string path, quic::ConnectOptions options,
    RequestJudge judge) {
  // An empty result from with_deadline means kQuicConnectTimeout ran out first, and it is reported
  // as a timed-out connection error. Otherwise the inner Result carries the connect outcome.
  auto connected = co_await transport::with_deadline(quic::quic_connect(ex, std::move(host), port, options),
                                                     kQuicConnectTimeout);
  if (!connected) co_return err(SessionError{quic::ConnectError::quic_connection(quic::ConnectionError::timed_out())});
  if (!connected->ok()) co_return err(SessionError{std::move(*connected).error()});
  co_return co_await open_webtransport_session_on(std::move(**connected), std::move(path), judge);
}

}  // namespace vorn::h3
