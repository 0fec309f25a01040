/*
 * Tests the audio-processing module wrapper and the ApmEffect built on it. They cover error codes
 * and their texts, the chunk-length check, how BasicConfig maps onto the library's native settings
 * for each backend, the effect's dump and creation failure, pass-through with all processing off,
 * playback buffering and stream delay, and echo cancellation on synthetic talkers. Parts of the
 * configuration test depend on which backend Module::backend_name reports.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "media/effects/apm/apm_adapter.hpp"
#include "media/effects/apm_effect.hpp"
#include "test_signals.hpp"

using namespace vorn::media;
using apm::BasicConfig;
using apm::GainControllerVersion;
using apm::NoiseSuppressionLevel;
using vorn::test::echo_of;
using vorn::test::talker;

namespace {

// The trailing space limits the match to a name whose version is exactly 1 at that point.
// gain_controller2 and pipeline settings are only checked when this holds.
bool backend_v1() { return apm::Module::backend_name().starts_with("webrtc-audio-processing-1 "); }

// Defaults to 48 kHz stereo with a default config. A failed creation is recorded but does not stop
// the test here.
ApmEffect make_effect(const BasicConfig& config = {}, std::uint32_t rate = 48000, bool stereo = true) {
  auto e = ApmEffect::create(rate, stereo, config);
  EXPECT_TRUE(e.ok()) << e.error().message();
  return std::move(*e);
}

// Copies block number index, kBlockSamples interleaved samples, so samples must hold at least
// (index + 1) * kBlockSamples values.
Block block_from(const std::vector<float>& samples, std::size_t index) {
  Block b;
  std::copy_n(samples.begin() + std::ptrdiff_t(index * kBlockSamples), kBlockSamples, b.samples().begin());
  return b;
}

// Keeps only Warn-level and higher messages, so a test can assert that the module logged nothing.
struct WarnSink : vorn::log::Sink {
  void write(vorn::log::Level level, std::string_view, std::string_view message) override {
    if (level >= vorn::log::Level::Warn) warnings.emplace_back(message);
  }
  std::vector<std::string> warnings;
};

// Sum of squares over [from, to), used only in ratios turned into dB.
double energy(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; ++i) e += double(s[i]) * s[i];
  return e;
}

}  // namespace

// Codes 0 to -13 have fixed texts and names. Any other code, such as -14 or 3, gives "unknown
// error code N" with the name Unknown and keeps the code.
TEST(ApmError, TextsAndNamesInCodeOrder) {
  struct Case {
    int code;
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {0, "OK", "Ok"},
      {-1, "The given chunk size is not valid", "Unspecified"},
      {-2, "Creation failed", "CreationFailed"},
      {-3, "This component is not supported", "UnsupportedComponent"},
      {-4, "This function is not supported", "UnsupportedFunction"},
      {-5, "Null pointer in one of the buffers encountered", "NullPointer"},
      {-6, "The given parameter is invalid", "BadParameter"},
      {-7, "The given sample rate is not valid", "BadSampleRate"},
      {-8, "The data length is invalid", "BadDataLength"},
      {-9, "Invalid number of channels", "BadNumberChannels"},
      {-10, "File error", "File"},
      {-11, "The parameter on the stream is not set", "StreamParameterNotSet"},
      {-12, "Not enabled", "NotEnabled"},
      {-13, "The given stream parameter is invalid", "BadStreamParameter"},
      {-14, "unknown error code -14", "Unknown"},
      {3, "unknown error code 3", "Unknown"},
  };
  for (const auto& c : cases) {
    auto e = apm::Error::from_code(c.code);
    EXPECT_EQ(e.message(), c.text) << c.code;
    EXPECT_EQ(e.debug_name(), c.name) << c.code;
    EXPECT_EQ(e.code, c.code);
  }
}

// Lengths 0, one below and one above 960, and twice 960 are all rejected on both streams, and the
// rejected chunk is left unchanged.
TEST(ApmModule, ChunkOfOtherLengthIsBadDataLength) {
  auto module = apm::Module::create({});
  ASSERT_TRUE(module.ok());
  for (std::size_t n : {std::size_t(0), std::size_t(959), std::size_t(961), std::size_t(1920)}) {
    std::vector<float> chunk(n, 0.25f);
    for (bool reverse : {false, true}) {
      auto st = reverse ? module->process_reverse_stream(chunk) : module->process_stream(chunk);
      ASSERT_FALSE(st.ok()) << n;
      EXPECT_EQ(st.error().kind, apm::Error::Kind::BadDataLength);
      EXPECT_EQ(st.error().message(), "The data length is invalid");
      EXPECT_TRUE(std::all_of(chunk.begin(), chunk.end(), [](float s) { return s == 0.25f; }));
    }
  }
}

// Each configuration is applied over the previous one: whatever it leaves
// unset must be back at the library's default.
TEST(ApmModule, ConfigurationReachesTheLibrary) {
  // ns_enabled and ns_level are the expected native noise-suppression settings for that config.
  struct Case {
    BasicConfig config;
    bool ns_enabled;
    const char* ns_level;
  };
  BasicConfig all;
  all.high_pass_filter_enabled = true;
  all.echo_canceller_enabled = true;
  all.noise_suppression_level = NoiseSuppressionLevel::VeryHigh;
  all.gain_controller_version = GainControllerVersion::V1;
  all.voice_activity_detection_mode = apm::VoiceDetectionMode::High;
  BasicConfig v2;
  v2.gain_controller_version = GainControllerVersion::V2;
  auto ns = [](NoiseSuppressionLevel level) {
    BasicConfig c;
    c.noise_suppression_level = level;
    return c;
  };
  // The last two cases set no noise suppression, so it must fall back to disabled at level
  // kModerate even after the VeryHigh cases. This shows an update replaces the config rather than
  // merging into it.
  const Case cases[] = {
      {ns(NoiseSuppressionLevel::Low), true, "kLow"},
      {ns(NoiseSuppressionLevel::Moderate), true, "kModerate"},
      {ns(NoiseSuppressionLevel::High), true, "kHigh"},
      {ns(NoiseSuppressionLevel::VeryHigh), true, "kVeryHigh"},
      {all, true, "kVeryHigh"},
      {v2, false, "kModerate"},
      {{}, false, "kModerate"},
  };
  auto module = apm::Module::create({});
  ASSERT_TRUE(module.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(apm::to_json(c.config).dump());
    ASSERT_TRUE(module->update_config(c.config).ok());
    // config() must return the config exactly as set.
    EXPECT_EQ(module->config(), c.config);
    const auto n = module->native_settings();
    EXPECT_EQ(n["noise_suppression"]["enabled"], c.ns_enabled);
    EXPECT_EQ(n["noise_suppression"]["level"], c.ns_level);
    EXPECT_EQ(n["echo_canceller"]["enabled"], c.config.echo_canceller_enabled);
    EXPECT_EQ(n["echo_canceller"]["mobile_mode"], false);
    EXPECT_EQ(n["high_pass_filter"]["enabled"], c.config.high_pass_filter_enabled);
    EXPECT_EQ(n["voice_detection"]["enabled"], c.config.voice_activity_detection_mode.has_value());

    const auto& g1 = n["gain_controller1"];
    const auto version = c.config.gain_controller_version;
    // Without AGC2 the older library runs V2 as AGC1 adaptive digital.
    const bool agc1 = version == GainControllerVersion::V1 || (version && !backend_v1());
    EXPECT_EQ(g1["enabled"], agc1);
    if (agc1) {
      EXPECT_EQ(g1["mode"], "kAdaptiveDigital");
      // V1, and V2 run as AGC1, both use these adaptive digital values.
      EXPECT_EQ(g1["target_level_dbfs"], 16);
      EXPECT_EQ(g1["compression_gain_db"], 3);
      EXPECT_EQ(g1["enable_limiter"], true);
    } else {
      // With AGC1 off the library's own defaults remain.
      EXPECT_EQ(g1["mode"], "kAdaptiveAnalog");
      EXPECT_EQ(g1["target_level_dbfs"], 3);
      EXPECT_EQ(g1["compression_gain_db"], 9);
    }
    // These keys are only checked on the backend whose name starts with version 1.
    if (backend_v1()) {
      EXPECT_EQ(n["pipeline"]["multi_channel_render"], true);
      EXPECT_EQ(n["pipeline"]["multi_channel_capture"], true);
      EXPECT_EQ(n["high_pass_filter"]["apply_in_full_band"], true);
      EXPECT_EQ(n["echo_canceller"]["enforce_high_pass_filtering"], false);
      const auto& g2 = n["gain_controller2"];
      const bool agc2 = version == GainControllerVersion::V2;
      EXPECT_EQ(g2["enabled"], agc2);
      EXPECT_EQ(g2["adaptive_digital"]["enabled"], agc2);
      if (agc2) {
        EXPECT_EQ(g2["adaptive_digital"]["initial_saturation_margin_db"], 5.0);
        EXPECT_EQ(g2["adaptive_digital"]["extra_saturation_margin_db"], 0.0);
        EXPECT_EQ(g2["adaptive_digital"]["max_gain_change_db_per_second"], 6.0);
        EXPECT_EQ(g2["adaptive_digital"]["max_output_noise_level_dbfs"], -50.0);
      }
    }
  }
}

TEST(ApmEffect, DumpKeysInOrderWithBackend) {
  BasicConfig config;
  config.echo_canceller_enabled = true;
  config.noise_suppression_level = NoiseSuppressionLevel::High;
  auto effect = make_effect(config, 44100, false);
  // The dump must show the config set last (V2), not the one the effect was created with.
  config.gain_controller_version = GainControllerVersion::V2;
  ASSERT_TRUE(effect.set_config(config).ok());

  const auto d = effect.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // The key order of the dump is fixed, and so is the field order inside "config".
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "sample_rate", "stereo", "config", "backend"}));
  EXPECT_EQ(d["type"], "apm");
  EXPECT_EQ(d["sample_rate"], 44100);
  EXPECT_EQ(d["stereo"], false);
  EXPECT_EQ(d["backend"], apm::Module::backend_name());
  EXPECT_TRUE(std::string(d["backend"]).starts_with("webrtc-audio-processing"));
  EXPECT_EQ(d["config"].dump(),
            R"({"voice_activity_detection_mode":null,"capture_level_adjustment_enabled":false,)"
            R"("high_pass_filter_enabled":false,"transient_suppression_enabled":false,)"
            R"("echo_canceller_enabled":true,"noise_suppression_level":"High","gain_controller_version":"V2",)"
            R"("pre_amplifier_enabled":false})");
}

TEST(ApmEffect, UnusablePlaybackRateFailsCreation) {
  auto e = ApmEffect::create(0, true, {});
  ASSERT_FALSE(e.ok());
  // A rate of 0 is outside 188..=12288000 and fails creation itself.
  EXPECT_EQ(e.error().message(), "unsupported sample rate 0; must be in range 188..=12288000");
}

// Distinct channels must come back on their own side, unchanged but for the
// module's delay; an absent block stays absent.
TEST(ApmEffect, AllOffPassesThrough) {
  auto effect = make_effect();
  constexpr std::size_t kBlocks = 20;
  std::vector<float> in(kBlocks * kBlockSamples);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  // i counts frames. The left channel (even samples) is noise and the right is a 440 Hz sine, so
  // any swap or mix of the channels would show.
  for (std::size_t i = 0; i < kBlocks * kFrameSamples; ++i) {
    in[2 * i] = noise(rng);
    in[2 * i + 1] = 0.4f * float(std::sin(2 * M_PI * 440 * double(i) / kSampleRate));
  }
  std::vector<float> out;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    std::optional<Block> block = block_from(in, b);
    effect.process(block);
    ASSERT_TRUE(block);
    out.insert(out.end(), block->samples().begin(), block->samples().end());
  }
  std::optional<Block> none;
  effect.process(none);
  EXPECT_FALSE(none);

  // Lag (in frames) at which the output matches the input best.
  std::size_t lag = 0;
  // For each frame lag d up to two chunks, the output is compared with the input shifted by 2 * d
  // interleaved samples. The lag with the least total absolute error wins.
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t d = 0; d <= 2 * apm::kChunkFrames; ++d) {
    double e = 0;
    for (std::size_t i = 2 * d; i < out.size(); ++i) e += std::abs(out[i] - in[i - 2 * d]);
    if (e < best) best = e, lag = d;
  }
  float worst = 0;
  // At that lag every sample must match within 1e-3.
  for (std::size_t i = 2 * lag; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - in[i - 2 * lag]));
  EXPECT_LT(worst, 1e-3f) << "lag " << lag;
}

TEST(ApmEffect, PlaybackIsProcessedPerCompletedBlock) {
  auto effect = make_effect();
  const std::vector<float> ten_ms(960, 0.1f);
  // 960 samples is 10 ms here, half a block: no chunk is processed yet, but the delay is already
  // applied.
  effect.feed_playback(ten_ms, 30);
  EXPECT_EQ(effect.playback_chunks(), 0u);
  EXPECT_EQ(effect.module().stream_delay().count(), 30);
  effect.feed_playback(ten_ms, 40);
  EXPECT_EQ(effect.playback_chunks(), 2u);
  EXPECT_EQ(effect.module().stream_delay().count(), 40);
  // 50 ms more completes two more blocks. A delay of UINT64_MAX is stored as 500 ms.
  effect.feed_playback(std::vector<float>(5 * 960, 0.1f), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(effect.playback_chunks(), 6u);  // two more blocks, 10 ms waiting
  EXPECT_EQ(effect.module().stream_delay().count(), 500);
  effect.feed_playback(ten_ms, 0);
  EXPECT_EQ(effect.playback_chunks(), 8u);

  // 16 kHz mono: one second is 50 blocks less what the converter holds back.
  auto mono = make_effect({}, 16000, false);
  // One second of 16 kHz mono.
  mono.feed_playback(std::vector<float>(16000, 0.1f), 20);
  EXPECT_GE(mono.playback_chunks(), 96u);
  EXPECT_LE(mono.playback_chunks(), 100u);
}

// Every switch on, with either gain controller: the module accepts each chunk
// of both streams (no warning logged) and the output stays finite.
TEST(ApmEffect, EverythingOnProcessesWithoutErrors) {
  auto sink = std::make_shared<WarnSink>();
  // The sink is removed before the check below, so later tests log elsewhere.
  vorn::log::set_sink(sink, vorn::log::Level::Warn);
  const auto far = talker(50, 5);
  const auto near = echo_of(far, 960);
  for (auto version : {GainControllerVersion::V1, GainControllerVersion::V2}) {
    BasicConfig config{true, true, true, true, true, version, apm::VoiceDetectionMode::Moderate,
                       NoiseSuppressionLevel::VeryHigh};
    auto effect = make_effect(config, 44100, false);
    for (std::size_t b = 0; b < 50; ++b) {
      // 882 samples are 20 ms at 44.1 kHz mono, one capture block's worth of playback.
      effect.feed_playback(std::span<const float>(far).subspan(b * 882, 882), 20);  // as 44.1 kHz mono
      std::optional<Block> block = block_from(near, b);
      effect.process(block);
      ASSERT_TRUE(std::all_of(block->samples().begin(), block->samples().end(),
                              [](float s) { return std::isfinite(s) && std::abs(s) <= 1.0f; }));
    }
    // Playback went through the converter for most of the 50 blocks.
    EXPECT_GT(effect.playback_chunks(), 40u);
  }
  vorn::log::set_sink(nullptr, vorn::log::Level::Off);
  EXPECT_EQ(sink->warnings, std::vector<std::string>{});
}

// Far end fed as playback, its echo 40 ms later in the capture: the canceller
// removes most of it once converged, and nothing much without the playback.
TEST(ApmEffect, EchoCancellerReducesEcho) {
  constexpr std::size_t kBlocks = 400;  // 8 s
  constexpr std::size_t kMeasured = 100;
  constexpr std::size_t kDelayFrames = 1920;
  const auto far = talker(kBlocks, 11);
  const auto near = echo_of(far, kDelayFrames);
  BasicConfig config;
  config.echo_canceller_enabled = true;

  auto run = [&](bool feed) {
    auto effect = make_effect(config);
    std::vector<float> out;
    for (std::size_t b = 0; b < kBlocks; ++b) {
      if (feed) {
        auto f = std::span<const float>(far).subspan(b * kBlockSamples, kBlockSamples);
        effect.feed_playback(f, kDelayFrames * 1000 / kSampleRate);
      }
      std::optional<Block> block = block_from(near, b);
      effect.process(block);
      out.insert(out.end(), block->samples().begin(), block->samples().end());
    }
    const std::size_t from = (kBlocks - kMeasured) * kBlockSamples;
    // Echo return loss enhancement: input over output energy, in dB, over the last 100 blocks (2
    // s), after the canceller has converged.
    return 10 * std::log10(energy(near, from, near.size()) / energy(out, from, out.size()));
  };
  const double erle = run(true);
  EXPECT_GT(erle, 15.0);
  // Without playback the canceller has no reference, so the same run must lose under 3 dB.
  EXPECT_LT(run(false), 3.0);
}

// Both ends talk and nothing of the far end reaches the microphone: the
// canceller has no echo to remove and must leave the near-end talker about as
// it leaves it with the far end silent, from the first second on (a canceller
// that takes the far end for echo removes 8 to 40 dB of the talker here).
TEST(ApmEffect, DoubleTalkWithoutEchoPathKeepsTheNearEnd) {
  constexpr std::size_t kBlocks = 300;  // 6 s
  // 50 blocks of 20 ms make one second.
  constexpr std::size_t kSecond = 50 * kBlockSamples;
  const auto far = talker(kBlocks, 11);
  const auto near = talker(kBlocks, 5);
  BasicConfig config;
  config.echo_canceller_enabled = true;
  config.high_pass_filter_enabled = true;

  // Playback is either the far talker or silence, always with a 20 ms delay. The capture is the
  // near talker alone.
  auto run = [&](bool far_talks) {
    auto effect = make_effect(config);
    const std::vector<float> silence(kBlockSamples);
    std::vector<float> out;
    for (std::size_t b = 0; b < kBlocks; ++b) {
      effect.feed_playback(far_talks ? std::span<const float>(far).subspan(b * kBlockSamples, kBlockSamples)
                                     : std::span<const float>(silence),
                           20);
      std::optional<Block> block = block_from(near, b);
      effect.process(block);
      out.insert(out.end(), block->samples().begin(), block->samples().end());
    }
    return out;
  };
  const auto alone = run(false);
  const auto both = run(true);
  for (std::size_t from = 0; from < near.size(); from += kSecond) {
    // Energy lost, per second, by adding far-end playback; every second, the first included, must
    // stay under 4 dB.
    const double lost_db = 10 * std::log10(energy(alone, from, from + kSecond) / energy(both, from, from + kSecond));
    EXPECT_LT(lost_db, 4.0) << "second " << from / kSecond;
  }
}
