/*
 * Keeps received bytes as a deque of windows over shared buffers. push, consume and take keep the
 * running total size_ equal to the sum of the chunk sizes. A Cursor walks the chain using a chunk
 * index, an offset inside that chunk, an absolute offset and an end bound. A cursor only reads the
 * chain, so any push or consume leaves existing cursors stale. Reads either complete or leave the
 * cursor where it was. This lets a parser copy a cursor, try a decode and commit by assigning the
 * copy back.
 */
#include "transport/buffer_chain.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "transport/h3_varint.hpp"

namespace vorn::h3 {

// size_ is taken before a null buffer is replaced with an empty vector, so a null input gives size
// 0, and bytes() never dereferences null.
Chunk::Chunk(SharedBytes buf) : buf_(std::move(buf)), size_(buf_ ? buf_->size() : 0) {
  if (!buf_) buf_ = std::make_shared<const std::vector<std::uint8_t>>();
}

Chunk::Chunk(SharedBytes buf, std::size_t offset, std::size_t size) : buf_(std::move(buf)) {
  if (!buf_) buf_ = std::make_shared<const std::vector<std::uint8_t>>();
  // The window is clamped to the buffer. A 10-byte buffer with offset 8 and size 5 gives bytes 8
  // and 9, a size of 2.
  offset_ = std::min(offset, buf_->size());
  size_ = std::min(size, buf_->size() - offset_);
}

void BufferChain::push(Chunk chunk) {
  // Empty chunks are never stored, so every chunk holds at least one byte. consume relies on this
  // to always make progress.
  if (chunk.size() == 0) return;
  size_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

void BufferChain::push(std::vector<std::uint8_t>&& bytes) {
  push(Chunk(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))));
}

void BufferChain::consume(std::size_t n) {
  // Clamping keeps the loop from touching front() of an empty deque. With chunks of 3 and 4 bytes,
  // consume(5) pops the first chunk and trims 2 bytes from the second.
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    Chunk& front = chunks_.front();
    if (front.size() <= n) {
      n -= front.size();
      chunks_.pop_front();
    } else {
      front.trim_front(n);
      n = 0;
    }
  }
}

std::deque<Chunk> BufferChain::take() {
  size_ = 0;
  return std::exchange(chunks_, {});
}

Cursor BufferChain::cursor() const { return Cursor(*this); }

std::vector<std::uint8_t> BufferChain::to_vector() const {
  std::vector<std::uint8_t> out;
  out.reserve(size_);
  for (const Chunk& c : chunks_) out.insert(out.end(), c.bytes().begin(), c.bytes().end());
  return out;
}

Cursor::Cursor(const BufferChain& chain) : chain_(&chain), end_(chain.size()) {}

// Moves off the end of a fully read chunk so that chunk_ always names the
// chunk holding the next byte while bytes remain.
void Cursor::settle() {
  while (chunk_ < chain_->chunk_count() && in_chunk_ == chain_->chunk(chunk_).size()) {
    ++chunk_;
    in_chunk_ = 0;
  }
}

bool Cursor::advance(std::size_t n) {
  // Checking against remaining() first means a failed advance changes nothing. The loop then
  // crosses as many chunk boundaries as the step needs.
  if (n > remaining()) return false;
  abs_ += n;
  while (n > 0) {
    settle();
    const std::size_t step = std::min(n, chain_->chunk(chunk_).size() - in_chunk_);
    in_chunk_ += step;
    n -= step;
  }
  return true;
}

std::optional<std::uint8_t> Cursor::peek_u8() const {
  if (remaining() == 0) return std::nullopt;
  // Works on a copy, because settle moves the chunk fields and peek must not change this cursor.
  Cursor c = *this;
  c.settle();
  return c.chain_->chunk(c.chunk_).bytes()[c.in_chunk_];
}

std::optional<std::uint8_t> Cursor::read_u8() {
  auto b = peek_u8();
  if (b) advance(1);
  return b;
}

bool Cursor::copy_to(std::span<std::uint8_t> out) {
  if (out.size() > remaining()) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    settle();
    auto src = chain_->chunk(chunk_).bytes().subspan(in_chunk_);
    const std::size_t step = std::min(out.size() - done, src.size());
    std::memcpy(out.data() + done, src.data(), step);
    in_chunk_ += step;
    done += step;
  }
  abs_ += out.size();
  return true;
}

std::optional<std::vector<std::uint8_t>> Cursor::read_vec(std::size_t n) {
  if (n > remaining()) return std::nullopt;
  std::vector<std::uint8_t> out(n);
  // Cannot fail, since n was already checked against remaining().
  copy_to(out);
  return out;
}

std::optional<std::uint64_t> Cursor::read_varint() {
  auto first = peek_u8();
  if (!first) return std::nullopt;
  std::uint8_t buf[8];
  // The first byte fixes the encoded length, at most the 8 bytes of buf. The whole encoding is
  // copied before decoding, so a truncated varint returns nullopt with the cursor unmoved.
  std::span<std::uint8_t> want(buf, varint_size_from_first(*first));
  if (!copy_to(want)) return std::nullopt;
  return decode_varint(want)->first;
}

Cursor Cursor::limited(std::size_t n) const {
  Cursor c = *this;
  // The end is clamped to the real remainder. With 10 bytes left, limited(20) still ends 10 bytes
  // ahead.
  c.end_ = abs_ + std::min(n, remaining());
  return c;
}

}  // namespace vorn::h3
