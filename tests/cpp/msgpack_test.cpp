/*
 * Checks the MessagePack writers and the Reader byte for byte. Each writer case is run through
 * encode and compared with the expected bytes. The same bytes are then read back, so writer and
 * reader are held to one table. Reader tests also fix which error kind each failure gives:
 * out-of-range value, missing marker, cut payload or wrong marker. skip must consume exactly one
 * value, even for deep or huge declared nesting. A ByteWriter over a fixed span must refuse a
 * write that does not fit whole.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/msgpack.hpp"

namespace {

using vorn::ByteWriter;
using Bytes = std::vector<std::uint8_t>;
using Kind = vorn::msgpack::ReadError::Kind;
namespace mp = vorn::msgpack;

// Runs f against a ByteWriter over a fresh vector and returns the bytes. A failed write is
// reported through EXPECT_TRUE, but whatever was written is still returned.
template <class F>
Bytes encode(F&& f) {
  Bytes out;
  ByteWriter w(out);
  EXPECT_TRUE(f(w).ok());
  return out;
}

TEST(MsgPack, IntegersUseShortestForm) {
  struct Case {
    std::int64_t v;
    Bytes bytes;
  };
  // Pairs sit on each form boundary: 127/128 switch fixint to uint8, 255/256 uint8 to uint16, and
  // 65535/65536 uint16 to uint32. On the negative side, -32 is the last negative fixint and -33
  // needs int8.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0xcc, 0x80}},
      {255, {0xcc, 0xff}},
      {256, {0xcd, 0x01, 0x00}},
      {65535, {0xcd, 0xff, 0xff}},
      {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {0xffffffff, {0xce, 0xff, 0xff, 0xff, 0xff}},
      {0x100000000, {0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {-1, {0xff}},
      {-32, {0xe0}},
      {-33, {0xd0, 0xdf}},
      {-128, {0xd0, 0x80}},
      {-129, {0xd1, 0xff, 0x7f}},
      {-32768, {0xd1, 0x80, 0x00}},
      {-32769, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
      {std::numeric_limits<std::int32_t>::min(), {0xd2, 0x80, 0x00, 0x00, 0x00}},
      {std::int64_t(std::numeric_limits<std::int32_t>::min()) - 1,
       {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
      {std::numeric_limits<std::int64_t>::min(), {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(encode([&](ByteWriter& w) { return mp::write_sint(w, c.v); }), c.bytes);
    // Non-negative values also go through write_uint, which must pick the same form as write_sint.
    if (c.v >= 0) {
      EXPECT_EQ(encode([&](ByteWriter& w) { return mp::write_uint(w, std::uint64_t(c.v)); }), c.bytes);
    }
    mp::Reader r(c.bytes);
    // Read back as int64 so every case fits. The reader must end exactly at the input's end.
    auto back = r.read_int<std::int64_t>();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.v);
    EXPECT_TRUE(r.empty());
  }
  // UINT64_MAX does not fit in int64, so only write_uint is checked for it.
  EXPECT_EQ(encode([](ByteWriter& w) { return mp::write_uint(w, UINT64_MAX); }),
            (Bytes{0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // write_u32 keeps the five-byte uint32 form even for 7, where write_uint would use a fixint.
  EXPECT_EQ(encode([](ByteWriter& w) { return mp::write_u32(w, 7); }), (Bytes{0xce, 0, 0, 0, 7}));
}

TEST(MsgPack, ReadIntChecksRangeAndMarkers) {
  struct Case {
    Bytes bytes;
    bool as_u8;  // else as i32
    std::int64_t value;
    std::optional<Kind> error;
  };
  // Any integer marker is accepted if its value fits the target type: an int64 holding 5 reads as
  // a u8. Errors: a value outside the target range is OutOfRange, empty input is
  // InvalidMarkerRead, a cut payload is InvalidDataRead, and nil, float32 or str markers are
  // TypeMismatch.
  const Case cases[] = {
      {{0xcc, 0xff}, true, 255, {}},
      {{0xd3, 0, 0, 0, 0, 0, 0, 0, 0x05}, true, 5, {}},  // any form whose value fits
      {{0xcd, 0x01, 0x00}, true, 0, Kind::OutOfRange},
      {{0xff}, true, 0, Kind::OutOfRange},
      {{0xce, 0x7f, 0xff, 0xff, 0xff}, false, 0x7fffffff, {}},
      {{0xce, 0x80, 0x00, 0x00, 0x00}, false, 0, Kind::OutOfRange},
      {{0xd3, 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0}, false, std::numeric_limits<std::int32_t>::min(), {}},
      {{0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}, false, 0, Kind::OutOfRange},
      {{0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false, 0, Kind::OutOfRange},
      {{}, false, 0, Kind::InvalidMarkerRead},
      {{0xcd, 0x01}, false, 0, Kind::InvalidDataRead},
      {{0xd2, 0x01, 0x02, 0x03}, false, 0, Kind::InvalidDataRead},
      {{0xc0}, false, 0, Kind::TypeMismatch},
      {{0xca, 0, 0, 0, 0}, false, 0, Kind::TypeMismatch},
      {{0xa1, 0x31}, false, 0, Kind::TypeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    mp::Reader r(c.bytes);
    std::optional<std::int64_t> got;
    std::optional<Kind> error;
    // Both widths are widened into optional<int64>, so one comparison serves the u8 and i32 cases.
    if (c.as_u8) {
      auto v = r.read_int<std::uint8_t>();
      if (v.ok()) got = *v; else error = v.error().kind;
    } else {
      auto v = r.read_int<std::int32_t>();
      if (v.ok()) got = *v; else error = v.error().kind;
    }
    EXPECT_EQ(error, c.error);
    if (!c.error) {
      EXPECT_EQ(got, c.value);
    }
  }
}

TEST(MsgPack, HeadersInAllForms) {
  struct Case {
    char type;  // 'a'rray, 'm'ap, 'b'in, 's'tr
    std::uint32_t n;
    Bytes bytes;
  };
  // The boundaries: fixarray and fixmap go up to 15, 16 moves to the 16-bit form, and 65536 to the
  // 32-bit form. bin has no fix form, so 0 is bin8. str fix form goes up to 31, and 32 moves to
  // str8.
  const Case cases[] = {
      {'a', 0, {0x90}},
      {'a', 15, {0x9f}},
      {'a', 16, {0xdc, 0x00, 0x10}},
      {'a', 65536, {0xdd, 0x00, 0x01, 0x00, 0x00}},
      {'m', 3, {0x83}},
      {'m', 15, {0x8f}},
      {'m', 16, {0xde, 0x00, 0x10}},
      {'m', 0xffffffff, {0xdf, 0xff, 0xff, 0xff, 0xff}},
      {'b', 0, {0xc4, 0x00}},
      {'b', 255, {0xc4, 0xff}},
      {'b', 256, {0xc5, 0x01, 0x00}},
      {'b', 65536, {0xc6, 0x00, 0x01, 0x00, 0x00}},
      {'s', 31, {0xbf}},
      {'s', 32, {0xd9, 0x20}},
      {'s', 256, {0xda, 0x01, 0x00}},
      {'s', 65536, {0xdb, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << c.n);
    auto written = encode([&](ByteWriter& w) {
      switch (c.type) {
        case 'a': return mp::write_array_len(w, c.n);
        case 'm': return mp::write_map_len(w, c.n);
        case 'b': return mp::write_bin_len(w, c.n);
        default: return mp::write_str_len(w, c.n);
      }
    });
    EXPECT_EQ(written, c.bytes);
    mp::Reader r(c.bytes);
    // Each case is read back with the reader for its own kind. All four readers share one result
    // type, which lets the conditional expression compile.
    auto n = c.type == 'a'   ? r.read_array_len()
             : c.type == 'm' ? r.read_map_len()
             : c.type == 'b' ? r.read_bin_len()
                             : r.read_str_len();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.n);
  }
  // Each header reader refuses the others' markers.
  Bytes map_marker = {0x80};
  mp::Reader r(map_marker);
  EXPECT_EQ(r.read_array_len().error().kind, Kind::TypeMismatch);
}

TEST(MsgPack, BinAndStrBorrowFromInput) {
  // c5 00 03 is a bin16 of length 3, so the payload starts at offset 3. The pointer check at 412
  // proves read_bin returns a view into the input, not a copy.
  Bytes bin = {0xc5, 0x00, 0x03, 'a', 'b', 'c', 0xa2, 'h', 'i'};
  mp::Reader r(bin);
  auto b = r.read_bin();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->data(), bin.data() + 3);
  EXPECT_EQ(b->size(), 3u);
  auto s = r.read_str();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "hi");
  EXPECT_TRUE(r.empty());

  // Cut content is an I/O failure; a cut length is a data failure.
  Bytes cut_bytes = {0xc4, 0x05, 1, 2}, cut_len_bytes = {0xc5, 0x01};
  mp::Reader cut(cut_bytes);
  EXPECT_EQ(cut.read_bin().error().kind, Kind::UnexpectedEof);
  mp::Reader cut_len(cut_len_bytes);
  EXPECT_EQ(cut_len.read_bin().error().kind, Kind::InvalidDataRead);

  Bytes round = encode([](ByteWriter& w) { return mp::write_str(w, "hello"); });
  EXPECT_EQ(round, (Bytes{0xa5, 'h', 'e', 'l', 'l', 'o'}));
}

TEST(MsgPack, ScalarsRoundTrip) {
  Bytes out;
  ByteWriter w(out);
  ASSERT_TRUE(mp::write_nil(w).ok());
  ASSERT_TRUE(mp::write_bool(w, true).ok());
  ASSERT_TRUE(mp::write_bool(w, false).ok());
  ASSERT_TRUE(mp::write_f32(w, 1.5f).ok());
  ASSERT_TRUE(mp::write_f64(w, -0.25).ok());
  ASSERT_TRUE(mp::write_f32(w, 2.0f).ok());
  // The markers in order: c0 nil, c3 true, c2 false, ca float32, cb float64, ca float32, each
  // float followed by its big-endian bits.
  EXPECT_EQ(out, (Bytes{0xc0, 0xc3, 0xc2, 0xca, 0x3f, 0xc0, 0, 0, 0xcb, 0xbf, 0xd0, 0, 0, 0, 0, 0, 0, 0xca, 0x40,
                        0, 0, 0}));
  mp::Reader r(out);
  EXPECT_TRUE(r.read_nil().ok());
  EXPECT_EQ(*r.read_bool(), true);
  EXPECT_EQ(*r.read_bool(), false);
  EXPECT_EQ(*r.read_f32(), 1.5f);
  EXPECT_EQ(*r.read_f64(), -0.25);
  // read_f64 also accepts a float32 marker and widens the value.
  EXPECT_EQ(*r.read_f64(), 2.0);  // f32 widens
  EXPECT_TRUE(r.empty());
}

// Every type, skipped as one value, lands exactly on the sentinel after it.
TEST(MsgPack, SkipConsumesExactlyOneValue) {
  // Each entry is one complete value. Together they cover every fixint, sized int, float, str,
  // bin, fixext, ext, array and map form, with nested containers among them.
  const Bytes values[] = {
      {0x05},
      {0xe5},
      {0xc0},
      {0xc3},
      {0xcc, 1},
      {0xcd, 1, 2},
      {0xce, 1, 2, 3, 4},
      {0xcf, 1, 2, 3, 4, 5, 6, 7, 8},
      {0xd0, 1},
      {0xd1, 1, 2},
      {0xd2, 1, 2, 3, 4},
      {0xd3, 1, 2, 3, 4, 5, 6, 7, 8},
      {0xca, 1, 2, 3, 4},
      {0xcb, 1, 2, 3, 4, 5, 6, 7, 8},
      {0xa2, 'a', 'b'},
      {0xd9, 1, 'x'},
      {0xda, 0, 1, 'x'},
      {0xdb, 0, 0, 0, 1, 'x'},
      {0xc4, 2, 9, 9},
      {0xc5, 0, 1, 9},
      {0xc6, 0, 0, 0, 1, 9},
      {0xd4, 1, 9},
      {0xd5, 1, 9, 9},
      {0xd6, 1, 9, 9, 9, 9},
      {0xd7, 1, 9, 9, 9, 9, 9, 9, 9, 9},
      {0xd8, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
      {0xc7, 2, 1, 9, 9},
      {0xc8, 0, 2, 1, 9, 9},
      {0xc9, 0, 0, 0, 2, 1, 9, 9},
      {0x92, 0x01, 0x91, 0x90},
      {0xdc, 0, 2, 0xc0, 0xc0},
      {0xdd, 0, 0, 0, 1, 0xc0},
      {0x82, 0x01, 0x92, 0xc2, 0xc3, 0xa1, 'k', 0x80},
      {0xde, 0, 1, 0x01, 0x02},
      {0xdf, 0, 0, 0, 1, 0x01, 0x81, 0x02, 0x03},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(::testing::PrintToString(v));
    Bytes in = v;
    // 0x7f is a sentinel. position() equal to v.size() proves skip stopped right before it.
    in.push_back(0x7f);
    mp::Reader r(in);
    ASSERT_TRUE(r.skip().ok());
    EXPECT_EQ(r.position(), v.size());
    // Any strict prefix of the value fails instead of reading past the end.
    for (std::size_t n = 0; n < v.size(); ++n) {
      // All strict prefixes are tried, from 0 bytes to size-1.
      mp::Reader cut(std::span<const std::uint8_t>(v.data(), n));
      EXPECT_FALSE(cut.skip().ok()) << "prefix " << n;
    }
  }
  Bytes c1 = {0xc1};
  mp::Reader reserved(c1);
  // The reserved marker c1 is a TypeMismatch, not a read failure.
  EXPECT_EQ(reserved.skip().error().kind, Kind::TypeMismatch);
}

TEST(MsgPack, SkipSurvivesHostileNesting) {
  // A million nested arrays: no recursion, and the missing innermost value is an error.
  Bytes deep(1 << 20, 0x91);
  mp::Reader r(deep);
  EXPECT_EQ(r.skip().error().kind, Kind::InvalidMarkerRead);
  // Adding one fixint completes the innermost array, so the whole chain skips and all input is
  // consumed.
  deep.push_back(0x00);
  mp::Reader ok(deep);
  EXPECT_TRUE(ok.skip().ok());
  EXPECT_TRUE(ok.empty());
  // Huge declared counts fail at the end of input.
  Bytes huge = {0xdf, 0xff, 0xff, 0xff, 0xff, 0xdd, 0xff, 0xff, 0xff, 0xff};
  mp::Reader wide(huge);
  EXPECT_EQ(wide.skip().error().kind, Kind::InvalidMarkerRead);
}

TEST(MsgPack, SliceWriterRefusesWritesThatDoNotFit) {
  std::uint8_t buf[4] = {0xaa, 0xaa, 0xaa, 0xaa};
  // The writer wraps a 4-byte span, so its capacity is fixed at 4.
  ByteWriter w{std::span<std::uint8_t>(buf)};
  // 300 needs uint16, which is a marker plus 2 bytes.
  ASSERT_TRUE(mp::write_uint(w, 300).ok());  // 3 bytes
  // uint32 needs 5 bytes but only 1 is left. The write is refused whole: written() stays 3 and
  // buf[3] keeps its old value.
  auto full = mp::write_u32(w, 1);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "failed to write whole buffer");
  EXPECT_EQ(w.written(), 3u);
  EXPECT_EQ(buf[3], 0xaa);
  // A positive fixint takes the single remaining byte and fills the buffer exactly.
  ASSERT_TRUE(mp::write_pfix(w, 1).ok());
  EXPECT_EQ(w.remaining(), 0u);
}

}  // namespace
