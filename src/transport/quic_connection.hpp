// One client QUIC connection (ngtcp2 + GnuTLS) driven by a single-threaded
// asio::io_context: UDP socket, expiry timer, write scheduler, streams and
// datagrams. Every member is used from the connection's executor only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "transport/connect_options.hpp"
#include "transport/quic_error.hpp"

namespace vorn::tls {
class QuicTlsSession;
}

namespace vorn::quic {

// A snapshot of a connection's counters.
struct ConnectionStats {
  std::uint64_t udp_tx_datagrams = 0;  // UDP datagrams sent by our socket
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_rx_datagrams = 0;  // UDP datagrams received by our socket
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t lost_packets = 0;      // QUIC packets declared lost by loss detection
  std::uint64_t lost_datagrams = 0;    // DATAGRAM frames declared lost
  std::uint64_t congestion_events = 0;
  std::uint64_t cwnd = 0;              // bytes
  std::uint64_t ssthresh = 0;          // bytes, UINT64_MAX before the first congestion event
  std::uint64_t bytes_in_flight = 0;
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};

  // lost_packets / udp_tx_datagrams × 100; 0 when nothing was sent.
  double udp_tx_loss() const;
  double rtt_ms() const { return static_cast<double>(smoothed_rtt.count()) / 1e6; }
};

class QuicConnection;
namespace detail {
struct StreamState;
struct TxChunk;
enum class StreamSide { Recv, Send };

// The connection and stream a handle refers to; moving from a handle empties it.
// Reassigning or destroying a handle gives its side of the stream back.
template <StreamSide Side>
class StreamHandle {
 public:
  StreamHandle() = default;
  StreamHandle(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamState> st);
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&& other) noexcept;
  ~StreamHandle();

  explicit operator bool() const { return st_ != nullptr; }
  std::int64_t id() const;

 protected:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamState> st_;

 private:
  void release();
};
}  // namespace detail

// Receiving half of a stream. Dropping it before the end of the stream stops the
// peer's sending with code 0.
class RecvStream : public detail::StreamHandle<detail::StreamSide::Recv> {
 public:
  using StreamHandle::StreamHandle;

  // Copies up to buf.size() (> 0) bytes; 0 means the peer finished the stream.
  asio::awaitable<Result<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buf);
  // Takes up to `max` buffered bytes as one chunk; nullopt at the end of the stream.
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, StreamError>> read_chunk(
      std::size_t max = 65536);
  // Reads until the end of the stream; more than `limit` bytes is an error
  // (the stream is then stopped with code 0 and ClosedStream returned).
  asio::awaitable<Result<std::vector<std::uint8_t>, StreamError>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending (STOP_SENDING) and discards what is buffered.
  Status<StreamError> stop(std::uint64_t code);

 private:
  // Waits until min(unread, want) > 0 bytes can be taken (returns that count) or
  // the stream has ended (returns 0).
  asio::awaitable<Result<std::size_t, StreamError>> readable(std::size_t want);
};

// Sending half of a stream. Dropping it finishes the stream gracefully unless it
// was already finished or reset.
class SendStream : public detail::StreamHandle<detail::StreamSide::Send> {
 public:
  using StreamHandle::StreamHandle;

  // Queues all of `data`; waits while the connection's send buffer is full.
  asio::awaitable<Status<StreamError>> write(std::span<const std::uint8_t> data);
  // Ends the stream after the queued data (FIN).
  Status<StreamError> finish();
  // Abandons the stream (RESET_STREAM) with `code`.
  Status<StreamError> reset(std::uint64_t code);
  // Waits until the peer asks us to stop sending; returns its code (if known).
  asio::awaitable<Result<std::optional<std::uint64_t>, StreamError>> stopped();
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  // Transport settings in effect.
  static constexpr std::uint64_t kMaxRemoteBidiStreams = 100;
  static constexpr std::uint64_t kInitialRemoteUniStreams = 20;
  static constexpr std::uint64_t kStreamReceiveWindow = 1'250'000;
  static constexpr std::uint64_t kConnectionReceiveWindow = (std::uint64_t{1} << 62) - 1;
  static constexpr std::uint64_t kSendWindow = 10'000'000;
  static constexpr std::size_t kDatagramReceiveBuffer = 1'250'000;
  static constexpr std::size_t kDatagramSendBuffer = 1'048'576;
  static constexpr std::uint64_t kMaxDatagramFrameSize = 65535;
  static constexpr std::uint64_t kMaxUdpPayloadSize = 1472;
  static constexpr std::size_t kMaxTxUdpPayloadSize = 1452;
  static constexpr std::chrono::milliseconds kIdleTimeout{30'000};

  // Opens a UDP socket for `remote`'s family and starts the handshake; TLS uses
  // `server_name` for SNI and the certificate check.
  static Result<std::shared_ptr<QuicConnection>, ConnectError> start(const asio::any_io_executor& ex,
                                                                      const asio::ip::udp::endpoint& remote,
                                                                      std::string_view server_name,
                                                                      const ConnectOptions& options);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Completes once the handshake has finished, or with the reason it failed.
  asio::awaitable<Status<ConnectionError>> handshake();
  bool established() const { return handshake_done_ && !error_; }

  // Opening waits for stream credit from the peer.
  asio::awaitable<Result<BidiStream, ConnectionError>> open_bidi();
  asio::awaitable<Result<SendStream, ConnectionError>> open_uni();
  // Streams opened by the peer, in the order they arrived.
  asio::awaitable<Result<RecvStream, ConnectionError>> accept_uni();
  asio::awaitable<Result<BidiStream, ConnectionError>> accept_bidi();

  // Queues a datagram; when the send buffer is full the oldest queued ones are dropped.
  Status<DatagramError> send_datagram(std::span<const std::uint8_t> data);
  asio::awaitable<Result<std::vector<std::uint8_t>, ConnectionError>> read_datagram();
  // Largest payload send_datagram accepts now; nullopt if the peer takes none (or
  // before the handshake).
  std::optional<std::size_t> max_datagram_size() const;

  // Number of unidirectional streams the peer may have open at once. Raising it
  // grants credit at once; lowering takes effect as the peer's streams are released.
  void set_max_concurrent_uni_streams(std::uint64_t n);
  std::uint64_t max_concurrent_uni_streams() const { return uni_limit_; }

  // Application close with `code` and `reason`. Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  // Resolves when the connection has ended, with the reason.
  asio::awaitable<ConnectionError> closed();
  const std::optional<ConnectionError>& close_reason() const { return error_; }

  ConnectionStats stats() const;
  const asio::ip::udp::endpoint& remote_endpoint() const { return remote_; }
  asio::ip::udp::endpoint local_endpoint() const;
  const std::string& server_name() const { return server_name_; }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  friend class RecvStream;
  friend class SendStream;
  template <detail::StreamSide>
  friend class detail::StreamHandle;
  struct Callbacks;
  class Signal;

  QuicConnection(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& remote,
                 std::string_view server_name);
  Status<ConnectError> init(const ConnectOptions& options);

  // I/O
  void start_read();
  void on_readable();
  void on_writable();
  void after_io();
  void schedule_flush();
  void flush();
  bool send_packet(const std::uint8_t* data, std::size_t len);
  void update_timer();
  void on_expiry();
  void observe_congestion();

  // Termination
  void fail(int liberr);
  void terminate(ConnectionError e);
  void send_close(const ngtcp2_ccerr& ccerr);
  void send_application_close(std::uint64_t code, std::string_view reason);
  void finish_closing();

  // Streams
  std::shared_ptr<detail::StreamState> make_stream(std::int64_t id, bool local);
  void mark_send_ready(detail::StreamState& st);
  void try_retire(detail::StreamState& st);
  void reconcile_stream_credit();
  // A new local stream once the peer grants credit, or the next one the peer opened;
  // handles for the sides this end uses.
  asio::awaitable<Result<BidiStream, ConnectionError>> open_stream(bool bidi);
  asio::awaitable<Result<BidiStream, ConnectionError>> accept_stream(bool bidi);
  BidiStream take_handles(std::shared_ptr<detail::StreamState> st);
  void on_handle_dropped(detail::StreamState& st, detail::StreamSide side);
  void consume(detail::StreamState& st, std::size_t n);
  void discard_rx(detail::StreamState& st);
  // Bytes of `st` below `offset` leave the connection's send window.
  void release_window(detail::StreamState& st, std::uint64_t offset);
  void release_acked(detail::StreamState& st);
  // The peer no longer takes what `st` sends; its unacknowledged bytes leave the send window.
  void on_peer_stopped(detail::StreamState& st, std::optional<std::uint64_t> code);
  void wake_writers();
  void append_tx(detail::StreamState& st, std::span<const std::uint8_t> data);
  detail::TxChunk take_chunk();
  void recycle_chunk(detail::TxChunk&& c);
  std::vector<std::uint8_t> take_buffer();
  void recycle(std::vector<std::uint8_t>&& b);
  Status<StreamError> stop_stream(detail::StreamState& st, std::uint64_t code);
  Status<StreamError> reset_stream(detail::StreamState& st, std::uint64_t code);
  Status<StreamError> finish_stream(detail::StreamState& st);
  std::optional<StreamError> send_error(const detail::StreamState& st) const;
  void on_qlog(const std::uint8_t* data, std::size_t len);

  asio::any_io_executor ex_;
  asio::ip::udp::endpoint remote_;
  asio::ip::udp::endpoint local_;
  std::string server_name_;
  asio::ip::udp::socket socket_;
  asio::steady_timer expiry_timer_;
  std::unique_ptr<tls::QuicTlsSession> tls_;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_path_storage path_{};

  bool handshake_done_ = false;
  bool closing_ = false;          // CONNECTION_CLOSE sent, waiting out the closing period
  bool socket_closed_ = false;
  bool flush_scheduled_ = false;
  bool tx_blocked_ = false;       // socket buffer full; a packet waits in tx_pending_
  bool stateless_reset_ = false;
  std::optional<ConnectionError> error_;
  std::vector<std::uint8_t> close_packet_;
  std::uint64_t armed_expiry_ = UINT64_MAX;

  std::unique_ptr<Signal> conn_signal_;  // handshake, close, incoming streams, stream credit
  std::unique_ptr<Signal> dgram_signal_;

  std::unordered_map<std::int64_t, std::shared_ptr<detail::StreamState>> streams_;
  std::deque<std::shared_ptr<detail::StreamState>> incoming_uni_;
  std::deque<std::shared_ptr<detail::StreamState>> incoming_bidi_;
  std::deque<detail::StreamState*> send_ready_;  // round-robin order of streams with data or FIN
  std::uint64_t tx_buffered_ = 0;                // unacknowledged bytes across streams
  std::size_t blocked_writers_ = 0;
  std::uint64_t pending_conn_credit_ = 0;  // discarded bytes to give back to the connection window
  bool credit_dirty_ = false;              // a peer stream was released
  std::vector<detail::TxChunk> spare_chunks_;

  // Credit for the peer's streams ("concurrent" limits).
  std::uint64_t uni_limit_ = kInitialRemoteUniStreams;
  std::uint64_t uni_granted_ = kInitialRemoteUniStreams;
  std::uint64_t uni_released_ = 0;
  std::uint64_t bidi_granted_ = kMaxRemoteBidiStreams;
  std::uint64_t bidi_released_ = 0;

  // Datagrams waiting in one direction, with their total size.
  struct DatagramQueue {
    std::deque<std::vector<std::uint8_t>> items;
    std::size_t bytes = 0;
    void push(std::vector<std::uint8_t>&& d) {
      bytes += d.size();
      items.push_back(std::move(d));
    }
    std::vector<std::uint8_t> pop() {
      auto d = std::move(items.front());
      items.pop_front();
      bytes -= d.size();
      return d;
    }
  };
  DatagramQueue tx_datagrams_;
  DatagramQueue rx_datagrams_;
  std::vector<std::vector<std::uint8_t>> spare_buffers_;  // recycled datagram buffers
  std::uint64_t next_datagram_id_ = 1;

  ConnectionStats counters_;
  std::uint64_t last_ssthresh_ = UINT64_MAX;
  std::uint64_t prev_ssthresh_ = UINT64_MAX;

  std::vector<std::uint8_t> tx_pending_;
  std::size_t tx_pending_len_ = 0;
  std::uint8_t tx_buf_[kMaxUdpPayloadSize + 64];
  std::uint8_t rx_buf_[65536];
};

}  // namespace vorn::quic
