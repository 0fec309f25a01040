// Sequence numbers, time points and spurt ends as any sender could stamp them,
// interleaved with pops: no crash, no overflow (run under the sanitizer
// build), a window that never outgrows its look-back and jump limits, and
// only pushed packets played.
#include <gtest/gtest.h>

#include <random>

#include "fuzz_util.hpp"
#include "media/jitter.hpp"

namespace vorn::media {
namespace {

TEST(JitterFuzz, AnyStampsKeepTheWindowBounded) {
  constexpr std::uint32_t kFrame = JitterBuffer::kFrameTicks;
  constexpr std::size_t kMaxSlots = JitterBuffer::kLookBackFrames + JitterBuffer::kJumpFrames + 2;
  test::fuzz_rounds(1800, [&](std::mt19937& rng) {
    JitterBuffer jitter;
    std::uint32_t clock = static_cast<std::uint32_t>(rng());
    std::uint32_t sequence = static_cast<std::uint32_t>(rng());
    std::uint32_t pushed = 0;
    for (int i = 0; i < 20000; ++i) {
      if (rng() % 3) {
        JitterEntry e;
        // Mostly the next frame; sometimes late, early, far off, misaligned or any value.
        switch (rng() % 8) {
          case 0: e.time_point = clock - kFrame * (rng() % 200); break;
          case 1: e.time_point = clock + kFrame * (rng() % 400); break;
          case 2: e.time_point = static_cast<std::uint32_t>(rng()); break;
          case 3: e.time_point = clock + static_cast<std::uint32_t>(rng() % kFrame); break;
          default: e.time_point = clock += kFrame; break;
        }
        e.sequence_number = rng() % 8 ? ++sequence : static_cast<std::uint32_t>(rng());
        e.is_end_of_spurt = rng() % 16 == 0;
        e.payload.assign(1 + rng() % 3, static_cast<std::uint8_t>(e.sequence_number));
        e.payload.push_back(0xfe);
        jitter.push(std::move(e));
        ++pushed;
        ASSERT_LE(jitter.slot_count(), kMaxSlots);
      }
      const JitterResult r = jitter.pop();
      ASSERT_LE(jitter.slot_count(), kMaxSlots);
      if (r.kind == JitterResult::Kind::Packet) {
        ASSERT_TRUE(r.has_payload);
      }
      if (r.has_payload) {
        ASSERT_GE(r.payload.size(), 2u);
        ASSERT_EQ(r.payload.back(), 0xfe);
      }
    }
    EXPECT_EQ(jitter.stats().packets_seen, pushed);
    EXPECT_GT(jitter.stats().audio_voice, 0u);
  });
}

}  // namespace
}  // namespace vorn::media
