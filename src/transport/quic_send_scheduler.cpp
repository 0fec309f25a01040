/*
 * Keeps ready_ ordered by priority, with pos_ marking how far the packet being built has got.
 * Because of that, insert and erase_at shift pos_ whenever they change an entry before it. next
 * offers datagrams until one is refused, then the stream at pos_, pruning streams with nothing to
 * send. packet_done moves the stream that filled the packet behind its peers and starts over at
 * the front.
 */
#include "transport/quic_send_scheduler.hpp"

#include <algorithm>

namespace vorn::quic::detail {

void SendScheduler::insert(StreamState& st) {
  // Behind every stream of the same or a higher priority.
  auto it = std::find_if(ready_.begin(), ready_.end(), [&](const StreamState* s) { return s->priority < st.priority; });
  const auto i = static_cast<std::size_t>(it - ready_.begin());
  ready_.insert(it, &st);
  // Keeps pos_ on the same entry: inserting at index 1 while pos_ is 3 moves pos_ to 4.
  if (i < pos_) ++pos_;
  st.in_ready = true;
}

void SendScheduler::erase_at(std::size_t i) {
  ready_[i]->in_ready = false;
  ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(i));
  if (i < pos_) --pos_;
}

void SendScheduler::mark_ready(StreamState& st) {
  if (st.in_ready || !st.send_pending()) return;
  insert(st);
}

void SendScheduler::remove(StreamState& st) {
  if (!st.in_ready) return;
  auto it = std::find(ready_.begin(), ready_.end(), &st);
  if (it != ready_.end()) {
    erase_at(static_cast<std::size_t>(it - ready_.begin()));
  } else {
    // The flag was set but the stream is not in the list: only the flag is cleared.
    st.in_ready = false;
  }
}

void SendScheduler::set_priority(StreamState& st, std::int32_t priority) {
  if (st.priority == priority) return;
  const bool queued = st.in_ready;
  remove(st);
  st.priority = priority;
  if (queued) insert(st);
}

SendScheduler::Pick SendScheduler::next(bool datagram_queued) {
  if (datagram_queued && !datagram_done_) return {Pick::Kind::Datagram, nullptr};
  while (pos_ < ready_.size() && !ready_[pos_]->send_pending()) erase_at(pos_);
  if (pos_ < ready_.size()) return {Pick::Kind::Stream, ready_[pos_]};
  return {};
}

void SendScheduler::packet_done(StreamState* last) {
  // Only the stream still at pos_ is rotated; a stream already skipped past or pruned is left
  // where it is.
  if (last != nullptr && last->in_ready && pos_ < ready_.size() && ready_[pos_] == last) {
    erase_at(pos_);
    insert(*last);
  }
  pos_ = 0;
  datagram_done_ = false;
}

}  // namespace vorn::quic::detail
