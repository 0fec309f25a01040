/*
 * Keeps datagrams in a FIFO bounded by bytes, whose buffers come from and return to a BufferPool.
 * A queue that needs room drops its oldest datagrams into the pool, and push copies into a spare
 * buffer when one exists. The pool limits how many spares it holds and how large a kept buffer may
 * be. move_spares lets one pool hand its surplus to another.
 */
#include "transport/quic_datagram_queue.hpp"

namespace vorn::quic::detail {

std::vector<std::uint8_t> BufferPool::take() {
  if (spare_.empty()) return {};
  auto b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void BufferPool::recycle(std::vector<std::uint8_t>&& b) {
  // A refused buffer is freed instead of kept, e.g. one whose capacity grew to 4096 bytes.
  if (spare_.size() < kMaxSpare && b.capacity() <= kMaxKeptCapacity) {
    b.clear();
    spare_.push_back(std::move(b));
  }
}

void BufferPool::move_spares(BufferPool& to, std::size_t keep) {
  while (spare_.size() > keep && to.spare_.size() < kMaxSpare) {
    to.spare_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
}

bool DatagramQueue::push(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, BufferPool& pool) {
  const std::size_t size = head.size() + body.size();
  // Checked before any dropping, so an oversized datagram leaves the queue untouched.
  if (size > capacity_) return false;
  while (!items_.empty() && bytes_ + size > capacity_) drop_front(pool);
  auto buf = pool.take();
  buf.reserve(size);
  buf.assign(head.begin(), head.end());
  buf.insert(buf.end(), body.begin(), body.end());
  bytes_ += buf.size();
  items_.push_back(std::move(buf));
  return true;
}

void DatagramQueue::take_all(DatagramQueue& from, BufferPool& pool) {
  while (!from.empty()) {
    auto d = from.pop();
    // An incoming datagram larger than the whole capacity could never fit, so it goes straight to
    // the pool.
    if (d.size() > capacity_) {
      pool.recycle(std::move(d));
      continue;
    }
    while (!items_.empty() && bytes_ + d.size() > capacity_) drop_front(pool);
    bytes_ += d.size();
    items_.push_back(std::move(d));
  }
}

std::vector<std::uint8_t> DatagramQueue::pop() {
  auto d = std::move(items_.front());
  items_.pop_front();
  bytes_ -= d.size();
  return d;
}

}  // namespace vorn::quic::detail
