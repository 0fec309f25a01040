/*
 * Holds one stream's buffered bytes. Received bytes sit in a vector read from rx_head. Written
 * bytes sit in fixed 32 KiB chunks from a per-connection ChunkPool, tracked by the offsets
 * tx_base, tx_acked, tx_sent and tx_end. unsent reads from tx_sent, and on_sent advances it.
 * on_acked returns chunks wholly below tx_acked to the pool and reports how much send window was
 * released. on_peer_stopped and on_closed record how each direction ended.
 */
#include "transport/quic_stream.hpp"

#include <algorithm>
#include <cstring>

namespace vorn::quic::detail {

TxChunk ChunkPool::take() {
  if (!spare_.empty()) {
    TxChunk c = std::move(spare_.back());
    spare_.pop_back();
    // A recycled chunk keeps its old bytes; only len is reset, and append_tx writes from len on.
    c.len = 0;
    return c;
  }
  return TxChunk{std::make_unique<std::uint8_t[]>(kChunkSize), 0};
}

void ChunkPool::recycle(TxChunk&& c) {
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(c));
}

void StreamState::push_rx(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  // When everything was read the buffer is emptied outright; otherwise the read front is only cut
  // once 64 KiB of it pile up, so the tail is not moved on every push.
  if (rx_head == rx.size()) {
    rx.clear();
    rx_head = 0;
  } else if (rx_head >= kRxCompactThreshold) {
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(rx_head));
    rx_head = 0;
  }
  rx.insert(rx.end(), data.begin(), data.end());
}

void StreamState::take_rx(std::size_t n) {
  rx_head += n;
  if (rx_head == rx.size()) {
    rx.clear();
    rx_head = 0;
  }
}

std::vector<std::uint8_t> StreamState::take_rx_chunk(std::size_t n) {
  std::vector<std::uint8_t> out;
  // The swap happens only when n covers the whole buffer from offset 0, which leaves rx empty with
  // no take_rx needed.
  if (rx_head == 0 && n == rx.size()) {
    out.swap(rx);  // hand over the whole buffer without copying
  } else {
    const auto from = rx.begin() + static_cast<std::ptrdiff_t>(rx_head);
    out.assign(from, from + static_cast<std::ptrdiff_t>(n));
    take_rx(n);
  }
  return out;
}

std::size_t StreamState::discard_rx() {
  const std::size_t n = unread();
  rx.clear();
  // Releases the capacity as well as the contents.
  rx.shrink_to_fit();
  rx_head = 0;
  rx_consumed += n;
  return n;
}

void StreamState::append_tx(std::span<const std::uint8_t> data, ChunkPool& pool) {
  while (!data.empty()) {
    // A new chunk is taken when the last is full: writing 40 KiB into an empty stream fills one 32
    // KiB chunk and puts 8 KiB into a second.
    if (tx.empty() || tx.back().len == ChunkPool::kChunkSize) tx.push_back(pool.take());
    TxChunk& c = tx.back();
    const std::size_t n = std::min(data.size(), ChunkPool::kChunkSize - c.len);
    std::memcpy(c.data.get() + c.len, data.data(), n);
    c.len += n;
    data = data.subspan(n);
    tx_end += n;
  }
}

std::size_t StreamState::unsent(std::span<TxSlice> out, bool& fin) const {
  std::size_t n = 0;
  std::uint64_t off = tx_base;
  for (const auto& chunk : tx) {
    if (n == out.size()) break;
    const std::uint64_t chunk_end = off + chunk.len;
    // Chunks wholly below tx_sent are skipped; the first partly sent chunk yields a slice starting
    // at tx_sent.
    if (tx_sent < chunk_end) {
      const std::uint64_t from = std::max(tx_sent, off);
      out[n].base = chunk.data.get() + (from - off);
      out[n].len = static_cast<std::size_t>(chunk_end - from);
      ++n;
    }
    off = chunk_end;
  }
  // FIN may go only if no chunk was left out: either a slot remained, or the loop reached tx_end.
  fin = fin_requested && (n < out.size() || off == tx_end);
  return n;
}

void StreamState::on_sent(std::uint64_t n, bool fin) {
  tx_sent += n;
  // The FIN counts as sent only when these bytes reach tx_end.
  if (fin && tx_sent == tx_end) fin_sent = true;
}

std::uint64_t StreamState::release_window(std::uint64_t offset) {
  // Offsets at or below the accounted mark release nothing, so a repeated or older acknowledgement
  // is not counted twice.
  if (offset <= tx_accounted) return 0;
  const std::uint64_t n = offset - tx_accounted;
  tx_accounted = offset;
  return n;
}

std::uint64_t StreamState::on_acked(std::uint64_t offset, ChunkPool& pool) {
  tx_acked = std::max(tx_acked, offset);
  // Capped at tx_end, so an acknowledged offset past the written bytes releases only window for
  // bytes that were written.
  const std::uint64_t released = release_window(std::min(tx_acked, tx_end));
  while (!tx.empty() && tx_base + tx.front().len <= tx_acked) {
    // The last chunk may still be filling; it goes only once fully acknowledged.
    tx_base += tx.front().len;
    pool.recycle(std::move(tx.front()));
    tx.pop_front();
  }
  return released;
}

bool StreamState::on_peer_stopped(std::optional<std::uint64_t> code) {
  if (tx_reset || peer_stopped) return false;
  peer_stopped = true;
  stop_code = code;
  return true;
}

void StreamState::on_closed(std::uint64_t app_error_code, bool code_set) {
  closed = true;
  // A STOP_SENDING whose code was unknown takes the code the library reports at close.
  if (peer_stopped && !stop_code && code_set) stop_code = app_error_code;
  if (!rx_fin && !rx_reset && !rx_stopped && has_recv_side()) {
    // Closed without FIN on the receive side: the peer reset it.
    rx_reset = app_error_code;
  }
}

void StreamState::drop_tx(ChunkPool& pool) {
  for (auto& c : tx) pool.recycle(std::move(c));
  tx.clear();
}

}  // namespace vorn::quic::detail
