// Opus payloads as any sender could make them: real packets with flipped
// bits, cut short or grown, or bytes at random, between good ones. Every pop
// succeeds (run under the sanitizer build), and what the codec refuses is
// counted among the packets played.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fuzz_util.hpp"
#include "media/opus.hpp"

namespace vorn::media {
namespace {

TEST(OpusFuzz, AnyPayloadPlaysOrIsConcealed) {
  std::vector<std::vector<std::uint8_t>> good;
  {
    auto enc = AudioEncoder::create({});
    ASSERT_TRUE(enc.ok());
    for (int i = 0; i < 50; ++i) {
      Block b;
      auto s = b.samples();
      for (std::size_t k = 0; k < s.size(); ++k)
        s[k] = 0.2f * float(std::sin(2 * M_PI * 220 * double(k / 2 + std::size_t(i) * kFrameSamples) / kSampleRate));
      auto c = enc->encode(b);
      ASSERT_TRUE(c.ok());
      good.emplace_back(c->payload.begin(), c->payload.end());
    }
  }
  test::fuzz_rounds(2150, [&](std::mt19937& rng) {
    auto dec = AudioDecoder::create(JitterBuffer());
    ASSERT_TRUE(dec.ok());
    for (std::uint32_t i = 0; i < 400; ++i) {
      JitterEntry e;
      e.sequence_number = i;
      e.time_point = i * kTicksPerBlock;
      e.payload = good[i % good.size()];
      switch (rng() % 6) {
        case 0:
          for (int flips = 1 + int(rng() % 8); flips > 0; --flips)
            e.payload[rng() % e.payload.size()] ^= std::uint8_t(1u << (rng() % 8));
          break;
        case 1: e.payload.resize(1 + rng() % e.payload.size()); break;
        case 2: e.payload.resize(e.payload.size() + 1 + rng() % 64, std::uint8_t(rng())); break;
        case 3:
          e.payload.resize(1 + rng() % 200);
          for (auto& byte : e.payload) byte = std::uint8_t(rng());
          break;
        default: break;
      }
      dec->push(std::move(e));
      auto b = dec->pop();
      ASSERT_TRUE(b.ok()) << b.error().message();
    }
    const JitterStats& stats = dec->jitter().stats();
    EXPECT_LE(stats.packets_corrupt, stats.packets_processed);
    EXPECT_GT(stats.packets_processed, 300u);
  });
}

}  // namespace
}  // namespace vorn::media
