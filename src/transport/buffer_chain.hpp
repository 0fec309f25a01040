// Received stream bytes kept as a queue of shared, immutable chunks, and a
// cursor that reads across chunk boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorn::h3 {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A window into a shared buffer. Copying a chunk shares the buffer.
class Chunk {
 public:
  explicit Chunk(SharedBytes buf);
  Chunk(SharedBytes buf, std::size_t offset, std::size_t size);

  std::span<const std::uint8_t> bytes() const { return {buf_->data() + offset_, size_}; }
  std::size_t size() const { return size_; }
  const SharedBytes& buffer() const { return buf_; }

  // Drops the first n bytes of the window (n <= size()).
  void trim_front(std::size_t n) {
    offset_ += n;
    size_ -= n;
  }

 private:
  SharedBytes buf_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

class Cursor;

// Chunks are appended as they arrive and never copied or merged; consuming
// drops whole chunks from the front and trims the first remaining one.
class BufferChain {
 public:
  void push(Chunk chunk);
  void push(SharedBytes buf) { push(Chunk(std::move(buf))); }
  void push(std::vector<std::uint8_t>&& bytes);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t chunk_count() const { return chunks_.size(); }
  const Chunk& chunk(std::size_t i) const { return chunks_[i]; }

  // Drops the first n buffered bytes (clamped to size()).
  void consume(std::size_t n);

  // Removes and returns every buffered chunk.
  std::deque<Chunk> take();

  // A cursor at the start. Any change to the chain invalidates it.
  Cursor cursor() const;

  // A flat copy of the buffered bytes.
  std::vector<std::uint8_t> to_vector() const;

 private:
  std::deque<Chunk> chunks_;
  std::size_t size_ = 0;
};

// A read position over a BufferChain, optionally limited to fewer bytes than
// the chain holds. Failed reads leave the position unchanged.
class Cursor {
 public:
  explicit Cursor(const BufferChain& chain);

  // Bytes left before the end of the chain or the view's limit.
  std::size_t remaining() const { return end_ - abs_; }
  // Absolute offset from the chain start.
  std::size_t offset() const { return abs_; }

  bool advance(std::size_t n);
  std::optional<std::uint8_t> peek_u8() const;
  std::optional<std::uint8_t> read_u8();
  // Fills `out` completely, or reads nothing and returns false.
  bool copy_to(std::span<std::uint8_t> out);
  std::optional<std::vector<std::uint8_t>> read_vec(std::size_t n);
  std::optional<std::uint64_t> read_varint();

  // A view over at most n further bytes from here; this cursor does not move.
  Cursor limited(std::size_t n) const;

 private:
  void settle();

  const BufferChain* chain_;
  std::size_t chunk_ = 0;     // index of the current chunk
  std::size_t in_chunk_ = 0;  // offset inside it
  std::size_t abs_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vorn::h3
