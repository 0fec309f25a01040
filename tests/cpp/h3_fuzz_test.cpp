// Seeded random and mutated inputs through every decoder: no crash, no read
// outside the input (run under the sanitizer build), and stable results.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "client/session_path.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"
#include "transport/h3_frame.hpp"
#include "transport/qpack_huffman.hpp"
#include "transport/webtransport.hpp"
#include "transport/webtransport_request.hpp"

namespace vorn::h3 {
namespace {

using namespace vorn::test;
using namespace vorn::client;

// Builds the inputs that get mutated: frames written by their own encoders, a CONNECT request from
// encode_connect_request, and two raw HEADERS frames given as hex. Each encode must succeed, so a
// broken encoder fails here rather than showing up as odd fuzz results.
std::vector<Bytes> corpus() {
  std::vector<Bytes> out;
  auto add = [&](const Frame& f) {
    Bytes b;
    EXPECT_TRUE(f.encode(b).ok());
    out.push_back(std::move(b));
  };
  add(client_settings());
  add(DataFrame{Bytes(20, 0x61)});
  add(ReservedFrame{0x21, {1, 2, 3}});
  add(WebTransportStreamFrame{5});
  Bytes req;
  EXPECT_TRUE(encode_connect_request("/room?api-version=v2&uid=X", req).ok());
  out.push_back(req);
  out.push_back(hex("01 1f 0000d92f0d4148b782c69b07522b3d895a74a6b65692c1ca9f8592c1ca900b"));
  out.push_back(hex("01 24 0000db5f4d89198fdad31180ae25c15f1d92497ca58ae819aafb50938ec415305a99567b"));
  return out;
}

// Applies one to four random edits to a copy of b: flip one bit, overwrite a byte, insert a byte,
// erase a byte, or truncate. Edits that need an existing byte are skipped on empty input, while
// insert at 0 and resize(0) still run there.
Bytes mutate(Bytes b, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 4), byte(0, 255);
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    // The position is drawn before the edit, so an insert never lands after the last byte and a
    // truncation always shortens non-empty input. For example, op 4 with size 10 and at 3 keeps
    // three bytes.
    const std::size_t at = b.empty() ? 0 : rng() % b.size();
    switch (op(rng)) {
      case 0:
        if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(byte(rng));
        break;
      case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(byte(rng))); break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 4: b.resize(at); break;
    }
  }
  return b;
}

// Outcomes of decoding `input` frame by frame from one contiguous chain.
std::vector<std::string> decode_whole(const Bytes& input) {
  std::vector<std::string> out;
  BufferChain chain = test::chain_of(input);
  while (true) {
    // Each pass takes a fresh cursor at the chain's front, so offsets count from the current
    // frame, and the consume at the bottom drops exactly what one decode used.
    Cursor c = chain.cursor();
    const std::size_t before = c.remaining();
    auto r = Frame::decode(c);
    EXPECT_LE(c.offset(), before);
    // An incomplete frame must report a needed size beyond what was available and leave the cursor
    // where it started, so a caller can wait for more bytes and retry from the same point.
    if (!r.ok() && r.error().kind == FrameError::Kind::Incomplete) {
      EXPECT_GT(r.error().size, before);
      EXPECT_EQ(c.offset(), 0u);
      // The reader refuses what it would have to buffer beyond its limit.
      if (r.error().size > kDefaultMaxFrameSize) {
        // Both outcome lists are compared, so this produces the message the incremental reader
        // must give for such a frame. A smaller cut frame adds nothing, matching decode_chunked,
        // which stops silently on NeedMore at the end of input.
        out.push_back(FrameError::too_large(r.error().size, kDefaultMaxFrameSize).message());
      }
      break;
    }
    if (r.ok()) {
      // What decodes re-encodes to something that decodes to the same frame.
      Bytes again;
      EXPECT_TRUE(r->encode(again).ok());
      BufferChain ac = test::chain_of(again);
      Cursor acc = ac.cursor();
      auto back = Frame::decode(acc);
      EXPECT_TRUE(back.ok() && *back == *r) << r->debug_string();
    }
    // An error is recorded and ends the walk. On success the cursor's offset is the frame's
    // length.
    out.push_back(r.ok() ? r->debug_string() : r.error().message());
    if (!r.ok()) break;
    chain.consume(c.offset());
  }
  return out;
}

// The same input through the incremental reader in random chunks.
std::vector<std::string> decode_chunked(const Bytes& input, std::mt19937& rng) {
  std::vector<std::string> out;
  FrameReaderState reader;
  std::size_t pos = 0;
  while (true) {
    ReadOutcome o = reader.poll();
    if (auto* need = std::get_if<NeedMore>(&o)) {
      if (pos == input.size()) break;
      // Each feed is capped by what the reader asked for, what input remains, and a random 1 to 5
      // bytes. This splits frame boundaries and length prefixes across feeds.
      const std::size_t n = std::min({need->bytes, input.size() - pos, std::size_t{1} + rng() % 5});
      reader.feed(Bytes(input.begin() + static_cast<std::ptrdiff_t>(pos),
                        input.begin() + static_cast<std::ptrdiff_t>(pos + n)));
      pos += n;
      continue;
    }
    // A frame needs no new input, so polling continues and drains any further frames already
    // buffered.
    if (auto* f = std::get_if<Frame>(&o)) {
      out.push_back(f->debug_string());
      continue;
    }
    // Any remaining alternative is taken to be an error and ends the list; std::get throws if the
    // outcome holds something else.
    out.push_back(std::get<FrameError>(o).message());
    break;
  }
  return out;
}

// Every mutated seed must give identical outcome lists from the one-shot decoder and the chunked
// reader. Sharing one rng means the chunk sizes differ for each input.
TEST(H3Fuzz, MutatedFramesDecodeAlikeWholeOrChunked) {
  const auto seeds = corpus();
  test::fuzz_rounds(20240611, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      Bytes input = mutate(seeds[rng() % seeds.size()], rng);
      // One input in four gets a whole unmutated seed appended, so frames that follow a damaged
      // one are exercised too.
      if (rng() % 4 == 0) {
        const Bytes more = seeds[rng() % seeds.size()];
        input.insert(input.end(), more.begin(), more.end());
      }
      ASSERT_EQ(decode_whole(input), decode_chunked(input, rng)) << testing::PrintToString(input);
    }
  });
}

TEST(H3Fuzz, RandomBytesThroughEveryDecoder) {
  test::fuzz_rounds(7, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      Bytes input = test::random_bytes(rng, rng() % 48);
      // Bias towards plausible first bytes so the deeper paths are reached.
      if (!input.empty() && rng() % 2) input[0] = static_cast<std::uint8_t>(rng() % 2 ? 0x01 : 0x04);
      // With size 3, the index 3 % 3 is 0, so the first byte is zeroed in place of byte 3.
      if (input.size() > 2 && rng() % 2) input[2] = input[3 % input.size()] = 0;
      decode_whole(input);
      // Behind a session prefix of any length and session.
      Bytes prefixed = input;
      // The random first byte's varint length class decides how many prefix bytes the split must
      // take.
      prefixed.insert(prefixed.begin(), static_cast<std::uint8_t>(rng()));
      // A split succeeds only when the whole prefix fits, and the payload must then point into the
      // same buffer right after the prefix. Otherwise the input is shorter than the length its
      // first byte announces.
      if (auto parts = split_datagram(prefixed)) {
        EXPECT_EQ(parts->prefix.size(), varint_size_from_first(prefixed[0]));
        EXPECT_EQ(parts->prefix.size() + parts->payload.size(), prefixed.size());
        EXPECT_EQ(parts->payload.data(), prefixed.data() + parts->prefix.size());
      } else {
        EXPECT_LT(prefixed.size(), varint_size_from_first(prefixed[0]));
      }

      BufferChain chain = test::chain_of(input);
      (void)decode_field_section(chain.cursor());
      (void)Settings::decode(chain.cursor());
      (void)huffman_decode(input);
      HeadersDecoder lines(chain.cursor());
      // The 64-line cap keeps a decoder that never reports its end from hanging the loop.
      for (int n = 0; n < 64 && lines.next(); ++n) {
      }
      PseudoHeaders p;
      // Using the raw bytes as the path feeds arbitrary text to the query, version and path
      // builders.
      p.path = std::string(input.begin(), input.end());
      (void)QueryParameters::try_parse(p);
      (void)SemVer::parse(*p.path);
      (void)build_path(*p.path, "2.1.0", ApiVersion::V2, "U");
    }
  });
}

}  // namespace
}  // namespace vorn::h3
