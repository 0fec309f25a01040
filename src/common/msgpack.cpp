/*
 * Encodes and decodes MessagePack values one primitive at a time. Reader walks a borrowed span
 * with a forward-only position, checks the bytes left before touching them, and gets its
 * big-endian fields from read_be. The write functions pick the shortest form for integers and
 * length headers through put_be and put_len. Callers compose the primitives: a header such as
 * read_array_len is followed by that many element reads.
 */
#include "common/msgpack.hpp"

#include <bit>
#include <cstring>

namespace vorn::msgpack {

namespace {

using Kind = ReadError::Kind;

Err<ReadError> fail(Kind kind) { return err(ReadError{kind}); }

// Writes `marker` followed by the low `width` bytes of `v`, big-endian, in one piece.
Status<IoError> put_be(ByteWriter& w, std::uint8_t m, std::uint64_t v, std::size_t width) {
  // One marker byte plus at most eight data bytes, so width must not exceed 8. Example: marker
  // 0xcd, value 0x1234, width 2 writes cd 12 34.
  std::uint8_t buf[9];
  buf[0] = m;
  for (std::size_t i = 0; i < width; ++i) buf[1 + i] = std::uint8_t(v >> (8 * (width - 1 - i)));
  return w.write(std::span<const std::uint8_t>(buf, 1 + width));
}

// Writes a length header: the fix form when `fix_max` allows it, else the first
// wide form that holds `n` (widths of 1, 2, 4 bytes for the three markers given;
// a zero marker means the form does not exist).
Status<IoError> put_len(ByteWriter& w, std::uint32_t n, std::uint8_t fix, std::uint32_t fix_max,
                        std::uint8_t m8, std::uint8_t m16, std::uint8_t m32) {
  // Fix forms carry the length in their low bits: an array of 3 is 0x90 | 3 = 0x93.
  if (fix != 0 && n <= fix_max) return w.put(std::uint8_t(fix | n));
  // Arrays and maps pass no 8-bit marker, so a length of 20 goes straight to the 16-bit form; for
  // bins, 200 takes the 8-bit form.
  if (m8 != 0 && n <= 0xff) return put_be(w, m8, n, 1);
  if (n <= 0xffff) return put_be(w, m16, n, 2);
  return put_be(w, m32, n, 4);
}

}  // namespace

// UnexpectedEof reports the same text as an I/O read that could not fill its buffer.
std::string ReadError::message() const {
  switch (kind) {
    case Kind::InvalidMarkerRead: return "failed to read MessagePack marker";
    case Kind::InvalidDataRead: return "failed to read MessagePack data";
    case Kind::TypeMismatch: return "the type decoded isn't match with the expected one";
    case Kind::OutOfRange: return "out of range integral type conversion attempted";
    case Kind::UnexpectedEof: return kFillBufferText;
  }
  return "unknown MessagePack read error";
}

std::span<const std::uint8_t> Reader::take_rest() {
  auto r = rest();
  pos_ = in_.size();
  return r;
}


// Fails before moving the position when fewer than width bytes remain. Bytes accumulate most
// significant first: 01 02 with width 2 gives 258.
Result<std::uint64_t, ReadError> Reader::read_be(std::size_t width) {
  if (remaining() < width) return fail(Kind::InvalidDataRead);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | in_[pos_ + i];
  pos_ += width;
  return v;
}


Result<Unit, ReadError> Reader::read_nil() {
  std::uint8_t m = VORN_TRY(read_marker());
  if (m != marker::kNil) return fail(Kind::TypeMismatch);
  return Unit{};
}

Result<bool, ReadError> Reader::read_bool() {
  std::uint8_t m = VORN_TRY(read_marker());
  if (m == marker::kTrue) return true;
  if (m == marker::kFalse) return false;
  return fail(Kind::TypeMismatch);
}

Result<std::uint8_t, ReadError> Reader::read_pfix() {
  std::uint8_t m = VORN_TRY(read_marker());
  if (!marker::is_pos_fixint(m)) return fail(Kind::TypeMismatch);
  return m;
}

// Non-negative results from the signed forms are stored as unsigned, so read_int range-checks each
// value by its sign alone, whatever encoding carried it.
Result<Reader::AnyInt, ReadError> Reader::read_any_int() {
  std::uint8_t m = VORN_TRY(read_marker());
  if (marker::is_pos_fixint(m)) return AnyInt{false, m, 0};
  // A negative fixint is the byte itself read as int8: 0xff is -1, 0xe0 is -32.
  if (marker::is_neg_fixint(m)) return AnyInt{true, 0, std::int8_t(m)};
  switch (m) {
    case marker::kU8: return AnyInt{false, VORN_TRY(read_be(1)), 0};
    case marker::kU16: return AnyInt{false, VORN_TRY(read_be(2)), 0};
    case marker::kU32: return AnyInt{false, VORN_TRY(read_be(4)), 0};
    case marker::kU64: return AnyInt{false, VORN_TRY(read_be(8)), 0};
    case marker::kI8:
    case marker::kI16:
    case marker::kI32:
    case marker::kI64: {
      // The signed markers are consecutive (0xd0 to 0xd3), giving widths 1, 2, 4 and 8.
      std::size_t width = std::size_t(1) << (m - marker::kI8);
      std::uint64_t raw = VORN_TRY(read_be(width));
      // Sign-extend from `width` bytes.
      std::size_t shift = 64 - 8 * width;
      // Example: width 2, raw 0xfffe; shifting left by 48 puts the sign bit on top, and the
      // arithmetic right shift brings back -2.
      std::int64_t v = std::int64_t(raw << shift) >> shift;
      if (v >= 0) return AnyInt{false, std::uint64_t(v), 0};
      return AnyInt{true, 0, v};
    }
    default: return fail(Kind::TypeMismatch);
  }
}

Result<float, ReadError> Reader::read_f32() {
  std::uint8_t m = VORN_TRY(read_marker());
  if (m != marker::kF32) return fail(Kind::TypeMismatch);
  // The four big-endian bytes are the float's bit pattern, reinterpreted without numeric
  // conversion.
  return std::bit_cast<float>(std::uint32_t(VORN_TRY(read_be(4))));
}

Result<double, ReadError> Reader::read_f64() {
  std::uint8_t m = VORN_TRY(read_marker());
  // A 32-bit float is accepted and widened, which is exact.
  if (m == marker::kF32) return double(std::bit_cast<float>(std::uint32_t(VORN_TRY(read_be(4)))));
  if (m != marker::kF64) return fail(Kind::TypeMismatch);
  return std::bit_cast<double>(VORN_TRY(read_be(8)));
}

Result<std::uint32_t, ReadError> Reader::read_array_len() {
  std::uint8_t m = VORN_TRY(read_marker());
  // Fixarray markers are 0x90 to 0x9f, with the count in the low nibble; 0x93 is 3.
  if ((m & 0xf0) == marker::kFixArray) return std::uint32_t(m & 0x0f);
  if (m == marker::kArray16) return std::uint32_t(VORN_TRY(read_be(2)));
  if (m == marker::kArray32) return std::uint32_t(VORN_TRY(read_be(4)));
  return fail(Kind::TypeMismatch);
}

Result<std::uint32_t, ReadError> Reader::read_map_len() {
  std::uint8_t m = VORN_TRY(read_marker());
  if ((m & 0xf0) == marker::kFixMap) return std::uint32_t(m & 0x0f);
  if (m == marker::kMap16) return std::uint32_t(VORN_TRY(read_be(2)));
  if (m == marker::kMap32) return std::uint32_t(VORN_TRY(read_be(4)));
  return fail(Kind::TypeMismatch);
}

Result<std::uint32_t, ReadError> Reader::read_bin_len() {
  std::uint8_t m = VORN_TRY(read_marker());
  if (m < marker::kBin8 || m > marker::kBin32) return fail(Kind::TypeMismatch);
  // Bin 8/16/32 are 0xc4 to 0xc6, so the shift gives length widths 1, 2 and 4.
  return std::uint32_t(VORN_TRY(read_be(std::size_t(1) << (m - marker::kBin8))));
}

Result<std::uint32_t, ReadError> Reader::read_str_len() {
  std::uint8_t m = VORN_TRY(read_marker());
  // Fixstr spans 0xa0 to 0xbf with a five-bit length; then str 8/16/32 (0xd9 to 0xdb) take widths
  // 1, 2 and 4.
  if ((m & 0xe0) == marker::kFixStr) return std::uint32_t(m & 0x1f);
  if (m < marker::kStr8 || m > marker::kStr32) return fail(Kind::TypeMismatch);
  return std::uint32_t(VORN_TRY(read_be(std::size_t(1) << (m - marker::kStr8))));
}

Result<std::span<const std::uint8_t>, ReadError> Reader::read_bin() {
  std::uint32_t n = VORN_TRY(read_bin_len());
  return read_bytes(n);
}

Result<std::string_view, ReadError> Reader::read_str() {
  std::uint32_t n = VORN_TRY(read_str_len());
  auto bytes = VORN_TRY(read_bytes(n));
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Status<ReadError> Reader::skip() {
  // Values still to skip. Each step consumes at least one byte, so the loop is
  // bounded by the input length; 64 bits cannot overflow from 32-bit counts.
  std::uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    std::uint8_t m = VORN_TRY(read_marker());
    if (marker::is_pos_fixint(m) || marker::is_neg_fixint(m)) continue;
    if ((m & 0xf0) == marker::kFixMap) {
      // Each map entry is a key and a value: 0x82 adds four pending values.
      pending += 2 * std::uint64_t(m & 0x0f);
      continue;
    }
    if ((m & 0xf0) == marker::kFixArray) {
      pending += m & 0x0f;
      continue;
    }
    if ((m & 0xe0) == marker::kFixStr) {
      VORN_TRY(read_bytes(m & 0x1f));
      continue;
    }
    std::size_t data = 0;     // fixed-width data after the marker
    std::size_t len_width = 0;  // width of a length field, for variable content
    bool ext = false;
    switch (m) {
      case marker::kNil:
      case marker::kFalse:
      case marker::kTrue: continue;
      case marker::kReserved: return fail(Kind::TypeMismatch);
      case marker::kBin8:
      case marker::kStr8: len_width = 1; break;
      case marker::kBin16:
      case marker::kStr16: len_width = 2; break;
      case marker::kBin32:
      case marker::kStr32: len_width = 4; break;
      case marker::kExt8: len_width = 1; ext = true; break;
      case marker::kExt16: len_width = 2; ext = true; break;
      case marker::kExt32: len_width = 4; ext = true; break;
      case marker::kU8:
      case marker::kI8: data = 1; break;
      case marker::kU16:
      case marker::kI16: data = 2; break;
      case marker::kF32:
      case marker::kU32:
      case marker::kI32: data = 4; break;
      case marker::kF64:
      case marker::kU64:
      case marker::kI64: data = 8; break;
      // Fixext data is one type byte followed by 1 to 16 payload bytes.
      case marker::kFixExt1: data = 1 + 1; break;
      case marker::kFixExt2: data = 1 + 2; break;
      case marker::kFixExt4: data = 1 + 4; break;
      case marker::kFixExt8: data = 1 + 8; break;
      case marker::kFixExt16: data = 1 + 16; break;
      // Wide container headers add their counts, doubled for maps, and the elements come up in
      // later iterations.
      case marker::kArray16: pending += VORN_TRY(read_be(2)); continue;
      case marker::kArray32: pending += VORN_TRY(read_be(4)); continue;
      case marker::kMap16: pending += 2 * VORN_TRY(read_be(2)); continue;
      case marker::kMap32: pending += 2 * VORN_TRY(read_be(4)); continue;
      default: return fail(Kind::TypeMismatch);  // unreachable: every marker is covered
    }
    if (len_width != 0) {
      std::uint64_t n = VORN_TRY(read_be(len_width));
      // Extensions carry a type byte between the length and the payload.
      if (ext) VORN_TRY(read_be(1));  // extension type
      VORN_TRY(read_bytes(n));
    } else if (remaining() < data) {
      return fail(Kind::InvalidDataRead);
    } else {
      pos_ += data;
    }
  }
  return {};
}

Status<IoError> write_nil(ByteWriter& w) { return w.put(marker::kNil); }

Status<IoError> write_bool(ByteWriter& w, bool v) { return w.put(v ? marker::kTrue : marker::kFalse); }

// The value is masked to seven bits, so 0x85 would go out as 0x05.
Status<IoError> write_pfix(ByteWriter& w, std::uint8_t v) { return w.put(v & marker::kPosFixIntMax); }

// Example: 5 is the single byte 05, 200 becomes cc c8, and 70000 becomes ce 00 01 11 70.
Status<IoError> write_uint(ByteWriter& w, std::uint64_t v) {
  if (v <= marker::kPosFixIntMax) return w.put(std::uint8_t(v));
  if (v <= 0xff) return put_be(w, marker::kU8, v, 1);
  if (v <= 0xffff) return put_be(w, marker::kU16, v, 2);
  if (v <= 0xffffffff) return put_be(w, marker::kU32, v, 4);
  return put_be(w, marker::kU64, v, 8);
}

Status<IoError> write_sint(ByteWriter& w, std::int64_t v) {
  if (v >= 0) return write_uint(w, std::uint64_t(v));
  // From -32 to -1 the low byte of two's complement is the negative fixint itself: -1 gives 0xff.
  if (v >= -32) return w.put(std::uint8_t(v));
  // The conversion to uint64 keeps two's complement, and put_be takes its low bytes: -100 gives d0
  // 9c.
  if (v >= -128) return put_be(w, marker::kI8, std::uint64_t(v), 1);
  if (v >= -32768) return put_be(w, marker::kI16, std::uint64_t(v), 2);
  if (v >= std::numeric_limits<std::int32_t>::min()) return put_be(w, marker::kI32, std::uint64_t(v), 4);
  return put_be(w, marker::kI64, std::uint64_t(v), 8);
}

Status<IoError> write_u32(ByteWriter& w, std::uint32_t v) { return put_be(w, marker::kU32, v, 4); }

Status<IoError> write_f32(ByteWriter& w, float v) {
  return put_be(w, marker::kF32, std::bit_cast<std::uint32_t>(v), 4);
}

Status<IoError> write_f64(ByteWriter& w, double v) {
  return put_be(w, marker::kF64, std::bit_cast<std::uint64_t>(v), 8);
}

Status<IoError> write_array_len(ByteWriter& w, std::uint32_t n) {
  // Fixarray holds up to 15 elements; with no 8-bit array form, 16 elements take dc 00 10.
  return put_len(w, n, marker::kFixArray, 15, 0, marker::kArray16, marker::kArray32);
}

Status<IoError> write_map_len(ByteWriter& w, std::uint32_t n) {
  return put_len(w, n, marker::kFixMap, 15, 0, marker::kMap16, marker::kMap32);
}

Status<IoError> write_bin_len(ByteWriter& w, std::uint32_t n) {
  // Bins have no fix form, so even an empty one is c4 00.
  return put_len(w, n, 0, 0, marker::kBin8, marker::kBin16, marker::kBin32);
}

Status<IoError> write_str_len(ByteWriter& w, std::uint32_t n) {
  // Strings up to 31 bytes use fixstr, then str 8 up to 255.
  return put_len(w, n, marker::kFixStr, 31, marker::kStr8, marker::kStr16, marker::kStr32);
}

namespace {
constexpr const char* kTooLongText = "value too long for a MessagePack length";
}

Status<IoError> write_bin(ByteWriter& w, std::span<const std::uint8_t> bytes) {
  // Checked before the header is written, so nothing reaches the writer on failure and the cast
  // below cannot truncate.
  if (bytes.size() > 0xffffffff) return err(IoError{kTooLongText});
  VORN_TRY(write_bin_len(w, std::uint32_t(bytes.size())));
  return w.write(bytes);
}

Status<IoError> write_str(ByteWriter& w, std::string_view s) {
  if (s.size() > 0xffffffff) return err(IoError{kTooLongText});
  VORN_TRY(write_str_len(w, std::uint32_t(s.size())));
  return w.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace vorn::msgpack
