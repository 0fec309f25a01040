/*
 * Finds where each MessagePack object ends in a byte buffer without building it, and uses that to
 * cut a growing stream into whole objects. ObjectSkipper::advance keeps a count of items still to
 * walk and the offset reached, so repeated calls on a growing buffer resume instead of restarting;
 * object_size and skip_object run it once over a fixed input. MsgPackBytesDecoder appends fed
 * bytes to buf_, walks the unread part from head_ with its skipper, copies out each finished
 * object and resets the skipper for the next one. A walk error is stored in failed_ and returned
 * by every later next() and finish().
 */
#include "common/msgpack_stream.hpp"

#include <fmt/format.h>

namespace vorn::msgpack {

// Builds readable text per kind; TooLarge reports both the lower bound reached and the limit,
// while Io and Invalid return their stored text as given.
std::string DecodeError::message() const {
  switch (kind) {
    case Kind::InvalidData: return "invalid MessagePack data: reserved marker 0xc1";
    case Kind::BytesRemaining: return "bytes remaining on stream";
    case Kind::UnexpectedEof: return "unexpected end of file";
    case Kind::TooLarge: return fmt::format("message of at least {} bytes exceeds the limit of {} bytes", size, limit);
    case Kind::Io:
    case Kind::Invalid: return text;
  }
  // Falls back to the stored text if kind holds a value outside the listed enumerators.
  return text;
}

namespace {

// Reads `width` bytes starting at `at` as a big-endian unsigned number; e.g. bytes 01 02 with
// width 2 give 0x0102 = 258.
std::uint64_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | b[at + i];
  return v;
}

}  // namespace

// Each loop turn consumes one item: it classifies the marker at pos_, works out the bytes the item
// itself occupies (head plus payload) and how many nested items it adds, then moves pos_ past it
// and replaces one pending item by those nested items. The walk ends when pending_ reaches zero,
// and pos_ is then the object's size. A nullopt return leaves pos_ and pending_ at the last
// complete item, so the next call with more bytes resumes there.
Result<std::optional<std::size_t>, DecodeError> ObjectSkipper::advance(std::span<const std::uint8_t> buf,
                                                                      std::size_t limit) {
  const std::uint64_t size = buf.size();
  while (pending_ > 0) {
    // Out of bytes between items: report incomplete with the state unchanged.
    if (pos_ >= size) return std::optional<std::size_t>();
    const std::uint8_t m = buf[pos_];
    std::uint64_t head = 1;       // marker plus fixed-width fields
    std::size_t len_width = 0;    // width of a length or count field right after the marker
    std::uint64_t len_factor = 0; // the field counts payload bytes (1), array items (1) or map pairs (2)
    bool counts_items = false;
    std::uint64_t items = 0;      // nested items of fixarray/fixmap

    // Fixints are the marker byte alone, so head stays 1.
    if (marker::is_pos_fixint(m) || marker::is_neg_fixint(m)) {
    } else if ((m & 0xf0) == marker::kFixMap) {
      // A fixmap holds its pair count in the low nibble and each pair is two items, so 0x82 adds 4
      // items.
      items = 2 * std::uint64_t(m & 0x0f);
    } else if ((m & 0xf0) == marker::kFixArray) {
      items = m & 0x0f;
    } else if ((m & 0xe0) == marker::kFixStr) {
      // A fixstr holds its length in the low five bits, so 0xa3 makes the item 1 + 3 = 4 bytes.
      head += m & 0x1f;
    } else {
      switch (m) {
        case marker::kNil:
        case marker::kFalse:
        case marker::kTrue: break;
        // 0xc1 is never valid, so the walk fails here instead of waiting for more bytes.
        case marker::kReserved: return err(DecodeError::invalid_data());
        case marker::kBin8:
        case marker::kStr8: len_width = 1; len_factor = 1; break;
        case marker::kBin16:
        case marker::kStr16: len_width = 2; len_factor = 1; break;
        case marker::kBin32:
        case marker::kStr32: len_width = 4; len_factor = 1; break;
        case marker::kExt8: len_width = 1; len_factor = 1; head += 1; break;  // + type byte
        case marker::kExt16: len_width = 2; len_factor = 1; head += 1; break;
        case marker::kExt32: len_width = 4; len_factor = 1; head += 1; break;
        case marker::kU8:
        case marker::kI8: head += 1; break;
        case marker::kU16:
        case marker::kI16: head += 2; break;
        case marker::kF32:
        case marker::kU32:
        case marker::kI32: head += 4; break;
        case marker::kF64:
        case marker::kU64:
        case marker::kI64: head += 8; break;
        // Each fixext is a type byte plus a fixed data size.
        case marker::kFixExt1: head += 1 + 1; break;
        case marker::kFixExt2: head += 1 + 2; break;
        case marker::kFixExt4: head += 1 + 4; break;
        case marker::kFixExt8: head += 1 + 8; break;
        case marker::kFixExt16: head += 1 + 16; break;
        // Array and map counts go to items, not payload; maps count each pair as two items.
        case marker::kArray16: len_width = 2; counts_items = true; len_factor = 1; break;
        case marker::kArray32: len_width = 4; counts_items = true; len_factor = 1; break;
        case marker::kMap16: len_width = 2; counts_items = true; len_factor = 2; break;
        case marker::kMap32: len_width = 4; counts_items = true; len_factor = 2; break;
        default: return err(DecodeError::invalid_data());  // unreachable: every marker is covered
      }
    }

    std::uint64_t payload = 0;
    if (len_width != 0) {
      head += len_width;
      // The marker and length field must be present to read the length; if they are not, the known
      // fixed part is still tested against the limit so an oversized header fails early.
      if (pos_ + 1 + len_width > size) {
        if (pos_ + head > limit) return err(DecodeError::too_large(pos_ + head, limit));
        return std::optional<std::size_t>();
      }
      // The length is scaled by len_factor: a map16 with count 3 yields 6 items.
      const std::uint64_t n = be(buf, static_cast<std::size_t>(pos_ + 1), len_width) * len_factor;
      if (counts_items) {
        items = n;
      } else {
        payload = n;
      }
    }
    // Every item still to walk takes at least one byte.
    const std::uint64_t end = pos_ + head + payload;
    // One pending item is consumed and its nested items join the rest; e.g. pending 1 with an
    // array of 2 gives after = 2.
    const std::uint64_t after = pending_ - 1 + items;
    // end + after is therefore a lower bound on the whole object's size, so exceeding the limit
    // fails at once, even while bytes are still missing.
    if (end + after > limit) return err(DecodeError::too_large(end + after, limit));
    // The item's body has not all arrived: the state stays at its start so the next call
    // re-examines this marker.
    if (end > size) return std::optional<std::size_t>();
    pos_ = end;
    pending_ = after;
  }
  // pending_ is zero here, so pos_ is the full object size; repeated calls return the same size
  // until reset().
  return std::optional<std::size_t>(static_cast<std::size_t>(pos_));
}

// A fresh skipper with the default limit walks the whole prefix in one call.
Result<std::optional<std::size_t>, DecodeError> object_size(std::span<const std::uint8_t> in) {
  ObjectSkipper s;
  return s.advance(in);
}

// The reader moves only when the whole object is present, so a false return or an error leaves it
// at the object's start.
Result<bool, DecodeError> skip_object(Reader& r) {
  auto n = VORN_TRY(object_size(r.rest()));
  if (!n) return false;
  (void)r.read_bytes(*n);
  return true;
}

void MsgPackBytesDecoder::feed(std::span<const std::uint8_t> bytes) {
  // Before appending, the consumed prefix is dropped once it is at least half the buffer, keeping
  // erase costs proportional to the data kept; e.g. a 10-byte buf_ with head_ 6 is cut to 4 bytes
  // first.
  if (head_ > 0 && head_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void MsgPackBytesDecoder::feed(std::vector<std::uint8_t>&& bytes) {
  // With nothing unread, the vector is adopted without copying and any consumed prefix is
  // discarded; otherwise its bytes are appended.
  if (buffered() == 0) {
    buf_ = std::move(bytes);
    head_ = 0;
    return;
  }
  feed(std::span<const std::uint8_t>(bytes));
}

// Walks only the unread bytes with the skipper, whose state persists across calls, so a large
// object fed in pieces is scanned once. On success it copies the object out, advances head_ and
// resets the skipper so the next object starts fresh.
Result<std::optional<std::vector<std::uint8_t>>, DecodeError> MsgPackBytesDecoder::next() {
  if (failed_) return err(*failed_);
  if (buffered() == 0) return std::optional<std::vector<std::uint8_t>>();
  auto walked = skipper_.advance(pending(), max_message_size_);
  if (!walked.ok()) {
    failed_ = walked.error();
    return err(std::move(walked).error());
  }
  // Incomplete: the skipper keeps its place for the next feed.
  if (!*walked) return std::optional<std::vector<std::uint8_t>>();
  const std::size_t n = **walked;
  auto first = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
  std::vector<std::uint8_t> out(first, first + static_cast<std::ptrdiff_t>(n));
  head_ += n;
  // All bytes consumed: emptying the buffer lets head_ restart at zero without an erase.
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
  // Required before the next object, because the skipper's pos_ was relative to the old head_.
  skipper_.reset();
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

// A stored error takes precedence; otherwise any unread byte gives BytesRemaining, whether or not
// it starts a complete object not yet taken by next().
Status<DecodeError> MsgPackBytesDecoder::finish() const {
  if (failed_) return err(*failed_);
  if (buffered() != 0) return err(DecodeError::bytes_remaining());
  return {};
}

// Swaps out the whole vector when nothing was consumed, otherwise copies the unread tail. The
// skipper is reset because its progress referred to the removed bytes; failed_ is kept.
std::vector<std::uint8_t> MsgPackBytesDecoder::take_buffered() {
  std::vector<std::uint8_t> out;
  if (head_ == 0) {
    out.swap(buf_);
  } else {
    out.assign(buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.end());
    buf_.clear();
  }
  head_ = 0;
  skipper_.reset();
  return out;
}

}  // namespace vorn::msgpack
