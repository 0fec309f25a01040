#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "common/log.hpp"
#include "test_util.hpp"
#include "transport/h3_frame.hpp"

namespace vorn::h3 {
namespace {

using namespace vorn::test;

// ---- variable-length integers ----

TEST(VarInt, EncodesShortestFormAndDecodesBack) {
  const struct {
    std::uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {37, "25"},
      {63, "3f"},
      {64, "4040"},
      {15293, "7bbd"},
      {16383, "7fff"},
      {16384, "80004000"},
      {494878333, "9d7f3e7d"},
      {(1u << 30) - 1, "bfffffff"},
      {1u << 30, "c000000040000000"},
      {151288809941952652u, "c2197c5eff14e88c"},
      {kVarIntMax, "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(encode_varint(c.value, out).ok());
    EXPECT_EQ(out, hex(c.bytes)) << c.value;
    EXPECT_EQ(varint_size(c.value), out.size());
    auto d = decode_varint(out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, c.value);
    EXPECT_EQ(d->second, out.size());
  }
}

TEST(VarInt, LongerFormsDecodeAndTruncationIsIncomplete) {
  EXPECT_EQ(decode_varint(hex("4025"))->first, 37u);
  EXPECT_EQ(decode_varint(hex("8000 0025"))->first, 37u);
  EXPECT_FALSE(decode_varint(hex("")));
  EXPECT_FALSE(decode_varint(hex("40")));
  EXPECT_FALSE(decode_varint(hex("c0 00 00 00 00 00 00")));
}

TEST(VarInt, BoundsExceededLeavesBufferUntouched) {
  Bytes out = {0xaa};
  auto r = encode_varint(kVarIntMax + 1, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(out, Bytes{0xaa});
  EXPECT_EQ(varint_size(kVarIntMax + 1), 0u);
  EXPECT_FALSE(r.error().message().empty());
}

TEST(VarInt, ReaderNeverTakesMoreThanOneInteger) {
  // An 8-byte integer followed by stream payload.
  const Bytes stream = cat({hex("c2197c5eff14e88c"), hex("ff ff")});
  VarIntReader r;
  EXPECT_EQ(r.wanted(), 1u);
  EXPECT_EQ(r.feed(std::span(stream).subspan(0, 1)), 1u);
  EXPECT_EQ(r.wanted(), 7u);
  EXPECT_FALSE(r.value());
  EXPECT_EQ(r.feed(std::span(stream).subspan(1, 3)), 3u);
  EXPECT_EQ(r.wanted(), 4u);
  // Offered more than needed: takes only the integer's bytes.
  EXPECT_EQ(r.feed(std::span(stream).subspan(4)), 4u);
  EXPECT_EQ(r.wanted(), 0u);
  EXPECT_EQ(r.value(), 151288809941952652u);
}

// ---- stream types and error codes ----

TEST(H3Types, StreamTypeConversion) {
  EXPECT_EQ(*stream_type_from(0x00), StreamType::Control);
  EXPECT_EQ(*stream_type_from(0x01), StreamType::Push);
  EXPECT_EQ(*stream_type_from(0x02), StreamType::QpackEncoder);
  EXPECT_EQ(*stream_type_from(0x03), StreamType::QpackDecoder);
  EXPECT_EQ(*stream_type_from(0x54), StreamType::WebTransport);
  auto bad = stream_type_from(0x21);
  ASSERT_FALSE(bad.ok());
  const std::string text = bad.error().message();
  EXPECT_NE(text.find("StreamType"), std::string::npos) << text;
  EXPECT_NE(text.find("33"), std::string::npos) << text;
  EXPECT_EQ(code(H3ErrorCode::RequestIncomplete), 0x10du);
  EXPECT_EQ(name(H3ErrorCode::MissingSettings), "H3_MISSING_SETTINGS");
}

// ---- buffer chain and cursor ----

TEST(BufferChain, KeepsArrivedBuffersWithoutCopying) {
  auto a = std::make_shared<const Bytes>(hex("01 02 03"));
  auto b = std::make_shared<const Bytes>(hex("04 05"));
  BufferChain chain;
  chain.push(a);
  chain.push(b);
  Bytes owned = hex("06 07 08 09");
  const std::uint8_t* owned_data = owned.data();
  chain.push(std::move(owned));
  ASSERT_EQ(chain.chunk_count(), 3u);
  EXPECT_EQ(chain.size(), 9u);
  EXPECT_EQ(chain.chunk(0).buffer().get(), a.get());
  EXPECT_EQ(chain.chunk(1).bytes().data(), b->data());
  EXPECT_EQ(chain.chunk(2).bytes().data(), owned_data);

  chain.consume(4);  // drops chunk a, trims chunk b
  ASSERT_EQ(chain.chunk_count(), 2u);
  EXPECT_EQ(chain.chunk(0).bytes().data(), b->data() + 1);
  EXPECT_EQ(chain.to_vector(), hex("05 06 07 08 09"));

  auto rest = chain.take();
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_TRUE(chain.empty());
}

TEST(BufferChain, CursorReadsAcrossChunkBoundaries) {
  BufferChain chain;
  for (const char* part : {"40", "", "25 aa", "bb", "cc dd ee"}) chain.push(hex(part));
  Cursor c = chain.cursor();
  EXPECT_EQ(c.remaining(), 7u);
  EXPECT_EQ(c.read_varint(), 37u);  // spans the first two chunks
  EXPECT_EQ(c.offset(), 2u);
  std::uint8_t buf[4];
  EXPECT_TRUE(c.copy_to(buf));
  EXPECT_EQ(Bytes(buf, buf + 4), hex("aa bb cc dd"));
  EXPECT_EQ(c.peek_u8(), 0xee);

  // Failed reads do not move.
  EXPECT_FALSE(c.read_vec(2));
  EXPECT_FALSE(c.advance(2));
  EXPECT_EQ(c.offset(), 6u);
  EXPECT_EQ(c.read_u8(), 0xee);
  EXPECT_FALSE(c.read_u8());
}

TEST(BufferChain, LimitedViewStopsAtItsLength) {
  BufferChain chain;
  chain.push(hex("01 02"));
  chain.push(hex("03 04 05"));
  Cursor c = chain.cursor();
  c.advance(1);
  Cursor view = c.limited(3);
  EXPECT_EQ(view.remaining(), 3u);
  EXPECT_EQ(view.read_vec(3), hex("02 03 04"));
  EXPECT_FALSE(view.read_u8());
  EXPECT_EQ(view.offset(), 4u);
  EXPECT_EQ(c.offset(), 1u);
  EXPECT_EQ(c.limited(100).remaining(), 4u);
  // A truncated varint inside the view is incomplete even though the chain has more.
  Cursor cut = chain.cursor().limited(0);
  EXPECT_FALSE(cut.read_varint());
}

// ---- frame decoding ----

Result<Frame, FrameError> decode_all(const Bytes& b, std::size_t* consumed = nullptr) {
  BufferChain chain = chain_of(b);
  Cursor c = chain.cursor();
  auto r = Frame::decode(c);
  if (consumed) *consumed = c.offset();
  return r;
}

TEST(H3Frame, DecodesEachKind) {
  HeaderSection section;
  section.pseudo.status = "200";
  Settings settings;
  settings.h3_datagram = 1;
  settings.qpack_blocked_streams = 100;
  const struct {
    const char* bytes;
    Frame expected;
    std::size_t consumed;
  } cases[] = {
      // type 0x41 as a varint is 40 41
      {"40 41 00", WebTransportStreamFrame{0}, 3},
      {"40 41 00 ff ff", WebTransportStreamFrame{0}, 3},  // no payload: the rest is stream data
      {"40 41 80 01 00 00 99", WebTransportStreamFrame{0x10000}, 6},
      {"00 03 61 62 63 ff", DataFrame{test::ascii("abc")}, 5},
      {"00 00", DataFrame{}, 2},
      {"04 05 33 01 07 40 64", settings, 7},
      {"01 03 00 00 d9", HeadersFrame(section), 5},
      {"21 01 aa", ReservedFrame{0x21, {0xaa}}, 3},
      {"40 40 00", ReservedFrame{0x40, {}}, 3},
      {"40 5f 02 01 02", ReservedFrame{0x5f, {1, 2}}, 5},
  };
  for (const auto& c : cases) {
    std::size_t consumed = 0;
    auto r = decode_all(hex(c.bytes), &consumed);
    ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.bytes << " gave " << r->debug_string();
    EXPECT_EQ(consumed, c.consumed) << c.bytes;
  }
}

TEST(H3Frame, UnknownTypesSkipTheirPayload) {
  for (const char* bytes : {"22 02 aa bb", "07 01 00", "03 00", "05 01 00", "0d 01 00", "40 42 00"}) {
    const Bytes b = hex(bytes);
    std::size_t consumed = 0;
    auto r = decode_all(b, &consumed);
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_EQ(r.error().kind, FrameError::Kind::UnknownFrame) << bytes;
    EXPECT_EQ(consumed, b.size()) << bytes;
  }
}

TEST(H3Frame, IncompleteReportsTheSizeTheBufferMustHold) {
  const Bytes payload97(97, 0x61);
  const struct {
    Bytes bytes;
    std::uint64_t needed;
  } cases[] = {
      {hex(""), 1},
      {hex("00"), 2},                         // no length yet
      {hex("40"), 2},                         // type cut inside a varint
      {hex("00 40"), 3},                      // length cut inside a varint
      {hex("00 05 61 62"), 7},                // payload 3 short: header + length
      {cat({hex("00 40 64"), payload97}), 103},  // two-byte length
      {hex("04 03 33"), 5},
      {hex("01 0a 00 00"), 12},
      {hex("21 02"), 4},
  };
  for (const auto& c : cases) {
    std::size_t consumed = 99;
    auto r = decode_all(c.bytes, &consumed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), FrameError::incomplete(c.needed)) << c.needed;
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(r.error().message(), "not enough data in buffer");
  }
}

TEST(H3Frame, PayloadErrorsAreWrapped) {
  const struct {
    const char* bytes;
    FrameError expected;
    const char* text;
  } cases[] = {
      {"04 04 33 01 33 01", FrameError::of_settings(SettingsError::repeated(0x33)),
       "failed parsing settings(0x33 was repeated)"},
      {"04 03 33 01 06", FrameError::of_settings(SettingsError::invalid()), "failed parsing settings(invalid format)"},
      {"04 02 40 33", FrameError::of_settings(SettingsError::invalid()), "failed parsing settings(invalid format)"},
      {"01 01 00", FrameError::of_headers({QpackError::Kind::UnexpectedEnd}), "failed parsing headers(unexpected end)"},
      {"01 03 00 00 80", FrameError::of_headers({QpackError::Kind::NotSupported}),
       "failed parsing headers(not supported)"},
      {"02 00", FrameError::unknown_frame(2), "unknown frame of type 0x02"},
      {"40 7f 00", FrameError::unknown_frame(0x7f), "unknown frame of type 0x7f"},
      {"40 41", FrameError::incomplete(3), "not enough data in buffer"},
  };
  for (const auto& c : cases) {
    auto r = decode_all(hex(c.bytes));
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error(), c.expected) << c.bytes;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(FrameError::unknown_frame(0x157).message(), "unknown frame of type 0x157");
}

TEST(H3Settings, UnknownIdentifiersIgnoredAndAbsentFieldsZero) {
  // grease id 0x21 and 0x4040 with values, then enable_connect_protocol
  auto r = decode_all(hex("04 09 21 05 80 00 40 40 01 08 01"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  Settings expected;
  expected.enable_connect_protocol = 1;
  EXPECT_EQ(*r->get_if<Settings>(), expected);
}

TEST(H3Settings, EncodesNonZeroFieldsWithTheirSizes) {
  Bytes out;
  ASSERT_TRUE(Frame(Settings{}).encode(out).ok());
  EXPECT_EQ(out, hex("04 00"));

  EXPECT_EQ(client_control_stream_preamble(),
            hex("00 04 17 08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 C0 00 00 00 C6 71 70 6A 01"));
  EXPECT_EQ(client_settings().size(), 23u);

  Settings all{1, 2, 3, 4, 5, 6, 7, 8};
  all.webtransport_max_sessions = kVarIntMax;
  Bytes payload;
  ASSERT_TRUE(all.encode(payload).ok());
  EXPECT_EQ(payload.size(), all.size());
  BufferChain chain = chain_of(payload);
  EXPECT_EQ(*Settings::decode(chain.cursor()), all);

  Settings too_big;
  too_big.h3_datagram = kVarIntMax + 1;
  Bytes untouched = {0x01};
  EXPECT_FALSE(Frame(too_big).encode(untouched).ok());
  EXPECT_EQ(untouched, Bytes{0x01});
}

TEST(H3Frame, EncodeDecodeRoundTrip) {
  HeaderSection section;
  section.pseudo.method = "GET";
  section.pseudo.path = "/index";
  section.headers.append("user-agent", "x/1");
  section.headers.append("x-custom", "v");
  const Frame frames[] = {
      DataFrame{Bytes(300, 7)}, client_settings(), HeadersFrame(section),
      ReservedFrame{0x1f * 1000 + 0x21, {9, 8}}, WebTransportStreamFrame{kVarIntMax},
  };
  for (const Frame& f : frames) {
    Bytes out = {0xee};
    ASSERT_TRUE(f.encode(out).ok());
    out.erase(out.begin());
    std::size_t consumed = 0;
    auto back = decode_all(out, &consumed);
    ASSERT_TRUE(back.ok()) << f.debug_string();
    EXPECT_EQ(*back, f);
    EXPECT_EQ(consumed, out.size());
  }
  Bytes out;
  EXPECT_FALSE(Frame(ReservedFrame{kVarIntMax + 1, {}}).encode(out).ok());
  EXPECT_FALSE(Frame(WebTransportStreamFrame{kVarIntMax + 1}).encode(out).ok());
  EXPECT_TRUE(out.empty());
}

TEST(H3Frame, StreamHeaders) {
  Bytes out;
  ASSERT_TRUE(encode_webtransport_bidi_header(0, out).ok());
  ASSERT_TRUE(encode_webtransport_uni_header(0, out).ok());
  ASSERT_TRUE(encode_webtransport_uni_header(64, out).ok());
  EXPECT_EQ(out, hex("40 41 00 40 54 00 40 54 40 40"));
  EXPECT_EQ(session_id_from_stream_id(0), 0u);
  EXPECT_EQ(session_id_from_stream_id(8), 2u);
}

// ---- incremental reader ----

// A stream that hands out at most what the reader allows per read.
struct Source {
  Bytes data;
  std::size_t pos = 0;
  Bytes read(std::size_t max, std::size_t chunk) {
    const std::size_t n = std::min({max, chunk, data.size() - pos});
    Bytes out(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return out;
  }
};

// Drives the reader like an I/O shell until it yields something other than NeedMore.
ReadOutcome next(FrameReaderState& r, Source& s, std::mt19937& rng) {
  while (true) {
    ReadOutcome o = r.poll();
    auto* need = std::get_if<NeedMore>(&o);
    if (!need) return o;
    EXPECT_EQ(need->bytes, r.read_budget());
    if (s.pos == s.data.size()) return r.finish();
    std::uniform_int_distribution<std::size_t> pick(1, 8);
    r.feed(s.read(need->bytes, pick(rng)));
  }
}

TEST(H3FrameReader, NeverReadsPastTheFrameItDecodes) {
  HeaderSection section;
  section.pseudo.status = "200";
  section.headers.append("sec-webtransport-http3-draft", "draft02");
  const Frame frames[] = {client_settings(), ReservedFrame{0x21, Bytes(40, 1)}, DataFrame{Bytes(200, 2)},
                          HeadersFrame(section), WebTransportStreamFrame{0}};
  Bytes stream;
  for (const Frame& f : frames) ASSERT_TRUE(f.encode(stream).ok());
  const std::size_t frames_end = stream.size();
  const Bytes tail = hex("de ad be ef");
  stream.insert(stream.end(), tail.begin(), tail.end());

  for (unsigned seed = 0; seed < 50; ++seed) {
    std::mt19937 rng(seed);
    Source src{stream};
    FrameReaderState reader;
    for (const Frame& f : frames) {
      ReadOutcome o = next(reader, src, rng);
      ASSERT_TRUE(std::holds_alternative<Frame>(o)) << seed;
      EXPECT_EQ(std::get<Frame>(o), f);
    }
    // The stream can be handed on with every byte after the last frame intact.
    EXPECT_EQ(src.pos, frames_end) << seed;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(H3FrameReader, MissingPayloadBytesInAnyNumberOfChunks) {
  FrameReaderState reader;
  EXPECT_EQ(reader.read_budget(), 2u);
  reader.feed(hex("00 05"));
  EXPECT_EQ(std::get<NeedMore>(reader.poll()), NeedMore{5});
  reader.feed(hex("61 62"));
  EXPECT_EQ(std::get<NeedMore>(reader.poll()), NeedMore{3});  // payload 3 short
  for (const char* b : {"63", "64"}) {
    reader.feed(hex(b));
    EXPECT_TRUE(std::holds_alternative<NeedMore>(reader.poll()));
  }
  reader.feed(hex("65"));
  EXPECT_EQ(std::get<Frame>(reader.poll()), Frame(DataFrame{test::ascii("abcde")}));
  EXPECT_EQ(reader.read_budget(), 2u);
}

TEST(H3FrameReader, OversizedChunksStillYieldEveryFrameInOrder) {
  Bytes stream = hex("00 01 aa 21 00 40 41 07");
  FrameReaderState reader;
  reader.feed(std::move(stream));
  EXPECT_EQ(std::get<Frame>(reader.poll()), Frame(DataFrame{{0xaa}}));
  EXPECT_EQ(std::get<Frame>(reader.poll()), Frame(ReservedFrame{0x21, {}}));
  EXPECT_EQ(std::get<Frame>(reader.poll()), Frame(WebTransportStreamFrame{7}));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(reader.poll()));
}

TEST(H3FrameReader, EndOfStream) {
  auto sink = std::make_shared<LogCapture>();
  log::set_sink(sink, log::Level::Debug);

  FrameReaderState empty;
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(empty.finish()));

  // A complete frame, then the end: the frame, then end of stream.
  FrameReaderState whole;
  whole.feed(hex("00 01 aa"));
  EXPECT_EQ(std::get<Frame>(whole.finish()), Frame(DataFrame{{0xaa}}));
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(whole.finish()));
  EXPECT_TRUE(sink->records.empty());

  // Half a header: Incomplete and the debug entry.
  FrameReaderState half;
  half.feed(hex("40"));
  ReadOutcome o = half.finish();
  ASSERT_TRUE(std::holds_alternative<FrameError>(o));
  EXPECT_EQ(std::get<FrameError>(o).kind, FrameError::Kind::Incomplete);
  log::set_sink(nullptr, log::Level::Off);
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].first, log::Level::Debug);
  EXPECT_EQ(sink->records[0].second, "unexpected end of stream, while reading h3 frame");
}

TEST(H3FrameReader, ErrorsConsumeTheFrameAndUnknownPayloadIsSkipped) {
  FrameReaderState reader;
  reader.feed(hex("07 02 00 00 40 41 00"));  // GOAWAY, then a stream header
  EXPECT_EQ(std::get<FrameError>(reader.poll()), FrameError::unknown_frame(7));
  EXPECT_EQ(std::get<Frame>(reader.poll()), Frame(WebTransportStreamFrame{0}));
}

TEST(H3FrameReader, RefusesFramesBeyondItsLimit) {
  FrameReaderState reader(64);
  reader.feed(hex("00 40 40"));  // DATA of 64 bytes: header + 64 > 64
  EXPECT_EQ(std::get<FrameError>(reader.poll()), FrameError::too_large(67, 64));

  FrameReaderState standard;
  standard.feed(hex("21 bf ff ff ff"));  // a reserved frame announcing 1 GiB
  auto o = standard.poll();
  ASSERT_TRUE(std::holds_alternative<FrameError>(o));
  EXPECT_EQ(std::get<FrameError>(o).kind, FrameError::Kind::TooLarge);

  FrameReaderState fits(67);
  fits.feed(hex("00 40 40"));
  EXPECT_EQ(std::get<NeedMore>(fits.poll()), NeedMore{64});
}

TEST(H3FrameReader, TakeBufferedHandsOverTheRest) {
  FrameReaderState reader;
  reader.feed(hex("40 41 00 01 02"));
  EXPECT_EQ(std::get<Frame>(reader.poll()), Frame(WebTransportStreamFrame{0}));
  BufferChain rest = reader.take_buffered();
  EXPECT_EQ(rest.to_vector(), hex("01 02"));
  EXPECT_EQ(reader.buffered(), 0u);
}

}  // namespace
}  // namespace vorn::h3
