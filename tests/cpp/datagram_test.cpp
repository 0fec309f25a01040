/*
 * Tests the datagram wire format end to end. A shared table of named datagrams with their exact
 * hex encodings drives round trips and a short-buffer writer test. Further tables pin down the
 * wide forms the reader accepts, each read error kind with its message, and unknown kinds. Helpers
 * build media headers and entries, serialize into a growing byte vector and print bytes as hex, so
 * failed comparisons show readable diffs. The last test fuzzes the readers with random and mutated
 * inputs, checking that payload views stay inside the input and that re-encoding settles after one
 * pass.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/msgpack.hpp"
#include "test_util.hpp"
#include "wire/datagram.hpp"

namespace {

using namespace vorn;
using vorn::test::Bytes;
using vorn::test::hex;
using DKind = DeserializationError::Kind;

// Renders bytes as two-digit hex separated by single spaces, the same spacing as the hex literals
// in the tables, so a failed EXPECT_EQ on two strings shows the differing bytes; an empty span
// gives an empty string.
std::string to_hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char buf[4];
    // The first byte gets no leading space; buf holds at most a space, two digits and the
    // terminator.
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    s += buf;
  }
  return s;
}

// Builds one channel entry from raw integer coordinates. ch must be a value Channel::make accepts,
// because its result is dereferenced without a check; the tables use 0 through 63, and 0x40 is
// read back as an invalid channel.
ChannelPosition entry(std::uint8_t ch, std::int32_t x = 0, std::int32_t y = 0, std::int32_t z = 0) {
  return ChannelPosition{{x}, {y}, {z}, *Channel::make(ch)};
}

// Adds channels in the order given. push_back reports false once the channel list is full, and the
// EXPECT turns that into a test failure instead of a silently shorter list.
MediaHeader media(std::uint32_t peer, std::initializer_list<ChannelPosition> channels) {
  MediaHeader h;
  h.peer_id = peer;
  for (const auto& c : channels) EXPECT_TRUE(h.channels.push_back(c));
  return h;
}

// Serializes into a fresh growable vector. A failure is recorded as a non-fatal test failure, and
// whatever was written is still returned.
Bytes write(const Datagram& d) {
  Bytes out;
  ByteWriter w(out);
  auto s = d.serialize(w);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return out;
}

const Bytes kPayload = {0xaa, 0xbb, 0xcc};
const Bytes kHi = {0x68, 0x69};

// One named datagram with its exact encoding as space-separated hex.
struct Vector {
  const char* name;
  Datagram datagram;
  const char* bytes;
};

// Shared by the round-trip test, the short-slice writer test and the fuzz corpus, so a new entry
// is checked by all three.
std::vector<Vector> vectors() {
  return {
      {"smallest audio",
       {Datagram::Audio{media(0, {entry(0)}), AudioContent{0x01020304, 0xa0b0c0d0, 0, false, {}}}},
       "01 00 91 90 83 01 ce 01 02 03 04 02 ce a0 b0 c0 d0 04 c4 00"},
      {"end of spurt, zero counters keep the 5-byte form",
       {Datagram::Audio{media(7, {}), AudioContent{0, 0, 0, true, kPayload}}},
       "01 07 90 84 01 ce 00 00 00 00 02 ce 00 00 00 00 03 c3 04 c4 03 aa bb cc"},
      {"positions in shortest signed forms, trailing zeros dropped",
       {Datagram::Media{media(0x12345, {entry(3), entry(5, 0, 0, 1), entry(63, -33, 128, -32769), entry(0, 0, -1),
                                        entry(1, 65536, -129, 256), entry(2, -2147483647 - 1)})}},
       "00 ce 00 01 23 45 96 91 03 94 05 00 00 01 94 3f d0 df cc 80 d2 ff ff 7f ff 93 00 00 ff"
       " 94 01 ce 00 01 00 00 d1 ff 7f cd 01 00 92 02 d2 80 00 00 00"},
      {"peer id forms", {Datagram::Media{media(200, {})}}, "00 cc c8 90"},
      {"peer id 16-bit", {Datagram::Media{media(65535, {entry(4, 127, -32)})}}, "00 cd ff ff 91 93 04 7f e0"},
      {"socket", {Datagram::Socket{SocketHeader{(std::uint64_t(1) << 53) - 1, 1, 300}, kHi}},
       "02 cf 00 1f ff ff ff ff ff ff 01 cd 01 2c 68 69"},
      {"empty socket", {Datagram::Socket{SocketHeader{0, 0, 0}, {}}}, "02 00 00 00"},
  };
}

// For each vector the writer must produce the exact bytes, the reader must parse them to the same
// variant and header, and writing the parsed value must give the same bytes again.
TEST(Datagram, WritesAndReadsByteVectors) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    Bytes expected = hex(v.bytes);
    EXPECT_EQ(to_hex(write(v.datagram)), to_hex(expected));
    auto back = Datagram::parse(expected);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Comparing the variant index and header stands in for comparing whole datagrams; payloads are
    // covered by the re-encoding check that follows.
    EXPECT_EQ(back->value.index(), v.datagram.value.index());
    EXPECT_EQ(back->header(), v.datagram.header());
    EXPECT_EQ(to_hex(write(*back)), to_hex(expected));
  }
}

// Payload sizes straddle the 8-bit and 16-bit length limits, so each boundary shows the bin header
// switching from c4 to c5 to c6 and growing from two to three to five bytes.
TEST(Datagram, PayloadLengthsPickBinForm) {
  struct Case {
    std::size_t n;
    const char* head;
  };
  const Case cases[] = {{255, "c4 ff"}, {256, "c5 01 00"}, {65535, "c5 ff ff"}, {65536, "c6 00 01 00 00"}};
  for (const auto& c : cases) {
    Bytes payload(c.n, 0x5a);
    Datagram d{Datagram::Audio{media(0, {}), AudioContent{1, 2, 0, false, payload}}};
    Bytes out = write(d);
    Bytes head = hex(c.head);
    // at counts the 17 fixed bytes before the payload's bin header. For n = 256 the output must be
    // 17 + 3 + 256 = 276 bytes, with c5 01 00 at offsets 17 to 19.
    std::size_t at = hex("01 00 90 83 01 ce 00 00 00 01 02 ce 00 00 00 02 04").size();
    ASSERT_EQ(out.size(), at + head.size() + c.n);
    EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + head.size()), head);
    auto back = Datagram::parse(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::get<Datagram::Audio>(back->value).content.payload.size(), c.n);
  }
}

// Forms a writer never emits but a reader accepts, shown by their canonical re-encoding.
TEST(Datagram, ReadsWideAndUnusualForms) {
  struct Case {
    const char* in;
    const char* canonical;
  };
  // Each input must parse and then re-encode to the canonical bytes. This shows that oversized
  // array and map headers, wide integers, trailing zero coordinates, missing audio keys and a
  // false end-of-spurt flag all collapse to the writer's shortest form.
  const Case cases[] = {
      {"00 00 dc 00 01 90", "00 00 91 90"},
      {"00 00 dd 00 00 00 00", "00 00 90"},
      {"00 d3 00 00 00 00 00 00 00 05 90", "00 05 90"},
      {"00 00 91 94 05 00 00 00", "00 00 91 91 05"},
      {"00 00 91 92 05 10", "00 00 91 92 05 10"},
      {"01 00 90 de 00 02 01 cc 07 04 c4 00", "01 00 90 83 01 ce 00 00 00 07 02 ce 00 00 00 00 04 c4 00"},
      {"01 00 90 80", "01 00 90 83 01 ce 00 00 00 00 02 ce 00 00 00 00 04 c4 00"},
      {"01 00 90 81 03 c2", "01 00 90 83 01 ce 00 00 00 00 02 ce 00 00 00 00 04 c4 00"},
      {"01 00 90 81 04 c6 00 00 00 01 cc", "01 00 90 83 01 ce 00 00 00 00 02 ce 00 00 00 00 04 c4 01 cc"},
      // Keys 0, 5, 9 with values of any type are skipped.
      {"01 00 90 86 05 ce 00 00 00 09 01 01 09 92 c0 a1 78 00 c0 02 01 04 c4 01 aa",
       "01 00 90 83 01 ce 00 00 00 01 02 ce 00 00 00 01 04 c4 01 aa"},
      {"01 00 90 84 01 01 00 df 00 00 00 01 c0 c0 02 01 04 c4 01 aa",
       "01 00 90 83 01 ce 00 00 00 01 02 ce 00 00 00 01 04 c4 01 aa"},
      // A repeated key keeps its last value.
      {"01 00 90 86 01 01 01 02 03 c3 03 c2 04 c4 00 04 c4 01 bb",
       "01 00 90 83 01 ce 00 00 00 02 02 ce 00 00 00 00 04 c4 01 bb"},
      {"02 d3 00 00 00 00 00 00 01 00 d0 05 cc 06", "02 cd 01 00 05 06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes in = hex(c.in);
    auto d = Datagram::parse(in);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(to_hex(write(*d)), to_hex(hex(c.canonical)));
  }
  // Checks the values behind one canonical case: the coordinate stored as 0x10 reads back as 1.0
  // through to_f64, and y and z, absent on the wire, read as zero bits.
  Bytes in = hex("00 00 91 92 05 10");
  auto h = std::get<Datagram::Media>(Datagram::parse(in)->value).header.channels[0].position();
  EXPECT_EQ(h.channel.value(), 5);
  EXPECT_EQ(h.x.to_f64(), 1.0);
  EXPECT_EQ(h.y.bits, 0);
  EXPECT_EQ(h.z.bits, 0);
}

// Each malformed input must fail with the stated error kind and the exact message text; cases are
// grouped by the part of the datagram where reading stops.
TEST(Datagram, ReadErrorsCarryKindAndText) {
  const std::string marker = "failed to read MessagePack marker";
  const std::string data = "failed to read MessagePack data";
  const std::string mismatch = "the type decoded isn't match with the expected one";
  const std::string range = "out of range integral type conversion attempted";
  const std::string fill = "failed to fill whole buffer";
  // A 13-element channel array of empty entries, one more than the twelve a media header holds, so
  // the reader stops with too many channels.
  std::string thirteen = "00 00 9d";
  for (int i = 0; i < 13; ++i) thirteen += " 90";
  struct Case {
    std::string in;
    DKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"", DKind::ValueRead, marker},
      {"80", DKind::ValueRead, mismatch},
      {"ff", DKind::ValueRead, mismatch},
      // media header
      {"00", DKind::NumValueRead, marker},
      {"00 cd 00", DKind::NumValueRead, data},
      {"00 c0", DKind::NumValueRead, mismatch},
      {"00 cf 00 00 00 01 00 00 00 00 90", DKind::NumValueRead, range},
      {"00 ff 90", DKind::NumValueRead, range},
      {"00 00", DKind::ValueRead, marker},
      {"00 00 80", DKind::ValueRead, mismatch},
      {"00 00 dc 00", DKind::ValueRead, data},
      {thirteen, DKind::Invalid, "too many channels"},
      {"00 00 dd ff ff ff ff", DKind::Invalid, "too many channels"},
      {"00 00 92 90", DKind::ValueRead, marker},
      {"00 00 91 91 40", DKind::InvalidChannel, "invalid channel"},
      {"00 00 91 95 3f 01 02 03 04", DKind::Invalid, "only 3d position supported"},
      {"00 00 91 91 cd 01 00", DKind::NumValueRead, range},
      {"00 00 91 91 ff", DKind::NumValueRead, range},
      {"00 00 91 92 05 ce 80 00 00 00", DKind::NumValueRead, range},
      {"00 00 91 92 05", DKind::NumValueRead, marker},
      {"00 00 91 92 05 a0", DKind::NumValueRead, mismatch},
      {"00 00 90 00", DKind::Invalid, "trailing bytes"},
      // audio map
      {"01 00 90", DKind::ValueRead, marker},
      {"01 00 90 90", DKind::ValueRead, mismatch},
      {"01 00 90 81 c0 00", DKind::ValueRead, mismatch},
      {"01 00 90 81 80 00", DKind::ValueRead, mismatch},
      {"01 00 90 81 01 cf 00 00 00 01 00 00 00 00", DKind::NumValueRead, range},
      {"01 00 90 81 02 c0", DKind::NumValueRead, mismatch},
      {"01 00 90 81 02 ce 00 00", DKind::NumValueRead, data},
      {"01 00 90 81 03 01", DKind::ValueRead, mismatch},
      {"01 00 90 81 04 a1 61", DKind::ValueRead, mismatch},
      {"01 00 90 81 04 c4 05 01 02", DKind::Io, fill},
      {"01 00 90 81 04 c5 00", DKind::ValueRead, data},
      {"01 00 90 81 09 c1", DKind::ValueRead, mismatch},
      {"01 00 90 81 09 d9 05 61", DKind::Io, fill},
      {"01 00 90 82 01 00", DKind::ValueRead, marker},
      {"01 00 90 80 00", DKind::Invalid, "trailing bytes"},
      // socket header
      {"02", DKind::NumValueRead, marker},
      {"02 cf 00 20 00 00 00 00 00 00 00 00", DKind::NumValueRead, range},
      {"02 d3 00 20 00 00 00 00 00 00 00 00", DKind::NumValueRead, range},
      {"02 ff 00 00", DKind::NumValueRead, range},
      {"02 00 ce 80 00 00 00 00", DKind::NumValueRead, range},
      {"02 00 00 d3 ff ff ff ff 7f ff ff ff", DKind::NumValueRead, range},
      {"02 00 00", DKind::NumValueRead, marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes in = hex(c.in);
    auto d = Datagram::parse(in);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, c.kind);
    EXPECT_EQ(d.error().message(), c.text);
  }
}

// A kind byte the reader does not know still parses successfully into Unknown. It keeps the kind
// and, when the bytes after it read as a media header, that header; an unreadable header or an
// invalid channel leaves the header empty rather than failing.
TEST(Datagram, UnknownKindsKeepAReadableMediaHeader) {
  struct Case {
    const char* in;
    std::uint8_t kind;
    std::optional<MediaHeader> header;
  };
  const Case cases[] = {
      {"03 05 91 91 02", 3, media(5, {entry(2)})},
      {"7f 00 90 ff ff ff 00", 0x7f, media(0, {})},  // bytes after it are ignored
      {"03 c1 00", 3, std::nullopt},
      {"03 00 91 91 40", 3, std::nullopt},  // invalid channel: header dropped, no error
      {"03", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes in = hex(c.in);
    auto d = Datagram::parse(in);
    ASSERT_TRUE(d.ok()) << d.error().message();
    const auto* u = std::get_if<Datagram::Unknown>(&d->value);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->kind, c.kind);
    EXPECT_EQ(u->header, c.header);
    // header() on an unknown datagram still reports the original kind byte.
    EXPECT_EQ(d->header().kind_byte(), c.kind);
  }

  // In the other direction, an unknown datagram and its header on its own both refuse to serialize
  // with the same Io error and leave the output untouched.
  Bytes out;
  ByteWriter w(out);
  auto unknown = Datagram{Datagram::Unknown{3, media(1, {})}};
  auto s = unknown.serialize(w);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, SerializationError::Kind::Io);
  EXPECT_EQ(s.error().message(), "unsupported operation: cannot write a datagram of unknown kind");
  EXPECT_EQ(unknown.header().serialize(w).error(), s.error());
  EXPECT_TRUE(out.empty());
}

// Fills all twelve channel slots with distinct coordinates. The thirteenth push_back is refused,
// and the full header must round trip and set the low twelve mask bits.
TEST(Datagram, TwelveChannelsIsTheLimit) {
  MediaHeader h;
  for (std::uint8_t c = 0; c < 12; ++c) ASSERT_TRUE(h.channels.push_back(entry(c, c, -c, c * 1000)));
  EXPECT_FALSE(h.channels.push_back(entry(12)));
  Bytes out = write(Datagram{Datagram::Media{h}});
  // With peer 0 encoded in one byte, index 2 is the channel array header, which must announce
  // twelve entries.
  EXPECT_EQ(out[2], 0x9c);
  auto back = Datagram::parse(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<Datagram::Media>(back->value).header, h);
  EXPECT_EQ(h.channel_mask().bits, 0xfffu);
}

// For each vector, a fixed-size writer of every length below the exact encoding size must fail
// with the short-buffer Io error, and only the exact size succeeds. The 0xee fill makes any byte
// left unwritten show up in the comparison.
TEST(Datagram, SliceWriterFailsOnEveryShortSlice) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    Bytes expected = hex(v.bytes);
    for (std::size_t n = 0; n <= expected.size(); ++n) {
      Bytes slice(n, 0xee);
      ByteWriter w{std::span<std::uint8_t>(slice)};
      auto s = v.datagram.serialize(w);
      if (n == expected.size()) {
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(w.written(), n);
        EXPECT_EQ(slice, expected);
      } else {
        ASSERT_FALSE(s.ok()) << n;
        EXPECT_EQ(s.error().kind, SerializationError::Kind::Io);
        EXPECT_EQ(s.error().message(), "failed to write whole buffer");
      }
    }
  }
}

// Each header carries one field outside what the reader accepts; the first id is one above the
// largest id in the socket vector. The writer must reject each one before writing anything.
TEST(Datagram, SocketHeaderRefusesValuesNoReaderAccepts) {
  const SocketHeader bad[] = {
      {std::uint64_t(1) << 53, 0, 0},
      {0, -1, 0},
      {0, 0, -2147483647 - 1},
  };
  for (const auto& h : bad) {
    Bytes out;
    ByteWriter w(out);
    auto s = h.serialize(w);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, SerializationError::Kind::ValueWrite);
    EXPECT_EQ(s.error().message(), "error while writing multi-byte MessagePack value");
    EXPECT_TRUE(out.empty());
  }
}

// get_sections lists only the keys that will be written: ssrc_id (99 here) never appears, and key
// 3 appears only while is_end_of_spurt is set.
TEST(Datagram, AudioSectionsIncludingTheReservedKey) {
  AudioContent a{1, 2, 99, false, kPayload};
  auto keys = [](const AudioContent::Sections& s) {
    std::vector<int> k;
    for (const auto& x : s) k.push_back(int(x.key));
    return k;
  };
  EXPECT_EQ(keys(a.get_sections()), (std::vector<int>{1, 2, 4}));
  a.is_end_of_spurt = true;
  EXPECT_EQ(keys(a.get_sections()), (std::vector<int>{1, 2, 3, 4}));

  // The writer can put a key-5 value; a reader skips it, and ssrc_id reads as 0.
  const AudioSection sections[] = {AudioSection::sequence_number(1), AudioSection::time_point(2),
                                   AudioSection::reserved(42), AudioSection::payload_bytes(kPayload)};
  Bytes out;
  ByteWriter w(out);
  // Writes the sections directly, including reserved key 5, which the map header counts as the
  // third of four entries.
  ASSERT_TRUE(AudioContent::serialize_sections(w, sections).ok());
  EXPECT_EQ(to_hex(out), to_hex(hex("84 01 ce 00 00 00 01 02 ce 00 00 00 02 05 ce 00 00 00 2a 04 c4 03 aa bb cc")));
  // Reads the audio map on its own, with no datagram header in front of it.
  msgpack::Reader r(out);
  auto back = AudioContent::deserialize(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->sequence_number, 1u);
  EXPECT_EQ(back->time_point, 2u);
  EXPECT_EQ(back->ssrc_id, 0u);
  EXPECT_FALSE(back->is_end_of_spurt);
  EXPECT_EQ(Bytes(back->payload.begin(), back->payload.end()), kPayload);
}

// A caller re-stamps the peer ID: read the header, rewrite it, keep the rest.
TEST(Datagram, HeaderRewriteAndBorrowedPayloads) {
  // Reading only the header leaves the reader at the start of the audio body, so body_at marks the
  // bytes to copy unchanged behind the rewritten header.
  Bytes in = hex("01 00 91 91 03 83 01 ce 00 00 00 01 02 ce 00 00 00 02 04 c4 02 de ad");
  msgpack::Reader r(in);
  auto header = DatagramHeader::deserialize(r);
  ASSERT_TRUE(header.ok());
  std::size_t body_at = r.position();
  // media_header() gives mutable access. Peer 1000 no longer fits the one-byte form and is written
  // as cd 03 e8, so the output is two bytes longer than the input.
  header->media_header()->peer_id = 1000;
  Bytes out;
  ByteWriter w(out);
  ASSERT_TRUE(header->serialize(w).ok());
  out.insert(out.end(), in.begin() + body_at, in.end());
  EXPECT_EQ(to_hex(out), to_hex(hex("01 cd 03 e8 91 91 03 83 01 ce 00 00 00 01 02 ce 00 00 00 02 04 c4 02 de ad")));

  // The same reader, still at body_at, finishes the datagram against the edited header. The
  // payload is a view into in, ending at its last byte, not a copy.
  auto d = Datagram::deserialize(r, *header);
  ASSERT_TRUE(d.ok());
  const auto& audio = std::get<Datagram::Audio>(d->value);
  EXPECT_EQ(audio.header.peer_id, 1000u);
  EXPECT_EQ(audio.content.payload.data(), in.data() + in.size() - 2);

  // Socket payloads are views too: the kind and three one-byte header fields take four bytes,
  // leaving ff fe at offset 4.
  Bytes sock = hex("02 01 02 03 ff fe");
  auto s = Datagram::parse(sock);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(std::get<Datagram::Socket>(s->value).payload.data(), sock.data() + 4);
  EXPECT_EQ(std::get<Datagram::Socket>(s->value).payload.size(), 2u);
}

// Random and mutated inputs: every reader returns a value or an error, views
// stay inside the input, and what parses re-encodes to something that parses
// to the same encoding.
TEST(Datagram, AnyInputYieldsValueOrError) {
  // A fixed seed keeps every run identical, so a failing input can be reproduced.
  std::mt19937 rng(20240613);
  std::vector<Bytes> corpus;
  for (const auto& v : vectors()) corpus.push_back(hex(v.bytes));
  // Adds the skipped-key audio input and an unknown-kind input to the corpus, since no vector
  // covers either.
  corpus.push_back(hex("01 00 90 86 05 ce 00 00 00 09 01 01 09 92 c0 a1 78 00 c0 02 01 04 c4 01 aa"));
  corpus.push_back(hex("03 05 91 91 02"));
  auto byte = [&] { return std::uint8_t(rng()); };
  auto below = [&](std::size_t n) { return std::size_t(rng() % n); };

  auto inside = [](std::span<const std::uint8_t> view, const Bytes& in) {
    return view.empty() || (view.data() >= in.data() && view.data() + view.size() <= in.data() + in.size());
  };

  int parsed = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    Bytes in;
    // Every fourth round is random bytes up to 39 long, and half of those get a first byte of 0 to
    // 3. The other rounds apply one to three edits to a corpus entry: overwrite, insert, erase or
    // truncate.
    if (iter % 4 == 0) {
      in.resize(below(40));
      for (auto& b : in) b = byte();
      if (!in.empty() && iter % 8 == 0) in[0] = std::uint8_t(below(4));  // steer towards known kinds
    } else {
      in = corpus[below(corpus.size())];
      for (std::size_t m = 1 + below(3); m > 0; --m) {
        switch (below(4)) {
          case 0: if (!in.empty()) in[below(in.size())] = byte(); break;
          // below(size + 1) lets the insert land at the end.
          case 1: in.insert(in.begin() + below(in.size() + 1), byte()); break;
          case 2: if (!in.empty()) in.erase(in.begin() + below(in.size())); break;
          default: in.resize(below(in.size() + 1)); break;
        }
      }
    }

    auto d = Datagram::parse(in);
    if (d.ok()) {
      ++parsed;
      if (auto* a = std::get_if<Datagram::Audio>(&d->value)) {
        ASSERT_TRUE(inside(a->content.payload, in));
      }
      if (auto* s = std::get_if<Datagram::Socket>(&d->value)) {
        ASSERT_TRUE(inside(s->payload, in));
      }
      Bytes again;
      ByteWriter w(again);
      // Unknown datagrams fail to serialize and are skipped here. Any other result must re-encode
      // to bytes that parse and re-encode identically, so normalization is complete after one
      // pass.
      if (d->serialize(w).ok()) {
        auto d2 = Datagram::parse(again);
        ASSERT_TRUE(d2.ok()) << to_hex(in);
        Bytes third;
        ByteWriter w3(third);
        ASSERT_TRUE(d2->serialize(w3).ok());
        ASSERT_EQ(third, again) << to_hex(in);
      }
    } else {
      EXPECT_FALSE(d.error().message().empty());
    }

    // The sub-readers on their own, from the start of the input.
    msgpack::Reader r1(in);
    (void)MediaHeader::deserialize(r1);
    msgpack::Reader r2(in);
    (void)SocketHeader::deserialize(r2);
    // The standalone content reader must also keep its payload view inside the input.
    msgpack::Reader r3(in);
    if (auto a = AudioContent::deserialize(r3); a.ok()) {
      ASSERT_TRUE(inside(a->payload, in));
    }
    msgpack::Reader r4(in);
    (void)r4.skip();
    // Bounds the four reader positions together: since none should pass the end of the input,
    // their sum cannot exceed four times its length.
    ASSERT_LE(r1.position() + r2.position() + r3.position() + r4.position(), 4 * in.size());
  }
  EXPECT_GT(parsed, 1000);  // the mutations reach the success paths too
}

}  // namespace
