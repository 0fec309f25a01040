// State of one QUIC stream on this side, without I/O: received bytes not yet read,
// written bytes not yet acknowledged, and how each direction ended. The connection
// feeds it from the QUIC library's callbacks and from the stream handles; waiting
// for a change is the connection's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorn::quic::detail {

// A fixed-size block of stream bytes kept until the peer acknowledges them.
struct TxChunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t len = 0;
};

// Send chunks recycled between the streams of one connection.
class ChunkPool {
 public:
  static constexpr std::size_t kChunkSize = 32 * 1024;
  static constexpr std::size_t kMaxSpare = 64;

  TxChunk take();
  void recycle(TxChunk&& c);
  std::size_t spare() const { return spare_.size(); }

 private:
  std::vector<TxChunk> spare_;
};

// A run of written bytes not yet handed to the QUIC library.
struct TxSlice {
  std::uint8_t* base = nullptr;
  std::size_t len = 0;
};

struct StreamState {
  // Unread bytes before rx_head are dropped from the buffer once this many pile up.
  static constexpr std::size_t kRxCompactThreshold = 64 * 1024;

  StreamState(std::int64_t stream_id, bool is_local) : id(stream_id), local(is_local) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  static bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }
  bool bidi() const { return is_bidi(id); }
  // This side reads from / writes to the stream.
  bool has_recv_side() const { return bidi() || !local; }
  bool has_send_side() const { return bidi() || local; }

  // --- Receive side

  // Someone will still read what arrives: a handle holds the receive side or the
  // stream waits to be accepted, and it was neither reset nor stopped.
  bool rx_wanted() const { return !rx_stopped && !rx_reset && (recv_handle || queued); }
  // Appends received bytes; the already read front of the buffer is dropped first
  // when it is empty or large.
  void push_rx(std::span<const std::uint8_t> data);
  std::size_t unread() const { return rx.size() - rx_head; }
  const std::uint8_t* unread_data() const { return rx.data() + rx_head; }
  // Marks `n` unread bytes as taken.
  void take_rx(std::size_t n);
  // Takes `n` unread bytes as one buffer; hands over the whole buffer when that is all of it.
  std::vector<std::uint8_t> take_rx_chunk(std::size_t n);
  // Drops every unread byte and frees the buffer; returns how many were dropped
  // (already counted in rx_consumed).
  std::size_t discard_rx();

  // --- Send side

  // Copies `data` into chunks taken from `pool`.
  void append_tx(std::span<const std::uint8_t> data, ChunkPool& pool);
  // Bytes or a FIN wait to be sent and may be sent now.
  bool send_pending() const {
    return !tx_reset && !peer_stopped && !tx_blocked && (tx_sent < tx_end || (fin_requested && !fin_sent));
  }
  // Fills `out` with the written bytes not yet sent, in order; returns how many
  // slices it filled. `fin` tells whether the FIN may go with them (nothing is left out).
  std::size_t unsent(std::span<TxSlice> out, bool& fin) const;
  // `n` more bytes went into packets, and the FIN with them when `fin` and they were the last.
  void on_sent(std::uint64_t n, bool fin);
  // The peer acknowledged bytes up to `offset`; fully acknowledged chunks go back to
  // `pool`. Returns how many bytes left the connection's send window.
  std::uint64_t on_acked(std::uint64_t offset, ChunkPool& pool);
  // Bytes below `offset` leave the connection's send window; returns how many newly did.
  std::uint64_t release_window(std::uint64_t offset);
  // The peer no longer takes what we send (STOP_SENDING, `code` if known). False
  // when this side had already reset the stream or the peer had stopped it.
  bool on_peer_stopped(std::optional<std::uint64_t> code);
  // The QUIC library has closed the stream; `code_set` tells whether the peer sent
  // `app_error_code`. A receive side that did not see its end counts as reset with it.
  void on_closed(std::uint64_t app_error_code, bool code_set);
  // Gives every chunk back to `pool`.
  void drop_tx(ChunkPool& pool);

  // No handle, no accept queue and the library is done with it: the stream can be forgotten.
  bool retirable() const { return !retired && !send_handle && !recv_handle && !queued && closed; }

  const std::int64_t id;
  const bool local;  // opened by this side

  // Receive side: rx[rx_head..] is unread.
  std::vector<std::uint8_t> rx;
  std::size_t rx_head = 0;
  std::uint64_t rx_consumed = 0;          // bytes handed to the application or discarded
  bool rx_fin = false;                    // the peer's FIN arrived; no bytes follow rx
  bool rx_eof_read = false;               // a reader saw the end of the stream
  std::optional<std::uint64_t> rx_reset;  // the peer reset its sending side (RESET_STREAM code)
  bool rx_stopped = false;                // this side sent STOP_SENDING; received bytes are dropped
  bool recv_handle = false;               // a RecvStream holds this side

  // Send side: tx holds stream bytes [tx_base, tx_end) until the peer acknowledges them;
  // the QUIC library references them for retransmission until then.
  std::deque<TxChunk> tx;
  std::uint64_t tx_base = 0;       // stream offset of the first byte of tx.front()
  std::uint64_t tx_acked = 0;      // the peer acknowledged every byte below this offset
  std::uint64_t tx_sent = 0;       // bytes below this offset went into packets
  std::uint64_t tx_end = 0;        // bytes written by the application
  std::uint64_t tx_accounted = 0;  // bytes below this offset left the connection's send window
  bool fin_requested = false;      // finish() was called: the FIN follows the written bytes
  bool fin_sent = false;           // the FIN went into a packet
  bool tx_reset = false;           // this side reset the stream (RESET_STREAM)
  bool tx_blocked = false;         // the peer's flow control credit for this stream is used up
  bool peer_stopped = false;       // the peer no longer takes our bytes (STOP_SENDING or a gone stream)
  std::optional<std::uint64_t> stop_code;  // the peer's STOP_SENDING code, when known
  bool send_handle = false;        // a SendStream holds this side
  bool writer_waiting = false;     // a write waits for room in the connection's send window

  // Scheduling: the send scheduler's list holds the stream; its priority (higher first).
  bool in_ready = false;
  std::int32_t priority = 0;

  // Lifetime
  bool closed = false;   // the QUIC library closed the stream (both directions are over)
  bool queued = false;   // opened by the peer, waiting in an accept queue
  bool retired = false;  // forgotten by the connection; callbacks no longer reach it
};

}  // namespace vorn::quic::detail
