// Datagrams waiting in one direction: a FIFO bounded by bytes where the oldest give
// way to new ones, with buffers recycled so steady traffic does not allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vorn::quic::detail {

// Spare datagram buffers; only small ones are kept.
class BufferPool {
 public:
  static constexpr std::size_t kMaxSpare = 64;
  static constexpr std::size_t kMaxKeptCapacity = 2048;

  std::vector<std::uint8_t> take();
  void recycle(std::vector<std::uint8_t>&& b);
  std::size_t spare() const { return spare_.size(); }
  // Moves spare buffers beyond the first `keep` to `to`, as far as it takes them.
  void move_spares(BufferPool& to, std::size_t keep);

 private:
  std::vector<std::vector<std::uint8_t>> spare_;
};

class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t capacity) : capacity_(capacity) {}

  // Copies `data` into a buffer from `pool`, dropping the oldest datagrams until it
  // fits; false (and nothing dropped) when it exceeds the capacity on its own.
  bool push(std::span<const std::uint8_t> data, BufferPool& pool) { return push({}, data, pool); }
  // The same for the datagram `head` followed by `body`, copied once into one buffer.
  bool push(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, BufferPool& pool);
  // Moves every datagram of `from` behind the queued ones, dropping the oldest
  // (into `pool`) to stay within the capacity.
  void take_all(DatagramQueue& from, BufferPool& pool);
  const std::vector<std::uint8_t>& front() const { return items_.front(); }
  // Removes the oldest datagram and hands its buffer over.
  std::vector<std::uint8_t> pop();
  // Removes the oldest datagram and gives its buffer back to `pool`.
  void drop_front(BufferPool& pool) { pool.recycle(pop()); }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::deque<std::vector<std::uint8_t>> items_;
  std::size_t bytes_ = 0;
  std::size_t capacity_;
};

}  // namespace vorn::quic::detail
