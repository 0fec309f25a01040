// Byte output for the sans-IO encoders: a growable buffer or a fixed slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"

namespace vorn {

inline constexpr const char* kWriteZeroText = "failed to write whole buffer";

// Writes either by appending to a caller-owned vector (never fails) or into a
// caller-owned slice (fails once the slice cannot take the whole write; a
// failed write leaves the slice untouched).
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : vec_(&out), start_(out.size()) {}
  explicit ByteWriter(std::span<std::uint8_t> out) : slice_(out) {}

  Status<IoError> write(std::span<const std::uint8_t> bytes) {
    if (vec_) {
      vec_->insert(vec_->end(), bytes.begin(), bytes.end());
      return {};
    }
    if (bytes.size() > slice_.size() - pos_) return err(IoError{kWriteZeroText});
    if (!bytes.empty()) std::memcpy(slice_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return {};
  }

  Status<IoError> put(std::uint8_t byte) { return write(std::span<const std::uint8_t>(&byte, 1)); }

  // Bytes written through this writer so far.
  std::size_t written() const { return vec_ ? vec_->size() - start_ : pos_; }

  // Room left: the slice's free bytes, or SIZE_MAX for a growable buffer.
  std::size_t remaining() const { return vec_ ? SIZE_MAX : slice_.size() - pos_; }

 private:
  std::vector<std::uint8_t>* vec_ = nullptr;
  std::size_t start_ = 0;
  std::span<std::uint8_t> slice_;
  std::size_t pos_ = 0;
};

}  // namespace vorn
