// The MessagePack framing over an asynchronous byte stream: complete objects
// one after another, and the raw bytes that follow them.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/msgpack_stream.hpp"
#include "common/result.hpp"

namespace vorn {

// `Stream` offers `read_chunk(max)` returning an awaitable
// Result<std::optional<std::vector<std::uint8_t>>, E> (nullopt at the end),
// where E has message().
template <class Stream>
class MessageReader {
 public:
  static constexpr std::size_t kChunkSize = 65536;

  explicit MessageReader(Stream stream,
                         std::size_t max_message_size = msgpack::MsgPackBytesDecoder::kDefaultMaxMessageSize)
      : stream_(std::move(stream)), decoder_(max_message_size) {}

  // The next complete object; nullopt when the stream ends cleanly between
  // objects; BytesRemaining when it ends inside one; Io when it fails.
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, msgpack::DecodeError>> next() {
    using Out = std::optional<std::vector<std::uint8_t>>;
    for (;;) {
      auto m = decoder_.next();
      if (!m.ok()) co_return err(std::move(m).error());
      if (*m) co_return std::move(*m);
      if (ended_) {
        if (auto f = decoder_.finish(); !f.ok()) co_return err(std::move(f).error());
        co_return Out();
      }
      auto chunk = co_await stream_.read_chunk(kChunkSize);
      if (!chunk.ok()) co_return err(msgpack::DecodeError::io(chunk.error().message()));
      if (!*chunk) {
        ended_ = true;
      } else {
        decoder_.feed(std::move(**chunk));
      }
    }
  }

  // Raw bytes after the objects read so far: all that is buffered first (may
  // exceed `max`), then up to `max` from the stream; nullopt at the end.
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, msgpack::DecodeError>> read_chunk(
      std::size_t max = kChunkSize) {
    using Out = std::optional<std::vector<std::uint8_t>>;
    if (decoder_.buffered() > 0) co_return Out(decoder_.take_buffered());
    if (ended_) co_return Out();
    auto chunk = co_await stream_.read_chunk(max);
    if (!chunk.ok()) co_return err(msgpack::DecodeError::io(chunk.error().message()));
    if (!*chunk) ended_ = true;
    co_return std::move(*chunk);
  }

  Stream& stream() { return stream_; }
  msgpack::MsgPackBytesDecoder& decoder() { return decoder_; }

 private:
  Stream stream_;
  msgpack::MsgPackBytesDecoder decoder_;
  bool ended_ = false;
};

}  // namespace vorn
