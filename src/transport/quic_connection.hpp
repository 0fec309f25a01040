// One client QUIC connection (ngtcp2 + GnuTLS) driven by a single-threaded
// asio::io_context: the I/O shell (UDP socket, expiry timer, wake-ups, awaitable
// stream handles) around the connection state in QuicCore. Members are used from
// the connection's executor only, except send_datagram(), stats() and
// max_datagram_size(), which any thread may call.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "transport/connect_options.hpp"
#include "transport/quic_core.hpp"
#include "transport/quic_datagram_queue.hpp"
#include "transport/quic_error.hpp"
#include "transport/udp_batch.hpp"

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
struct Stream;
enum class StreamSide { Recv, Send };

// The connection and stream a handle refers to; moving from a handle empties it.
// Reassigning or destroying a handle gives its side of the stream back.
template <StreamSide Side>
class StreamHandle {
 public:
  StreamHandle() = default;
  StreamHandle(std::shared_ptr<QuicConnection> conn, std::shared_ptr<Stream> st);
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&& other) noexcept;
  ~StreamHandle();

  explicit operator bool() const { return st_ != nullptr; }
  std::int64_t id() const;

 protected:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<Stream> st_;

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
  // (the stream is then stopped with code 0 and TooLong returned).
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
  // Streams of a higher priority go first when packets are filled; equal ones take
  // turns. 0 by default; may change at any time.
  void set_priority(std::int32_t priority);
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection>, private CoreEvents, private PacketSink {
 public:
  // Transport settings in effect.
  static constexpr std::uint64_t kMaxRemoteBidiStreams = QuicCore::kMaxRemoteBidiStreams;
  static constexpr std::uint64_t kInitialRemoteUniStreams = QuicCore::kInitialRemoteUniStreams;
  static constexpr std::uint64_t kMaxRemoteUniStreams = QuicCore::kMaxRemoteUniStreams;
  static constexpr std::uint64_t kStreamReceiveWindow = QuicCore::kStreamReceiveWindow;
  static constexpr std::uint64_t kConnectionReceiveWindow = QuicCore::kConnectionReceiveWindow;
  static constexpr std::uint64_t kSendWindow = QuicCore::kSendWindow;
  static constexpr std::size_t kDatagramReceiveBuffer = QuicCore::kDatagramReceiveBuffer;
  static constexpr std::size_t kDatagramSendBuffer = QuicCore::kDatagramSendBuffer;
  static constexpr std::uint64_t kMaxDatagramFrameSize = QuicCore::kMaxDatagramFrameSize;
  static constexpr std::uint64_t kMaxUdpPayloadSize = QuicCore::kMaxUdpPayloadSize;
  static constexpr std::size_t kMaxTxUdpPayloadSize = QuicCore::kMaxTxUdpPayloadSize;
  static constexpr std::chrono::milliseconds kIdleTimeout = QuicCore::kIdleTimeout;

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
  bool established() const { return core_.handshake_done() && !core_.error(); }

  // Opening waits for stream credit from the peer.
  asio::awaitable<Result<BidiStream, ConnectionError>> open_bidi();
  asio::awaitable<Result<SendStream, ConnectionError>> open_uni();
  // Streams opened by the peer, in the order they arrived.
  asio::awaitable<Result<RecvStream, ConnectionError>> accept_uni();
  asio::awaitable<Result<BidiStream, ConnectionError>> accept_bidi();

  // Queues a datagram; when the send buffer is full the oldest queued ones are dropped.
  // Any thread may call it; refusals are judged by the state published after the
  // connection's last I/O pass.
  Status<DatagramError> send_datagram(std::span<const std::uint8_t> data) { return send_datagram({}, data); }
  // The same for the datagram `head` followed by `body`, copied once into the queue.
  Status<DatagramError> send_datagram(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  asio::awaitable<Result<std::vector<std::uint8_t>, ConnectionError>> read_datagram();
  // Largest payload send_datagram accepts now; nullopt if the peer takes none (or
  // before the handshake). Any thread may call it (the published state).
  std::optional<std::size_t> max_datagram_size() const;

  // Number of unidirectional streams the peer may have open at once. Raising it
  // grants credit at once (up to kMaxRemoteUniStreams); lowering takes effect as
  // the peer's streams are released.
  void set_max_concurrent_uni_streams(std::uint64_t n);
  std::uint64_t max_concurrent_uni_streams() const { return core_.max_concurrent_uni_streams(); }

  // Application close with `code` and `reason`. Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  // Resolves when the connection has ended, with the reason.
  asio::awaitable<ConnectionError> closed();
  const std::optional<ConnectionError>& close_reason() const { return core_.error(); }

  // Counters as of the connection's last I/O pass; any thread may call it.
  ConnectionStats stats() const;
  const asio::ip::udp::endpoint& remote_endpoint() const { return remote_; }
  asio::ip::udp::endpoint local_endpoint() const;
  const std::string& server_name() const { return server_name_; }
  const asio::any_io_executor& executor() const { return ex_; }
  // Sends UDP through `calls` instead of the kernel (tests); `calls` must outlive
  // the connection, null restores the kernel. Executor only.
  void set_send_calls(UdpSendCalls* calls) { tx_batch_.set_send_calls(calls); }

 private:
  friend class RecvStream;
  friend class SendStream;
  template <detail::StreamSide>
  friend class detail::StreamHandle;
  class Signal;
  using Stream = detail::Stream;

  QuicConnection(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& remote,
                 std::string_view server_name);
  Status<ConnectError> init(const ConnectOptions& options);

  // CoreEvents
  std::shared_ptr<detail::StreamState> make_stream(std::int64_t id, bool local) override;
  void stream_changed(detail::StreamState& st) override;
  void connection_changed() override;
  void datagram_received() override;
  void write_needed() override;
  void ended() override;
  // PacketSink
  bool send(std::span<const std::uint8_t> packet) override;

  void start_read();
  void on_readable();
  void on_writable();
  // Runs the core's housekeeping and writes, then publishes; after every I/O pass.
  void after_io();
  // Posts after_io() once; any thread may call it.
  void schedule_flush();
  bool send_packet(std::span<const std::uint8_t> packet);
  // Sends what the batch holds; false when the socket buffer is full.
  bool flush_tx();
  void update_timer();
  void on_expiry();
  // Handles the core's expiry when it is due, else sets the timer for it.
  void run_expiry();
  void finish_closing();
  // Copies what other threads read into published_.
  void publish();

  // A new local stream once the peer grants credit, or the next one the peer opened;
  // handles for the sides this end uses.
  asio::awaitable<Result<BidiStream, ConnectionError>> open_stream(bool bidi);
  asio::awaitable<Result<BidiStream, ConnectionError>> accept_stream(bool bidi);
  BidiStream take_handles(std::shared_ptr<detail::StreamState> st);

  asio::any_io_executor ex_;
  asio::ip::udp::endpoint remote_;
  asio::ip::udp::endpoint local_;
  std::string server_name_;
  asio::ip::udp::socket socket_;
  asio::steady_timer expiry_timer_;

  bool socket_closed_ = false;
  std::atomic<bool> flush_scheduled_{false};
  bool tx_blocked_ = false;  // socket buffer full; packets wait in tx_batch_
  std::uint64_t armed_expiry_ = UINT64_MAX;
  bool expiry_posted_ = false;
  TxBatch tx_batch_{kMaxUdpPayloadSize};

  std::unique_ptr<Signal> conn_signal_;  // handshake, close, incoming streams, stream credit
  std::unique_ptr<Signal> dgram_signal_;

  // What other threads touch: mutex_ guards published_ and the datagram inbox, which
  // the executor moves into the core before writing (each holds at most
  // kDatagramSendBuffer bytes, the oldest giving way).
  struct Published {
    ConnectionStats stats;
    std::optional<std::size_t> max_datagram_size;
    std::optional<ConnectionError> error;
  };
  mutable std::mutex mutex_;
  Published published_;
  detail::DatagramQueue inbox_{kDatagramSendBuffer};
  detail::BufferPool inbox_buffers_;
  std::atomic<bool> inbox_filled_{false};

  ConnectionStats udp_counters_;  // UDP datagrams and bytes at the socket
  std::uint64_t published_io_ = UINT64_MAX;  // UDP datagrams in and out when last published
  bool error_published_ = false;
  static constexpr std::size_t kRxSlot = 2048;  // above the largest datagram the peer may send us
  static constexpr std::size_t kRxSlots = 32;
  std::uint8_t rx_buf_[kRxSlot * kRxSlots];
  std::size_t rx_sizes_[kRxSlots];

  // Last, so that it goes first: its callbacks reach every member above.
  QuicCore core_;
};

}  // namespace vorn::quic
