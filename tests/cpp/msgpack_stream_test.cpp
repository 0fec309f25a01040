// MessagePack stream framing: object extents and the incremental decoder.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/msgpack.hpp"
#include "common/msgpack_stream.hpp"
#include "test_util.hpp"

namespace {

using namespace vorn;
using namespace vorn::msgpack;
using vorn::test::Bytes;
using vorn::test::cat;
using vorn::test::hex;

// Random valid MessagePack values covering every marker family.
void random_value(std::mt19937& rng, ByteWriter& w, int depth) {
  // pick(n) draws a value in [0, n) from the shared generator, so a fixed seed always replays the
  // same sequence of values.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto blob = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // Past depth 3 only kinds 0 to 8 are drawn, which are all scalars, strings, bins or extensions,
  // so nesting stops there. Above that, kinds 9 and 10 give arrays and 11 (the default case) gives
  // maps.
  const int kind = pick(depth > 3 ? 9 : 12);
  switch (kind) {
    // Half the draws are positive fixints below 128. The rest join two 32-bit draws into one
    // 64-bit value, so the wider uint forms also appear.
    case 0: (void)write_uint(w, rng() % 2 ? rng() % 128 : (std::uint64_t{rng()} << 32 | rng())); break;
    case 1: (void)write_sint(w, -static_cast<std::int64_t>(rng() % 100000)); break;
    case 2: (void)write_nil(w); break;
    case 3: (void)write_bool(w, pick(2) == 1); break;
    case 4: (void)write_f32(w, 1.5f); break;
    case 5: (void)write_f64(w, -2.25); break;
    // One string in three is 300 bytes, too long for str8, so str16 is used. The others are 0 to
    // 39 bytes and fit fixstr or str8.
    case 6: (void)write_str(w, std::string(static_cast<std::size_t>(pick(3) == 0 ? 300 : pick(40)), 'x')); break;
    // One bin in twelve is 70000 bytes, which is above 65535 and needs bin32. The others are at
    // most 299 bytes and fit bin8 or bin16.
    case 7: (void)write_bin(w, blob(static_cast<std::size_t>(pick(12) == 0 ? 70000 : pick(300)))); break;
    case 8: {  // extensions: fixext 1..16, ext 8/16/32
      // Each fixext marker pairs, index for index, with its payload length in fixlen. The value is
      // written as the marker, a type byte and then the payload.
      static const std::uint8_t fixext[] = {0xd4, 0xd5, 0xd6, 0xd7, 0xd8};
      static const std::size_t fixlen[] = {1, 2, 4, 8, 16};
      int f = pick(8);
      if (f < 5) {
        (void)w.put(fixext[f]);
        (void)w.put(7);
        (void)w.write(blob(fixlen[f]));
      } else {
        // Each length forces its form: 20 fits ext8's one-byte length, 300 needs ext16, and 66000
        // is above 65535 and needs ext32. Lengths are big-endian, and ext32's top byte is 0
        // because 66000 is below 2^24.
        const std::size_t n = f == 5 ? 20 : f == 6 ? 300 : 66000;
        if (f == 5) (void)w.write(Bytes{0xc7, static_cast<std::uint8_t>(n)});
        if (f == 6) (void)w.write(Bytes{0xc8, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        if (f == 7)
          (void)w.write(Bytes{0xc9, 0, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n)});
        (void)w.put(3);
        (void)w.write(blob(n));
      }
      break;
    }
    case 9:
    case 10: {
      // One array in four has 20 items, above fixarray's limit of 15, so array16 is used. The rest
      // have 0 to 4 items.
      const std::uint32_t n = static_cast<std::uint32_t>(pick(4) == 0 ? 20 : pick(5));
      (void)write_array_len(w, n);
      for (std::uint32_t i = 0; i < n; ++i) random_value(rng, w, depth + 1);
      break;
    }
    default: {
      // A map of 17 pairs is too big for fixmap's limit of 15 and forces map16.
      const std::uint32_t n = static_cast<std::uint32_t>(pick(4) == 0 ? 17 : pick(4));
      (void)write_map_len(w, n);
      // A map of n pairs needs 2*n values, since keys and values are both generated.
      for (std::uint32_t i = 0; i < 2 * n; ++i) random_value(rng, w, depth + 1);
      break;
    }
  }
}

// Each random value is followed by c0 c1 93. The measured size must equal the value's own length,
// so object_size must stop at the value's end without reading the tail, which includes the
// reserved c1.
TEST(MsgPackStream, ObjectSizeOfEveryPrefix) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Bytes obj;
    ByteWriter w(obj);
    random_value(rng, w, 0);
    Bytes with_tail = cat({obj, hex("c0 c1 93")});
    auto full = object_size(with_tail);
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(full->value_or(0), obj.size()) << "round " << round;
    // Every strict prefix is incomplete, never an error or a short object.
    const std::size_t step = obj.size() > 2000 ? obj.size() / 64 : 1;
    for (std::size_t n = 0; n < obj.size(); n += step) {
      // An incomplete input is ok() with an empty optional. The loop includes the empty prefix, n
      // = 0.
      auto part = object_size(std::span(obj).first(n));
      ASSERT_TRUE(part.ok());
      ASSERT_FALSE(part->has_value()) << "prefix " << n << " of " << obj.size();
    }
  }
}

// object_size is checked against Reader::skip on random byte strings. When skip succeeds, the size
// must equal skip's end position. A TypeMismatch from skip must be InvalidData here. Any other
// skip failure means the input ran short, so the result must be incomplete.
TEST(MsgPackStream, AgreesWithReaderSkipOnArbitraryBytes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    Bytes b(1 + rng() % 24);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // A first byte of 0x80 to 0x9f makes half the inputs fixmaps or fixarrays, so container
    // counting is tested far more often than random bytes would allow.
    if (round % 2 == 0) b[0] = static_cast<std::uint8_t>(0x80 + rng() % 0x20);  // maps and arrays first
    auto size = object_size(b);
    Reader r(b);
    auto skipped = r.skip();
    if (skipped.ok()) {
      ASSERT_TRUE(size.ok());
      ASSERT_EQ(size->value_or(0), r.position());
    } else if (skipped.error().kind == ReadError::Kind::TypeMismatch) {
      ASSERT_FALSE(size.ok());
      ASSERT_EQ(size.error().kind, DecodeError::Kind::InvalidData);
    } else {
      ASSERT_TRUE(size.ok());
      ASSERT_FALSE(size->has_value());
    }
  }
}

TEST(MsgPackStream, SkipObjectMovesReaderOnlyWhenComplete) {
  // The map {"a":1,"b":[2,3]} followed by ff. The skip must take exactly 9 bytes and leave ff
  // unread.
  Bytes b = hex("82 a1 61 01 a1 62 92 02 03 ff");
  Reader r(b);
  auto done = skip_object(r);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done);
  EXPECT_EQ(r.position(), 9u);

  // The same map cut before its last element. The result is false and the reader stays at 0, so a
  // caller can retry after more bytes arrive.
  Bytes cut = hex("82 a1 61 01 a1 62 92 02");
  Reader partial(cut);
  auto not_yet = skip_object(partial);
  ASSERT_TRUE(not_yet.ok());
  EXPECT_FALSE(*not_yet);
  EXPECT_EQ(partial.position(), 0u);

  // c1 inside an array is an error, not an incomplete input.
  Bytes bad = hex("92 01 c1");
  Reader invalid(bad);
  auto e = skip_object(invalid);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), DecodeError::invalid_data());
}

TEST(MsgPackStream, DecoderCutsFragmentsIntoMessages) {
  // {"Ping": {"id": 7}} in three fragments, then two objects in one fragment.
  const Bytes ping = cat({hex("81 a4"), Bytes{'P', 'i', 'n', 'g'}, hex("81 a2"), Bytes{'i', 'd'}, hex("07")});
  MsgPackBytesDecoder d;
  // The first two bytes are only the fixmap header and the str header, so no message can be cut
  // yet.
  d.feed(std::span(ping).first(2));
  EXPECT_FALSE(d.next()->has_value());
  d.feed(std::span(ping).subspan(2, 5));
  EXPECT_FALSE(d.next()->has_value());
  d.feed(std::span(ping).subspan(7));
  auto m = d.next();
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ(**m, ping);
  EXPECT_FALSE(d.next()->has_value());
  EXPECT_TRUE(d.finish().ok());

  // c3 is a whole value (true) and 92 01 a1 78 is the array [1, "x"]. dc starts an array16 whose
  // two-byte count has not arrived.
  d.feed(hex("c3 92 01 a1 78 dc"));
  EXPECT_EQ(d.next()->value(), hex("c3"));
  EXPECT_EQ(d.next()->value(), hex("92 01 a1 78"));
  EXPECT_FALSE(d.next()->has_value());
  EXPECT_EQ(d.buffered(), 1u);
  // The stream ends inside the next object.
  d.feed(hex("00"));
  EXPECT_FALSE(d.next()->has_value());
  // finish() fails while part of an object is buffered. take_buffered returns those bytes and
  // empties the buffer, after which finish() succeeds.
  EXPECT_EQ(d.finish().error().message(), "bytes remaining on stream");
  EXPECT_EQ(d.take_buffered(), hex("dc 00"));
  EXPECT_TRUE(d.finish().ok());
}

TEST(MsgPackStream, DecoderByteByByteMatchesWhole) {
  std::mt19937 rng(3);
  Bytes stream;
  std::vector<Bytes> objects;
  for (int i = 0; i < 40; ++i) {
    Bytes obj;
    ByteWriter w(obj);
    // Starting at depth 2 keeps nesting shallow, so the stream of 40 values stays small.
    random_value(rng, w, 2);
    objects.push_back(obj);
    stream.insert(stream.end(), obj.begin(), obj.end());
  }
  MsgPackBytesDecoder d;
  std::vector<Bytes> got;
  for (std::size_t i = 0; i < stream.size();) {
    // Chunks are 1 to 5 bytes. min keeps the last chunk inside the stream.
    const std::size_t n = std::min<std::size_t>(stream.size() - i, 1 + rng() % 5);
    d.feed(std::span(stream).subspan(i, n));
    i += n;
    for (;;) {
      auto m = d.next();
      ASSERT_TRUE(m.ok());
      // An empty optional means the next object is still incomplete, so feeding resumes.
      if (!*m) break;
      got.push_back(std::move(**m));
    }
  }
  EXPECT_EQ(got, objects);
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(MsgPackStream, DecoderRefusesInvalidAndOversizedObjects) {
  struct Case {
    const char* name;
    Bytes input;
    DecodeError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"reserved marker", hex("93 01 c1 02"), DecodeError::Kind::InvalidData},
      {"declared bin beyond the limit", hex("c6 40 00 00 00"), DecodeError::Kind::TooLarge},
      {"declared ext beyond the limit", hex("c9 00 10 00 00 05"), DecodeError::Kind::TooLarge},
      {"array count beyond the limit", hex("dd ff ff ff ff"), DecodeError::Kind::TooLarge},
      {"map count beyond the limit", hex("df 00 01 00 00"), DecodeError::Kind::TooLarge},
  };
  for (const auto& c : cases) {
    // The limit is 4096 bytes. Every case declares a bin, ext, array or map far larger than that
    // in its header, or uses a reserved marker.
    MsgPackBytesDecoder d(4096);
    d.feed(c.input);
    auto r = d.next();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // Sticky: the stream cannot be read on.
    d.feed(hex("01"));
    EXPECT_FALSE(d.next().ok()) << c.name;
    EXPECT_FALSE(d.finish().ok()) << c.name;
  }

  // Small items that add up: refused once the walk passes the limit, so the
  // buffer never holds much more than the limit.
  // An array of 900 one-element arrays: its header fits, its items do not.
  MsgPackBytesDecoder d(1000);
  // dc 03 84 declares an array16 of 0x384 = 900 items. Each 91 01 is a two-byte one-element array,
  // so the whole object would be 3 + 1800 bytes, above the 1000 limit.
  d.feed(hex("dc 03 84"));
  std::size_t fed = 3;
  bool refused = false;
  // Each round feeds 100 bytes. The 10000 bound ends the loop if the decoder never refuses.
  while (!refused && fed < 10000) {
    for (int i = 0; i < 50; ++i) d.feed(hex("91 01"));
    fed += 100;
    auto r = d.next();
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, DecodeError::Kind::TooLarge);
      refused = true;
    } else {
      EXPECT_FALSE(r->has_value());
    }
  }
  EXPECT_TRUE(refused);
  // 1103 is the 1000-byte limit plus one 100-byte round plus the 3 header bytes. Refusal must come
  // within the round that crosses the limit.
  EXPECT_LE(fed, 1103u);
  EXPECT_LE(d.buffered(), 1103u);
}

}  // namespace
