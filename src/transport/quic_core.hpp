// The client side of one QUIC connection without I/O: the ngtcp2 connection and its
// TLS session, the streams, the send scheduler, the datagram queues, flow and stream
// credit. It takes received packets and the current time, writes packets into a sink,
// and tells its shell through CoreEvents when waiters should look again. It owns no
// socket, timer, thread or lock; every call comes from one thread.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "transport/quic_datagram_queue.hpp"
#include "transport/quic_error.hpp"
#include "transport/quic_qlog.hpp"
#include "transport/quic_send_scheduler.hpp"
#include "transport/quic_stream.hpp"

namespace vorn::tls {
class QuicTlsSession;
}

namespace vorn::quic {

struct ConnectionStats;

// Nanoseconds on the caller's monotonic clock.
using Timestamp = std::uint64_t;

// How the core reaches its shell; called from within the core's methods.
class CoreEvents {
 public:
  virtual ~CoreEvents() = default;
  // The object for a new stream: the shell's type, so it can wake the stream's waiters.
  virtual std::shared_ptr<detail::StreamState> make_stream(std::int64_t id, bool local) = 0;
  // Waiters on `st` should look again.
  virtual void stream_changed(detail::StreamState& st) = 0;
  // Waiters on the connection (handshake, end, incoming streams, stream credit) should look again.
  virtual void connection_changed() = 0;
  virtual void datagram_received() = 0;
  // Something waits to be written: call write() soon.
  virtual void write_needed() = 0;
  // The connection has ended (error() is set); a close packet to send may wait in close_packet().
  virtual void ended() = 0;
};

// Takes the packets write() produces.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // False when the packet could not be sent now and no more should follow; the sink
  // keeps that packet to send later.
  virtual bool send(std::span<const std::uint8_t> packet) = 0;
};

class QuicCore {
 public:
  static constexpr std::uint64_t kMaxRemoteBidiStreams = 100;
  static constexpr std::uint64_t kInitialRemoteUniStreams = 20;
  // The most unidirectional streams the peer may hold open at once, whatever is asked.
  static constexpr std::uint64_t kMaxRemoteUniStreams = 100;
  static constexpr std::uint64_t kStreamReceiveWindow = 1'250'000;
  static constexpr std::uint64_t kConnectionReceiveWindow = (std::uint64_t{1} << 62) - 1;
  static constexpr std::uint64_t kSendWindow = 10'000'000;
  static constexpr std::size_t kDatagramReceiveBuffer = 1'250'000;
  static constexpr std::size_t kDatagramSendBuffer = 1'048'576;
  static constexpr std::uint64_t kMaxDatagramFrameSize = 65535;
  static constexpr std::uint64_t kMaxUdpPayloadSize = 1472;
  static constexpr std::size_t kMaxTxUdpPayloadSize = 1452;
  static constexpr std::chrono::milliseconds kIdleTimeout{30'000};

  explicit QuicCore(CoreEvents& events);
  ~QuicCore();
  QuicCore(const QuicCore&) = delete;
  QuicCore& operator=(const QuicCore&) = delete;

  // Starts the handshake on the path local → remote with `tls`.
  Status<ConnectError> init(const ngtcp2_addr& local, const ngtcp2_addr& remote,
                            std::unique_ptr<tls::QuicTlsSession> tls, Timestamp now);

  // --- Driving
  // One received UDP payload.
  void receive(std::span<const std::uint8_t> packet, Timestamp now);
  // When handle_expiry() is due; UINT64_MAX for never.
  Timestamp expiry() const;
  void handle_expiry(Timestamp now);
  // Gives back flow and stream credit and watches congestion; run after each I/O pass.
  void update();
  // Writes what is due (datagrams, stream data, control frames) as packets into `sink`.
  void write(Timestamp now, PacketSink& sink);

  // --- Closing
  // Application close: writes the close packet and ends the connection.
  void close(std::uint64_t code, std::string_view reason, Timestamp now);
  // Writes an application close packet without ending (the owner is going away); false if none.
  bool write_application_close(std::uint64_t code, std::string_view reason, Timestamp now);
  const std::optional<ConnectionError>& error() const { return error_; }
  bool handshake_done() const { return handshake_done_; }
  // A CONNECTION_CLOSE was written: late packets from the peer are answered with close_packet().
  bool closing() const { return closing_; }
  std::span<const std::uint8_t> close_packet() const { return close_packet_; }
  // How long to keep answering late packets after closing.
  std::chrono::nanoseconds closing_period() const;

  // --- Streams
  // A new local stream; nullptr while the peer grants no credit (wait for connection_changed).
  Result<std::shared_ptr<detail::StreamState>, ConnectionError> open_stream(bool bidi);
  // The next stream the peer opened; nullptr when none waits.
  std::shared_ptr<detail::StreamState> accept_stream(bool bidi);
  // `n` bytes were read from `st`: credit for the peer.
  void consume(detail::StreamState& st, std::size_t n);
  Status<StreamError> stop_stream(detail::StreamState& st, std::uint64_t code);
  Status<StreamError> reset_stream(detail::StreamState& st, std::uint64_t code);
  Status<StreamError> finish_stream(detail::StreamState& st);
  // Why writing to `st` fails now, if it does.
  std::optional<StreamError> send_error(const detail::StreamState& st) const;
  // Room left in the connection's send window (unacknowledged bytes across streams).
  std::uint64_t send_window_left() const { return kSendWindow - tx_buffered_; }
  void append_tx(detail::StreamState& st, std::span<const std::uint8_t> data);
  // A writer on `st` starts or stops waiting for send window room.
  void set_writer_waiting(detail::StreamState& st, bool waiting);
  // A handle gave up its side of `st`: an unfinished side is stopped or finished.
  void release_side(detail::StreamState& st, bool recv);
  void set_priority(detail::StreamState& st, std::int32_t priority) { scheduler_.set_priority(st, priority); }
  // At most kMaxRemoteUniStreams.
  void set_max_concurrent_uni_streams(std::uint64_t n);
  std::uint64_t max_concurrent_uni_streams() const { return uni_limit_; }

  // --- Datagrams
  // Moves the datagrams of `inbox` behind the queued ones; spare buffers go to `inbox_pool`.
  void take_datagrams(detail::DatagramQueue& inbox, detail::BufferPool& inbox_pool);
  std::optional<std::vector<std::uint8_t>> pop_datagram();
  // Largest datagram payload the peer and the path take now; nullopt if none.
  std::optional<std::size_t> max_datagram_size() const;

  // Loss, congestion and RTT figures into `s` (the UDP counters are the shell's).
  void fill_stats(ConnectionStats& s) const;

 private:
  struct Callbacks;

  void fail(int liberr, Timestamp now);
  void terminate(ConnectionError e);
  void write_close(const ngtcp2_ccerr& ccerr, Timestamp now);
  std::shared_ptr<detail::StreamState> make_stream(std::int64_t id, bool local);
  detail::StreamState* find(std::int64_t id);
  void try_retire(detail::StreamState& st);
  void reconcile_stream_credit();
  void discard_rx(detail::StreamState& st);
  // Bytes of `st` below `offset` leave the connection's send window.
  void release_window(detail::StreamState& st, std::uint64_t offset);
  // The peer no longer takes what `st` sends; its unacknowledged bytes leave the send window.
  void on_peer_stopped(detail::StreamState& st, std::optional<std::uint64_t> code);
  void wake_writers();
  void observe_congestion();

  CoreEvents& events_;
  std::unique_ptr<tls::QuicTlsSession> tls_;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_path_storage path_{};

  bool handshake_done_ = false;
  bool closing_ = false;  // CONNECTION_CLOSE written
  bool stateless_reset_ = false;
  std::optional<ConnectionError> error_;
  std::vector<std::uint8_t> close_packet_;

  std::unordered_map<std::int64_t, std::shared_ptr<detail::StreamState>> streams_;
  std::deque<std::shared_ptr<detail::StreamState>> incoming_uni_;
  std::deque<std::shared_ptr<detail::StreamState>> incoming_bidi_;
  detail::SendScheduler scheduler_;
  detail::ChunkPool chunks_;
  std::uint64_t tx_buffered_ = 0;          // unacknowledged bytes across streams
  std::size_t blocked_writers_ = 0;
  std::uint64_t pending_conn_credit_ = 0;  // discarded bytes to give back to the connection window
  bool credit_dirty_ = false;              // a peer stream was released

  // Credit for the peer's streams ("concurrent" limits).
  std::uint64_t uni_limit_ = kInitialRemoteUniStreams;
  std::uint64_t uni_granted_ = kInitialRemoteUniStreams;
  std::uint64_t uni_released_ = 0;
  std::uint64_t bidi_granted_ = kMaxRemoteBidiStreams;
  std::uint64_t bidi_released_ = 0;

  detail::BufferPool datagram_buffers_;  // shared by both queues
  detail::DatagramQueue tx_datagrams_{kDatagramSendBuffer};
  detail::DatagramQueue rx_datagrams_{kDatagramReceiveBuffer};
  std::uint64_t next_datagram_id_ = 1;

  QlogObserver qlog_;
  std::uint64_t lost_datagrams_ = 0;
  std::uint64_t congestion_events_ = 0;
  std::uint64_t last_ssthresh_ = UINT64_MAX;
  std::uint64_t prev_ssthresh_ = UINT64_MAX;

  std::uint8_t tx_buf_[kMaxUdpPayloadSize + 64];
};

}  // namespace vorn::quic
