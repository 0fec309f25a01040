// HTTP/3 stream handling on a QuicConnection: reading frames from a stream,
// the own control stream, accepting the peer's unidirectional streams (control,
// push, QPACK, WebTransport) and the grant of concurrent WebTransport streams.
//
// Background tasks hold their streams, and so the connection, until the
// connection closes: whoever owns a connection closes it when done with it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "transport/h3_frame.hpp"
#include "transport/h3_varint.hpp"
#include "transport/quic_connection.hpp"

namespace vorn::h3 {

inline constexpr std::string_view kLogTarget = "vorn::h3";

// Background tasks of this layer that have not ended yet (for leak checks).
std::size_t running_background_tasks();

namespace detail {
// Counted in running_background_tasks() while it lives.
class TaskScope {
 public:
  TaskScope();
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};
}  // namespace detail

// ---------------------------------------------------------------------------
// Reading frames

// Frames from a receive stream. Never asks the stream for a byte past the frame
// it is decoding, so into_stream() hands on the rest of the stream intact.
class FrameReader {
 public:
  explicit FrameReader(quic::RecvStream stream, std::size_t max_frame_size = kDefaultMaxFrameSize)
      : stream_(std::move(stream)), state_(max_frame_size) {}

  // The next frame; EndOfStream when the stream finishes or fails with nothing
  // buffered; Incomplete when it does so inside a frame; or the decoding error.
  // A QUIC read error counts as the end of the stream. Never NeedMore.
  asio::awaitable<ReadOutcome> read();

  // The stream, without the buffered bytes (none after a returned frame).
  quic::RecvStream into_stream() && { return std::move(stream_); }
  quic::RecvStream& stream() { return stream_; }

 private:
  quic::RecvStream stream_;
  FrameReaderState state_;
  bool ended_ = false;
};

// Reads exactly one variable-length integer; nullopt when the stream ends or
// fails first.
asio::awaitable<std::optional<std::uint64_t>> read_var_int(quic::RecvStream& stream);

// ---------------------------------------------------------------------------
// Connection-level outcomes

// A reason to close the whole connection.
struct ConnectionClose {
  std::uint64_t code = 0;
  std::string_view reason;
  bool operator==(const ConnectionClose&) const = default;
};

// Judges what is read from the peer's control stream: the first frame must be
// SETTINGS enabling datagrams, after that only reserved frames may follow.
// Writes the log entries that go with each verdict.
class ControlStreamCheck {
 public:
  // nullopt: keep reading.
  std::optional<ConnectionClose> on_read(const ReadOutcome& outcome);
  const std::optional<Settings>& peer_settings() const { return settings_; }

 private:
  std::optional<Settings> settings_;
};

// Opens the own control stream and sends the stream type and SETTINGS as one
// write, then holds the stream until the connection closes. Runs as a
// background task on the connection's executor.
void start_settings_stream(const std::shared_ptr<quic::QuicConnection>& conn);
asio::awaitable<void> run_settings_stream(std::shared_ptr<quic::QuicConnection> conn);

// Checks the peer's control stream for the life of the connection; closes the
// connection on any violation.
asio::awaitable<void> handle_control_stream(std::shared_ptr<quic::QuicConnection> conn, quic::RecvStream stream);

// Holds a QPACK stream open without reading it; data on it stops the stream
// with H3_INTERNAL_ERROR.
asio::awaitable<void> keep_open(quic::RecvStream stream);

// ---------------------------------------------------------------------------
// Concurrent WebTransport unidirectional streams

// The grant rule: 20 at first; 10 more whenever at most 10 are left free, up
// to kMaxLimit; 20 fewer whenever 30 or more are free.
class UniStreamGrant {
 public:
  static constexpr std::uint32_t kInitialLimit = 20;
  static constexpr std::uint32_t kMaxLimit = quic::QuicConnection::kMaxRemoteUniStreams;

  // A stream was taken / released; the new limit when it changed.
  std::optional<std::uint32_t> on_open();
  std::optional<std::uint32_t> on_release();

  std::uint32_t open() const { return open_; }
  std::uint32_t limit() const { return limit_; }

 private:
  std::uint32_t open_ = 0;
  std::uint32_t limit_ = kInitialLimit;
};

// The grant of one connection, shared by its acceptor and every UniStream.
// Counting may happen on any thread; the limit is applied on the connection's
// executor.
class OpenUniStreamTracker : public std::enable_shared_from_this<OpenUniStreamTracker> {
 public:
  explicit OpenUniStreamTracker(const std::shared_ptr<quic::QuicConnection>& conn);

  void opened();
  void released();
  UniStreamGrant grant() const;
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  void apply();

  mutable std::mutex mutex_;
  UniStreamGrant grant_;
  std::weak_ptr<quic::QuicConnection> conn_;
  asio::any_io_executor ex_;
};

// A unidirectional stream of the peer, counted as open in the tracker while it
// lives. The acceptor counts a stream from its acceptance; the stream is
// positioned after its stream type and session ID once the acceptor hands it out.
class UniStream {
 public:
  UniStream(quic::RecvStream stream, std::shared_ptr<OpenUniStreamTracker> tracker);
  UniStream(UniStream&&) noexcept = default;
  UniStream& operator=(UniStream&& other) noexcept;
  UniStream(const UniStream&) = delete;
  UniStream& operator=(const UniStream&) = delete;
  ~UniStream();

  std::int64_t id() const { return stream_.id(); }

  // Up to `max` bytes; nullopt at the end of the stream. Read errors are I/O errors.
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, IoError>> read_chunk(std::size_t max = 65536);
  Status<IoError> stop(std::uint64_t code);

  // For the acceptor, while it reads the header: the QUIC stream itself, and
  // the stream handed on uncounted.
  quic::RecvStream& raw() { return stream_; }
  quic::RecvStream into_stream() &&;

 private:
  void release();
  quic::RecvStream stream_;
  std::shared_ptr<OpenUniStreamTracker> tracker_;
};

// A WebTransport unidirectional stream of the peer: the session it names and
// the stream positioned after its header. What its bytes mean is up to the caller.
struct AcceptedUniStream {
  std::uint64_t session_id = 0;
  UniStream stream;
};

// Accepts the peer's unidirectional streams from its construction until the
// connection accepts no more, and reads their headers side by side, so that a
// stream whose header is slow to come holds up no other. Starts the
// control-stream check and keeps QPACK streams open; stops push and unknown
// streams; queues the WebTransport ones for next(). A stream counts in the
// tracker from its acceptance. On the connection's executor.
class UniStreamAcceptor {
 public:
  explicit UniStreamAcceptor(std::shared_ptr<quic::QuicConnection> conn);
  // Streams queued or still being read are dropped.
  ~UniStreamAcceptor();
  UniStreamAcceptor(const UniStreamAcceptor&) = delete;
  UniStreamAcceptor& operator=(const UniStreamAcceptor&) = delete;

  // The next WebTransport stream, in the order their headers completed;
  // nullopt once the connection accepts no more streams and none is left, or
  // when the wait is cancelled. Cancel-safe: a cancelled wait takes no stream.
  asio::awaitable<std::optional<AcceptedUniStream>> next();
  // The next queued stream without waiting.
  std::optional<AcceptedUniStream> try_next();
  // No stream is queued, and none will be.
  bool ended() const;

  // Wakes whoever waits on an acceptor: next(), and anyone who uses the
  // acceptor's wake-ups for sources of its own. May outlive the acceptor.
  class Signal {
   public:
    explicit Signal(const asio::any_io_executor& ex);
    // Wakes every current waiter; they look again.
    void notify();
    asio::awaitable<void> wait();

   private:
    asio::steady_timer timer_;
  };
  // Notified whenever a stream is queued and when accepting ends.
  const std::shared_ptr<Signal>& signal() const;

  const std::shared_ptr<OpenUniStreamTracker>& tracker() const { return tracker_; }
  const std::shared_ptr<quic::QuicConnection>& connection() const { return conn_; }

  struct State;

 private:
  std::shared_ptr<quic::QuicConnection> conn_;
  std::shared_ptr<OpenUniStreamTracker> tracker_;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::h3
