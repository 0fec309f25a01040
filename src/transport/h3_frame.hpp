// HTTP/3 frames (RFC 9114 section 7) for the kinds this library uses, and the
// sans-IO state of reading them one by one from a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "transport/buffer_chain.hpp"
#include "transport/h3_settings.hpp"
#include "transport/h3_types.hpp"
#include "transport/h3_varint.hpp"
#include "transport/qpack.hpp"

namespace vorn::h3 {

struct FrameError {
  enum class Kind {
    Settings,      // bad SETTINGS payload
    Headers,       // bad field section
    Incomplete,    // `size`: bytes the buffer must hold
    UnknownFrame,  // `type`: its payload has been skipped
    TooLarge,      // `size`: bytes the frame needs, beyond the reader's `limit`
  };
  Kind kind = Kind::Incomplete;
  SettingsError settings{};
  QpackError headers{};
  std::uint64_t size = 0;
  std::uint64_t type = 0;
  std::uint64_t limit = 0;

  static FrameError of_settings(SettingsError e) { return {.kind = Kind::Settings, .settings = e}; }
  static FrameError of_headers(QpackError e) { return {.kind = Kind::Headers, .headers = e}; }
  static FrameError incomplete(std::uint64_t size) { return {.kind = Kind::Incomplete, .size = size}; }
  static FrameError unknown_frame(std::uint64_t type) { return {.kind = Kind::UnknownFrame, .type = type}; }
  static FrameError too_large(std::uint64_t size, std::uint64_t limit) {
    return {.kind = Kind::TooLarge, .size = size, .limit = limit};
  }

  std::string message() const;
  bool operator==(const FrameError&) const = default;
};

struct DataFrame {
  std::vector<std::uint8_t> payload;
  bool operator==(const DataFrame&) const = default;
};

// The decoded field section, held in one heap allocation. Copies are deep.
struct HeadersFrame {
  std::unique_ptr<HeaderSection> section;

  explicit HeadersFrame(HeaderSection s) : section(std::make_unique<HeaderSection>(std::move(s))) {}
  HeadersFrame(const HeadersFrame& o) : section(std::make_unique<HeaderSection>(*o.section)) {}
  HeadersFrame(HeadersFrame&&) noexcept = default;
  HeadersFrame& operator=(const HeadersFrame& o) {
    if (this != &o) section = std::make_unique<HeaderSection>(*o.section);
    return *this;
  }
  HeadersFrame& operator=(HeadersFrame&&) noexcept = default;
  bool operator==(const HeadersFrame& o) const { return *section == *o.section; }
};

// A frame of a reserved type 0x1f * N + 0x21, kept with its payload.
struct ReservedFrame {
  std::uint64_t type = 0x21;
  std::vector<std::uint8_t> payload;
  bool operator==(const ReservedFrame&) const = default;
};

// WEBTRANSPORT_STREAM: the header of a bidirectional stream of a session.
struct WebTransportStreamFrame {
  std::uint64_t session_id = 0;
  bool operator==(const WebTransportStreamFrame&) const = default;
};

constexpr bool is_reserved_frame_type(std::uint64_t t) { return t >= 0x21 && (t - 0x21) % 0x1f == 0; }

class Frame {
 public:
  using Variant = std::variant<DataFrame, Settings, HeadersFrame, ReservedFrame, WebTransportStreamFrame>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Frame(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT

  // Decodes one frame at `in`. On success `in` stands after the frame; on
  // Incomplete it has not moved; on other errors it stands after the frame
  // when its payload was complete.
  static Result<Frame, FrameError> decode(Cursor& in);

  // Appends the frame; leaves `out` untouched on failure.
  Status<VarIntBoundsExceeded> encode(std::vector<std::uint8_t>& out) const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // Diagnostic rendering for logs.
  std::string debug_string() const;
  bool operator==(const Frame&) const = default;

 private:
  Variant v_;
};

// A HEADERS frame for `section`.
Status<VarIntBoundsExceeded> encode_headers_frame(const HeaderSection& section, std::vector<std::uint8_t>& out);

// Stream headers of a WebTransport session's streams: 0x41 + session ID on a
// bidirectional stream, stream type 0x54 + session ID on a unidirectional one.
Status<VarIntBoundsExceeded> encode_webtransport_bidi_header(std::uint64_t session_id, std::vector<std::uint8_t>& out);
Status<VarIntBoundsExceeded> encode_webtransport_uni_header(std::uint64_t session_id, std::vector<std::uint8_t>& out);

// The session ID named by a request stream: its stream ID divided by 4.
constexpr std::uint64_t session_id_from_stream_id(std::uint64_t stream_id) { return stream_id >> 2; }

// Frames larger than this are refused by a FrameReaderState by default, so a
// peer cannot make a reader buffer without bound. This library's own frames
// are a few hundred bytes.
inline constexpr std::size_t kDefaultMaxFrameSize = std::size_t{1} << 20;

// Read at most `bytes` more from the stream, then call poll() again.
struct NeedMore {
  std::size_t bytes = 0;
  bool operator==(const NeedMore&) const = default;
};
// The stream ended with nothing buffered.
struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};
using ReadOutcome = std::variant<Frame, NeedMore, EndOfStream, FrameError>;

// Reads frames from a stream without ever asking for a byte past the frame
// being decoded, so that after any returned frame the rest of the stream can
// be handed on untouched. The I/O shell loops:
//   poll() -> NeedMore{n}: read at most n bytes, feed() them, poll() again;
//   stream finished or failed: finish();
//   Frame / FrameError: deliver it.
class FrameReaderState {
 public:
  explicit FrameReaderState(std::size_t max_frame_size = kDefaultMaxFrameSize) : max_frame_size_(max_frame_size) {}

  // Bytes the shell may read now: needed - buffered, 0 if a decode is due.
  std::size_t read_budget() const { return chain_.size() < needed_ ? needed_ - chain_.size() : 0; }

  void feed(Chunk chunk) { chain_.push(std::move(chunk)); }
  void feed(SharedBytes bytes) { chain_.push(std::move(bytes)); }
  void feed(std::vector<std::uint8_t>&& bytes) { chain_.push(std::move(bytes)); }

  // A frame, NeedMore, or a decoding error. Incomplete never reaches the
  // caller: it becomes NeedMore, or TooLarge past the limit. After an error
  // the bytes the decoder consumed are gone; the caller abandons the stream.
  ReadOutcome poll();

  // The stream finished or failed. A frame still fully buffered is returned
  // first (call again); then EndOfStream when nothing is buffered, otherwise
  // Incomplete with a debug log entry.
  ReadOutcome finish();

  std::size_t buffered() const { return chain_.size(); }
  // Removes the buffered bytes, e.g. to hand the stream to another reader.
  BufferChain take_buffered() { return std::exchange(chain_, {}); }

 private:
  static constexpr std::size_t kMinHeader = 2;
  BufferChain chain_;
  std::size_t needed_ = kMinHeader;
  std::size_t max_frame_size_;
};

}  // namespace vorn::h3
