#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "media/jitter.hpp"

namespace {

using namespace vorn::media;
using namespace std::chrono_literals;
using Kind = JitterResult::Kind;

constexpr std::uint32_t F = 1800;
constexpr std::uint32_t T = 0x12345678;

JitterEntry entry(std::uint32_t time_point, std::uint32_t seq, bool eos = false) {
  JitterEntry e;
  e.sequence_number = seq;
  e.time_point = time_point;
  e.payload = {std::uint8_t(seq), std::uint8_t(seq >> 8)};
  e.is_end_of_spurt = eos;
  e.full_rtt_hint = 100ms;
  return e;
}

// Sequence number carried by a played or handed-over payload.
int seq_of(const JitterResult& r) {
  if (!r.has_payload) return -1;
  return r.payload[0] | r.payload[1] << 8;
}

TEST(JitterBuffer, FirstPacketPlaysAfterTargetDelay) {
  JitterBuffer jb;
  jb.push(entry(T, 7));
  EXPECT_EQ(jb.playout_point(), T - 2 * F);
  EXPECT_EQ(jb.slot_count(), 2u);

  auto r = jb.pop();
  EXPECT_EQ(r.kind, Kind::Silence);
  EXPECT_FALSE(r.has_payload);
  r = jb.pop();
  EXPECT_EQ(r.kind, Kind::Packet);
  EXPECT_EQ(seq_of(r), 7);
  EXPECT_FALSE(r.accelerated);
  EXPECT_EQ(jb.playout_point(), T);
  EXPECT_EQ(jb.last_sequence_number(), 7u);
  EXPECT_TRUE(jb.in_voice());
  EXPECT_EQ(jb.stats().packets_processed, 1u);
  EXPECT_EQ(jb.stats().audio_silence, 1u);
}

TEST(JitterBuffer, PlaysInOrderAcrossTheClockWrap) {
  // Time points and sequence numbers both wrap during the run.
  const std::uint32_t start = 0xFFFFFFFFu - 5 * F + 1;
  JitterBuffer jb;
  std::uint32_t seq = 0xFFFFFFFEu;
  for (int i = 0; i < 12; ++i) {
    jb.push(entry(start + i * F, seq + i));
    auto r = jb.pop();
    if (i == 0) {
      EXPECT_EQ(r.kind, Kind::Silence);
      continue;
    }
    ASSERT_EQ(r.kind, Kind::Packet) << i;
    EXPECT_EQ(jb.playout_point(), start + (i - 1) * F);
    EXPECT_EQ(std::uint16_t(seq_of(r)), std::uint16_t(seq + i - 1));
  }
  EXPECT_EQ(jb.stats().packets_lost, 0u);
  EXPECT_EQ(jb.stats().rewinds, 0u);
  EXPECT_EQ(jb.stats().packets_too_late, 0u);
}

TEST(JitterBuffer, RejectsMisalignedAndRepeatedPackets) {
  JitterBuffer jb;
  jb.push(entry(T, 1));
  jb.push(entry(T + F / 2, 2));
  jb.push(entry(T - 1, 3));
  jb.push(entry(T, 1));
  EXPECT_EQ(jb.stats().packets_seen, 4u);
  EXPECT_EQ(jb.stats().packets_invalid, 2u);
  EXPECT_EQ(jb.stats().packets_repeated, 1u);
  EXPECT_EQ(jb.slot_count(), 2u);
}

TEST(JitterBuffer, GapHandsNextPacketForFecAndCountsLoss) {
  JitterBuffer jb;
  jb.push(entry(T, 10));
  jb.push(entry(T + F, 11));
  jb.push(entry(T + 3 * F, 13));  // 12 is missing
  EXPECT_EQ(jb.pop().kind, Kind::Silence);
  EXPECT_EQ(seq_of(jb.pop()), 10);
  EXPECT_EQ(seq_of(jb.pop()), 11);

  auto lost = jb.pop();
  EXPECT_EQ(lost.kind, Kind::Lost);
  EXPECT_EQ(seq_of(lost), 13);
  EXPECT_EQ(jb.stats().audio_lost_fec, 1u);
  EXPECT_EQ(jb.stats().packets_lost, 0u);

  auto next = jb.pop();
  EXPECT_EQ(next.kind, Kind::Packet);
  EXPECT_EQ(seq_of(next), 13);
  EXPECT_EQ(jb.stats().packets_lost, 1u);
  EXPECT_EQ(jb.stats().audio_lost, 1u);
}

TEST(JitterBuffer, ConcealsTenFramesThenGoesSilent) {
  JitterBuffer jb;
  jb.push(entry(T, 1));
  jb.pop();
  ASSERT_EQ(jb.pop().kind, Kind::Packet);
  for (int i = 0; i < 10; ++i) {
    auto r = jb.pop();
    EXPECT_EQ(r.kind, Kind::Lost) << i;
    EXPECT_FALSE(r.has_payload);
  }
  EXPECT_EQ(jb.pop().kind, Kind::Silence);
  EXPECT_FALSE(jb.in_voice());
  EXPECT_EQ(jb.stats().audio_lost, 10u);
  EXPECT_EQ(jb.stats().audio_lost_fec, 0u);
}

TEST(JitterBuffer, EndOfSpurtMakesGapsSilent) {
  JitterBuffer jb;
  jb.push(entry(T, 1));
  jb.push(entry(T + F, 2, /*eos=*/true));
  jb.pop();
  jb.pop();
  ASSERT_EQ(jb.pop().kind, Kind::Packet);
  EXPECT_FALSE(jb.in_voice());
  EXPECT_EQ(jb.pop().kind, Kind::Silence);
  EXPECT_EQ(jb.stats().audio_lost, 0u);
}

TEST(JitterBuffer, LatePacketRewindsUnlessAlreadyPlayedOver) {
  // Also where the late frame is the first past the signed 32-bit boundary.
  for (std::uint32_t base : {T, 0x80000000u - F}) {
    SCOPED_TRACE(base);
    JitterBuffer jb;
    jb.push(entry(base, 1));
    jb.pop();
    ASSERT_EQ(jb.pop().kind, Kind::Packet);
    ASSERT_EQ(jb.pop().kind, Kind::Lost);  // base + F missing

    jb.push(entry(base + F, 2));  // arrives just after its time
    EXPECT_EQ(jb.stats().rewinds, 1u);
    EXPECT_EQ(jb.playout_point(), base);
    auto r = jb.pop();
    EXPECT_EQ(r.kind, Kind::Packet);
    EXPECT_EQ(seq_of(r), 2);

    jb.push(entry(base + F, 2));  // played already
    jb.push(entry(base, 1));
    EXPECT_EQ(jb.stats().packets_too_late, 2u);
    EXPECT_EQ(jb.stats().rewinds, 1u);
  }
}

TEST(JitterBuffer, LookBackLimitBeforeAnythingPlayed) {
  struct Case {
    std::uint32_t frames_back;  // behind the playout point
    bool too_late;
  };
  for (auto c : {Case{97, false}, Case{98, true}, Case{1000, true}}) {
    JitterBuffer jb;
    jb.push(entry(T, 1));  // playout T - 2F, two slots
    jb.push(entry(T - 2 * F - c.frames_back * F, 2));
    EXPECT_EQ(jb.stats().packets_too_late, c.too_late ? 1u : 0u) << c.frames_back;
    EXPECT_EQ(jb.stats().rewinds, c.too_late ? 0u : 1u) << c.frames_back;
    if (!c.too_late) {
      EXPECT_EQ(jb.slot_count(), 100u);
      EXPECT_EQ(jb.playout_point(), T - 2 * F - (c.frames_back + 1) * F);
    }
  }
}

TEST(JitterBuffer, FarAheadPacketJumps) {
  JitterBuffer jb;
  jb.push(entry(T, 1));  // playout T - 2F, slots: [empty, 1]
  const std::uint32_t ahead = T + 150 * F;  // 3 s ahead
  jb.push(entry(ahead, 2));
  EXPECT_EQ(jb.stats().packets_too_early, 1u);
  EXPECT_EQ(jb.stats().packets_dropped, 2u);
  EXPECT_EQ(jb.playout_point(), ahead - 100 * F);
  EXPECT_EQ(jb.slot_count(), 100u);

  // Catch-up skips the empty slots until the packet plays at its own time.
  int pops = 0;
  JitterResult r;
  do {
    r = jb.pop();
    ++pops;
  } while (r.kind != Kind::Packet && pops < 200);
  EXPECT_EQ(seq_of(r), 2);
  EXPECT_EQ(jb.playout_point(), ahead);
  EXPECT_LT(pops, 60);
  EXPECT_GT(jb.stats().audio_silence_accelerated, 40u);
}

TEST(JitterBuffer, CatchUpDropsAtMostOneVoiceFramePer100ms) {
  JitterBuffer jb;
  constexpr int kPackets = 40;
  for (int i = 0; i < kPackets; ++i) jb.push(entry(T + i * F, i));

  std::vector<int> drops;
  std::uint32_t last_seq = 0;
  bool first = true;
  for (int pop = 0; pop < 60; ++pop) {
    auto r = jb.pop();
    if (r.accelerated) drops.push_back(pop);
    if (r.kind == Kind::Packet) {
      if (!first) {
        EXPECT_GT(std::uint32_t(seq_of(r)), last_seq);
      }
      last_seq = seq_of(r);
      first = false;
    }
    if (pop >= 30) {
      EXPECT_LE(jb.slot_count(), std::size_t(jb.target() + 5));
    }
  }
  ASSERT_GE(drops.size(), 2u);
  for (std::size_t i = 1; i < drops.size(); ++i) EXPECT_GE(drops[i] - drops[i - 1], 5);
  const auto& s = jb.stats();
  EXPECT_EQ(s.audio_voice_accelerated, drops.size());
  EXPECT_EQ(s.audio_silence_accelerated, 1u);  // the empty slot before the first packet
  EXPECT_EQ(s.packets_processed + s.audio_voice_accelerated, std::uint32_t(kPackets));
  // Dropped frames are skipped, not lost: sequence gaps count.
  EXPECT_EQ(s.packets_lost, s.audio_voice_accelerated);
}

TEST(JitterBuffer, ResynchronisesANewStreamAfterIdle) {
  JitterBuffer jb;
  jb.push(entry(T, 1, /*eos=*/true));
  for (int i = 0; i < 12; ++i) jb.pop();
  const std::uint32_t other = 0x01000000;  // a new encoder's random start
  jb.push(entry(other, 500));
  EXPECT_EQ(jb.playout_point(), other - 2 * F);
  EXPECT_EQ(jb.stats().packets_too_late, 0u);
  jb.pop();
  auto r = jb.pop();
  EXPECT_EQ(seq_of(r), 500);
}

TEST(JitterBuffer, TargetDelayFromRoundTrip) {
  EXPECT_EQ(JitterBuffer::target_for(100ms), 2);
  EXPECT_EQ(JitterBuffer::target_for(0ms), 2);
  EXPECT_EQ(JitterBuffer::target_for(-5s), 2);
  EXPECT_EQ(JitterBuffer::target_for(9990ms), 2);
  EXPECT_EQ(JitterBuffer::target_for(9999ms), 3);  // 1799.82 ticks round up
  EXPECT_EQ(JitterBuffer::target_for(10s), 3);
  EXPECT_EQ(JitterBuffer::target_for(std::chrono::hours(24 * 365 * 100)), 2147483647 / 1800);
}

TEST(JitterBuffer, StatsDumpInOrder) {
  JitterStats s;
  s.audio_lost_fec = 9;
  auto j = s.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "packets_seen", "packets_invalid", "packets_too_late", "packets_too_early",
                      "packets_repeated", "packets_dropped", "packets_processed", "packets_lost", "rewinds",
                      "audio_voice", "audio_voice_accelerated", "audio_silence", "audio_silence_accelerated",
                      "audio_lost", "audio_lost_fec", "packets_corrupt"}));
  EXPECT_EQ(j["audio_lost_fec"], 9);
}

class JitterLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vorn_jitter_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(JitterLoggerTest, WritesOneLinePerPop) {
  JitterBuffer jb(std::make_unique<JitterLogger>(dir_));
  auto e = entry(T, 3);
  e.ssrc_id = 42;
  e.full_rtt_hint = 1500ms;
  e.qos = std::vector<double>{1.5};
  jb.push(e);
  auto plain = entry(T + F, 4);
  plain.ssrc_id = 42;
  plain.full_rtt_hint.reset();
  jb.push(plain);
  jb.pop();
  jb.pop();

  auto path = jb.logger()->file_path();
  ASSERT_FALSE(path.empty());
  const std::string name = path.filename().string();
  EXPECT_EQ(name.rfind("jitter_42_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 5), ".json");

  std::ifstream in(path);
  std::string line1, line2, rest;
  ASSERT_TRUE(std::getline(in, line1));
  ASSERT_TRUE(std::getline(in, line2));
  EXPECT_FALSE(std::getline(in, rest));

  auto first = nlohmann::ordered_json::parse(line1);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "timestamp", "pushes"}));
  EXPECT_EQ(first["time"], T - F);
  EXPECT_TRUE(first["timestamp"].is_number_float());
  ASSERT_EQ(first["pushes"].size(), 2u);
  EXPECT_EQ(first["pushes"][0].dump(),
            R"({"ssrc_id":42,"sequence_number":3,"time_point":305419896,"payload":[3,0],)"
            R"("is_end_of_spurt":false,"full_rtt_hint":{"secs":1,"nanos":500000000},"qos":[1.5]})");
  EXPECT_TRUE(first["pushes"][1]["full_rtt_hint"].is_null());
  EXPECT_TRUE(first["pushes"][1]["qos"].is_null());

  auto second = nlohmann::ordered_json::parse(line2);
  EXPECT_EQ(second["time"], T);
  EXPECT_TRUE(second["pushes"].empty());
}

TEST_F(JitterLoggerTest, OnlyForADirectoryAndFailuresDoNotAffectPlayback) {
  EXPECT_EQ(JitterLogger::in_directory(dir_ / "missing"), nullptr);
  auto logger = JitterLogger::in_directory(dir_);
  ASSERT_NE(logger, nullptr);

  JitterBuffer jb(std::move(logger));
  std::filesystem::remove_all(dir_);  // the file cannot be created any more
  jb.push(entry(T, 1));
  jb.pop();
  EXPECT_EQ(jb.pop().kind, Kind::Packet);
  EXPECT_TRUE(jb.logger()->file_path().filename().string().starts_with("jitter_0_"));
}

}  // namespace
