// MessagePack primitives: a bounds-checked reader over borrowed bytes and
// shortest-form writers into a ByteWriter. Values, not exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

namespace vorn::msgpack {

namespace marker {
inline constexpr std::uint8_t kPosFixIntMax = 0x7f;
inline constexpr std::uint8_t kFixMap = 0x80;
inline constexpr std::uint8_t kFixArray = 0x90;
inline constexpr std::uint8_t kFixStr = 0xa0;
inline constexpr std::uint8_t kNil = 0xc0;
inline constexpr std::uint8_t kReserved = 0xc1;
inline constexpr std::uint8_t kFalse = 0xc2;
inline constexpr std::uint8_t kTrue = 0xc3;
inline constexpr std::uint8_t kBin8 = 0xc4;
inline constexpr std::uint8_t kBin16 = 0xc5;
inline constexpr std::uint8_t kBin32 = 0xc6;
inline constexpr std::uint8_t kExt8 = 0xc7;
inline constexpr std::uint8_t kExt16 = 0xc8;
inline constexpr std::uint8_t kExt32 = 0xc9;
inline constexpr std::uint8_t kF32 = 0xca;
inline constexpr std::uint8_t kF64 = 0xcb;
inline constexpr std::uint8_t kU8 = 0xcc;
inline constexpr std::uint8_t kU16 = 0xcd;
inline constexpr std::uint8_t kU32 = 0xce;
inline constexpr std::uint8_t kU64 = 0xcf;
inline constexpr std::uint8_t kI8 = 0xd0;
inline constexpr std::uint8_t kI16 = 0xd1;
inline constexpr std::uint8_t kI32 = 0xd2;
inline constexpr std::uint8_t kI64 = 0xd3;
inline constexpr std::uint8_t kFixExt1 = 0xd4;
inline constexpr std::uint8_t kFixExt2 = 0xd5;
inline constexpr std::uint8_t kFixExt4 = 0xd6;
inline constexpr std::uint8_t kFixExt8 = 0xd7;
inline constexpr std::uint8_t kFixExt16 = 0xd8;
inline constexpr std::uint8_t kStr8 = 0xd9;
inline constexpr std::uint8_t kStr16 = 0xda;
inline constexpr std::uint8_t kStr32 = 0xdb;
inline constexpr std::uint8_t kArray16 = 0xdc;
inline constexpr std::uint8_t kArray32 = 0xdd;
inline constexpr std::uint8_t kMap16 = 0xde;
inline constexpr std::uint8_t kMap32 = 0xdf;
inline constexpr std::uint8_t kNegFixIntMin = 0xe0;

constexpr bool is_pos_fixint(std::uint8_t m) { return m <= kPosFixIntMax; }
constexpr bool is_neg_fixint(std::uint8_t m) { return m >= kNegFixIntMin; }
}  // namespace marker

struct ReadError {
  enum class Kind {
    InvalidMarkerRead,  // no byte left for the marker
    InvalidDataRead,    // the fixed-width data after a marker is cut short
    TypeMismatch,       // the marker is not one the caller accepts
    OutOfRange,         // an integer that does not fit the requested type
    UnexpectedEof,      // the content of a string, binary or extension is cut short (an I/O failure)
  };
  Kind kind;

  std::string message() const;
  bool operator==(const ReadError&) const = default;
};

// The I/O text of a read that ran out of content bytes.
inline constexpr const char* kFillBufferText = "failed to fill whole buffer";

// A cursor over borrowed bytes. Every read is bounds-checked; views it returns
// point into the input. After a failed read the position is arbitrary.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : in_(input) {}
  // The reader borrows: a temporary buffer would dangle.
  explicit Reader(std::vector<std::uint8_t>&&) = delete;

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool empty() const { return pos_ == in_.size(); }
  std::span<const std::uint8_t> rest() const { return in_.subspan(pos_); }
  std::span<const std::uint8_t> consumed() const { return in_.first(pos_); }
  // Consumes and returns every byte left.
  std::span<const std::uint8_t> take_rest();

  Result<std::uint8_t, ReadError> peek_marker() const {
    if (empty()) return err(ReadError{ReadError::Kind::InvalidMarkerRead});
    return in_[pos_];
  }
  Result<std::uint8_t, ReadError> read_marker() {
    if (empty()) return err(ReadError{ReadError::Kind::InvalidMarkerRead});
    return in_[pos_++];
  }

  Result<Unit, ReadError> read_nil();
  Result<bool, ReadError> read_bool();
  // A positive fixint (0x00-0x7f) only.
  Result<std::uint8_t, ReadError> read_pfix();

  // Any integer encoding whose value fits T.
  template <class T>
  Result<T, ReadError> read_int();

  Result<float, ReadError> read_f32();
  // 0xcb, or 0xca widened.
  Result<double, ReadError> read_f64();

  // Headers: fix, 16- and 32-bit forms.
  Result<std::uint32_t, ReadError> read_array_len();
  Result<std::uint32_t, ReadError> read_map_len();
  Result<std::uint32_t, ReadError> read_bin_len();
  Result<std::uint32_t, ReadError> read_str_len();

  // Bin 8/16/32 and its bytes.
  Result<std::span<const std::uint8_t>, ReadError> read_bin();
  // Fixstr and str 8/16/32, bytes as they are (no UTF-8 check).
  Result<std::string_view, ReadError> read_str();

  // Raw bytes; UnexpectedEof when fewer are left.
  Result<std::span<const std::uint8_t>, ReadError> read_bytes(std::size_t n) {
    if (remaining() < n) return err(ReadError{ReadError::Kind::UnexpectedEof});
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // Skips one complete value of any type, nested ones included. Iterative:
  // nesting depth costs no stack. TypeMismatch means the reserved marker 0xc1;
  // every other failure means the input ended inside the value.
  Status<ReadError> skip();

 private:
  // Any integer, as (is_negative, magnitude-or-value) pair.
  struct AnyInt {
    bool negative;
    std::uint64_t u;  // the value when !negative
    std::int64_t i;   // the value when negative
  };
  Result<AnyInt, ReadError> read_any_int();
  Result<std::uint64_t, ReadError> read_be(std::size_t width);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

template <class T>
Result<T, ReadError> Reader::read_int() {
  static_assert(std::numeric_limits<T>::is_integer && sizeof(T) <= 8);
  AnyInt v = VORN_TRY(read_any_int());
  if (v.negative) {
    if (!std::in_range<T>(v.i)) return err(ReadError{ReadError::Kind::OutOfRange});
    return static_cast<T>(v.i);
  }
  if (!std::in_range<T>(v.u)) return err(ReadError{ReadError::Kind::OutOfRange});
  return static_cast<T>(v.u);
}

// Writers. Integers take the shortest encoding that holds the value.
Status<IoError> write_nil(ByteWriter& w);
Status<IoError> write_bool(ByteWriter& w, bool v);
// A positive fixint; `v` must be at most 0x7f.
Status<IoError> write_pfix(ByteWriter& w, std::uint8_t v);
// Positive fixint, or 0xcc/0xcd/0xce/0xcf.
Status<IoError> write_uint(ByteWriter& w, std::uint64_t v);
// Fixints, then the smallest of the unsigned forms for non-negative values and
// the signed forms for negative ones.
Status<IoError> write_sint(ByteWriter& w, std::int64_t v);
// 0xce and four bytes, whatever the value.
Status<IoError> write_u32(ByteWriter& w, std::uint32_t v);
Status<IoError> write_f32(ByteWriter& w, float v);
Status<IoError> write_f64(ByteWriter& w, double v);
Status<IoError> write_array_len(ByteWriter& w, std::uint32_t n);
Status<IoError> write_map_len(ByteWriter& w, std::uint32_t n);
Status<IoError> write_bin_len(ByteWriter& w, std::uint32_t n);
Status<IoError> write_str_len(ByteWriter& w, std::uint32_t n);
// Header and bytes. Inputs longer than 2^32 - 1 bytes cannot be encoded and
// fail with an I/O error.
Status<IoError> write_bin(ByteWriter& w, std::span<const std::uint8_t> bytes);
Status<IoError> write_str(ByteWriter& w, std::string_view s);

}  // namespace vorn::msgpack
