// Cutting a byte stream into MessagePack objects: objects follow each other
// with no length prefix or separator, so the extent of each one is found by
// walking its markers without building it. Sans-IO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/msgpack.hpp"
#include "common/result.hpp"

namespace vorn::msgpack {

struct DecodeError {
  enum class Kind {
    InvalidData,     // the reserved marker 0xc1
    BytesRemaining,  // the stream ended inside an object
    UnexpectedEof,   // the stream ended before an expected message
    TooLarge,        // an object would exceed the reader's limit (`size` bytes at least)
    Io,              // the stream failed; `text` says why
    Invalid,         // a complete object that is not the expected record; `text` says why
  };
  Kind kind = Kind::InvalidData;
  std::string text;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;

  static DecodeError invalid_data() { return {Kind::InvalidData, {}, 0, 0}; }
  static DecodeError bytes_remaining() { return {Kind::BytesRemaining, {}, 0, 0}; }
  static DecodeError unexpected_eof() { return {Kind::UnexpectedEof, {}, 0, 0}; }
  static DecodeError too_large(std::uint64_t size, std::uint64_t limit) { return {Kind::TooLarge, {}, size, limit}; }
  static DecodeError io(std::string text) { return {Kind::Io, std::move(text), 0, 0}; }
  static DecodeError invalid(std::string text) { return {Kind::Invalid, std::move(text), 0, 0}; }

  std::string message() const;
  bool operator==(const DecodeError&) const = default;
};

// Walks one object incrementally. Each call continues from the last complete
// item, so feeding an object in many pieces costs one walk in total.
class ObjectSkipper {
 public:
  // `buf` holds the bytes of the object seen so far (earlier calls saw a prefix
  // of it). Returns the object's size once it is complete, nullopt while it
  // is not; InvalidData for the marker 0xc1; TooLarge as soon as the object
  // provably needs more than `limit` bytes.
  Result<std::optional<std::size_t>, DecodeError> advance(std::span<const std::uint8_t> buf,
                                                          std::size_t limit = SIZE_MAX);
  void reset() { *this = ObjectSkipper(); }

 private:
  std::uint64_t pos_ = 0;      // bytes of the items walked so far
  std::uint64_t pending_ = 1;  // items still to walk
};

// Size of the object at the front of `in`, nullopt when `in` ends inside it.
Result<std::optional<std::size_t>, DecodeError> object_size(std::span<const std::uint8_t> in);

// Moves `r` past one complete object and returns true; returns false and
// leaves `r` where it was when the input ends inside the object.
Result<bool, DecodeError> skip_object(Reader& r);

// The reading half of the framing: feed it the bytes of a stream as they
// arrive and take complete objects from the front, each as its own buffer.
// Nothing beyond the limit plus one fed chunk is ever buffered.
class MsgPackBytesDecoder {
 public:
  static constexpr std::size_t kDefaultMaxMessageSize = std::size_t{16} << 20;

  explicit MsgPackBytesDecoder(std::size_t max_message_size = kDefaultMaxMessageSize)
      : max_message_size_(max_message_size) {}

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::vector<std::uint8_t>&& bytes);

  // The next complete object, nullopt when more bytes are needed, or an error
  // (sticky: the stream cannot be read further).
  Result<std::optional<std::vector<std::uint8_t>>, DecodeError> next();

  // The stream ended: fails with BytesRemaining when an incomplete object is buffered.
  Status<DecodeError> finish() const;

  std::size_t buffered() const { return buf_.size() - head_; }
  // Removes the buffered bytes, e.g. to read the rest of the stream unframed.
  std::vector<std::uint8_t> take_buffered();

 private:
  std::span<const std::uint8_t> pending() const { return std::span(buf_).subspan(head_); }

  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  ObjectSkipper skipper_;
  std::optional<DecodeError> failed_;
  std::size_t max_message_size_;
};

}  // namespace vorn::msgpack
