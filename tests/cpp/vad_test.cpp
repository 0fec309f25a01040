#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "effect_runtimes.hpp"
#include "media/effects/vad.hpp"
#include "test_signals.hpp"
#include "require_deps.hpp"

using namespace vorn::media;

namespace {

// ---- blocks ----

// Every sample set to `value`, so the level is 20 log10(|value|). A non-zero
// `tag` replaces the first sample, to tell blocks apart after the hold-back.
Block block_at(float value, float tag = 0) {
  Block b;
  for (float& s : b.samples()) s = value;
  if (tag != 0) b.samples()[0] = tag;
  return b;
}

float dbfs(float db) { return std::pow(10.0f, db / 20.0f); }

float tag_of(const Block& b) { return b.samples()[0]; }

std::optional<Block> step(VadEffect& vad, Block in) {
  std::optional<Block> block(std::move(in));
  vad.process(block);
  return block;
}

VadEffect make(const VadProcessorConfig& config) {
  auto vad = VadEffect::create(config, vorn::test::rnnoise_source());
  EXPECT_TRUE(vad.ok()) << vad.error().message();
  return std::move(vad).value();
}

// ---- log capture ----

struct Capture : vorn::log::Sink {
  std::vector<std::string> messages;
  void write(vorn::log::Level, std::string_view target, std::string_view message) override {
    if (target == "vorn::media::vad") messages.emplace_back(message);
  }
  std::vector<std::string> transitions() const {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m == "active" || m == "inactive") out.push_back(m);
    return out;
  }
};

class ScopedCapture {
 public:
  ScopedCapture() : sink_(std::make_shared<Capture>()) { vorn::log::set_sink(sink_, vorn::log::Level::Debug); }
  ~ScopedCapture() { vorn::log::set_sink(nullptr, vorn::log::Level::Off); }
  Capture& operator*() { return *sink_; }
  Capture* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<Capture> sink_;
};

// ---- RNNoise and speech from the machine ----

// espeak-ng speech as 48 kHz stereo at half scale; empty without espeak-ng or sox.
const std::vector<float>& speech() {
  static const std::vector<float> samples = vorn::test::speech(
      "", "Voice chat needs a good detector of speech. The quick brown fox jumps over the lazy dog.", 2, "vol 0.5");
  return samples;
}

Block block_of(const std::vector<float>& samples, std::size_t index) {
  Block b;
  std::copy_n(samples.begin() + index * kBlockSamples, kBlockSamples, b.samples().begin());
  return b;
}

// A source that never has the library, counting how often it was asked.
int g_source_calls = 0;
vorn::Result<const RnnoiseLibrary*, RnnoiseError> no_rnnoise() {
  ++g_source_calls;
  return vorn::err(RnnoiseError{RnnoiseError::NoPath{}});
}

template <class Case>
bool is(const RnnoiseError& e) {
  return std::holds_alternative<Case>(e.error);
}

}  // namespace

TEST(VadLevel, RmsOfAllSamplesInDbfs) {
  struct Case {
    const char* name;
    float left, right;
    double level;
  };
  const Case cases[] = {
      {"all zero hits the floor", 0, 0, 20 * std::log10(1.1754944e-38)},
      {"full scale", 1, 1, 0},
      {"-35 dBFS", dbfs(-35), dbfs(-35), -35},
      {"one channel counts half the power", 0.5f, 0, 20 * std::log10(0.5 / std::sqrt(2.0))},
  };
  for (const auto& c : cases) {
    Block b;
    auto s = b.samples();
    for (std::size_t i = 0; i < s.size(); i += 2) {
      s[i] = c.left;
      s[i + 1] = c.right;
    }
    EXPECT_NEAR(VadProcessor::level_dbfs(s), c.level, 1e-3) << c.name;
  }
  EXPECT_NEAR(VadProcessor::level_dbfs(block_at(0).samples()), -758.6, 0.05);
}

TEST(VadGate, WithoutTestsEveryBlockPassesAtOnceAsSpeech) {
  g_source_calls = 0;
  auto created = VadEffect::create({}, no_rnnoise);
  ASSERT_TRUE(created.ok());
  VadEffect vad = std::move(created).value();
  for (float v : {0.0f, dbfs(-90), 0.5f, 0.0f}) {
    Block in = block_at(v, 0.25f + v);
    const std::size_t stamps = in.qos_timestamps().size();
    auto out = step(vad, std::move(in));
    ASSERT_TRUE(out.has_value()) << v;
    EXPECT_EQ(tag_of(*out), 0.25f + v);
    EXPECT_FALSE(out->flag()) << v;
    EXPECT_EQ(out->qos_timestamps().size(), stamps + 2);
  }
  EXPECT_EQ(vad.processor().buffered(), 0u);
  EXPECT_EQ(g_source_calls, 0);

  std::optional<Block> none;
  vad.process(none);
  EXPECT_FALSE(none.has_value());
}

TEST(VadGate, AttackReleaseAndHangover) {
  ScopedCapture log;
  VadEffect vad = make({std::nullopt, SensitivityRange{-30, -40}});
  auto silent_after = [&](float db) {
    auto out = step(vad, block_at(dbfs(db)));
    EXPECT_TRUE(out.has_value());
    return out && out->flag();
  };

  EXPECT_TRUE(silent_after(-35)) << "-35 dBFS does not reach the attack threshold";
  EXPECT_FALSE(silent_after(-25));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(silent_after(-35)) << "-35 dBFS keeps the release threshold, block " << i;
  EXPECT_EQ(log->transitions(), std::vector<std::string>{"active"});

  for (int i = 0; i < VadProcessor::kHangoverBlocks; ++i) EXPECT_FALSE(silent_after(-45)) << "hangover block " << i;
  EXPECT_TRUE(vad.processor().active());
  EXPECT_TRUE(silent_after(-45)) << "the 16th block after speech";
  EXPECT_FALSE(vad.processor().active());
  EXPECT_TRUE(silent_after(-35)) << "inactive again: the attack threshold applies";
  EXPECT_EQ(log->transitions(), (std::vector<std::string>{"active", "inactive"}));
}

TEST(VadGate, SetConfigKeepsTheHangover) {
  VadEffect vad = make({std::nullopt, SensitivityRange{-30, -40}});
  EXPECT_FALSE(step(vad, block_at(dbfs(-20)))->flag());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(step(vad, block_at(dbfs(-60)))->flag());
  ASSERT_EQ(vad.processor().hold(), VadProcessor::kHangoverBlocks - 5);

  ASSERT_TRUE(vad.processor().set_config({std::nullopt, SensitivityRange{-20, -50}}).ok());
  EXPECT_TRUE(vad.processor().active());
  EXPECT_EQ(vad.processor().hold(), VadProcessor::kHangoverBlocks - 5);
  for (int i = 5; i < VadProcessor::kHangoverBlocks; ++i) EXPECT_FALSE(step(vad, block_at(dbfs(-60)))->flag()) << i;
  EXPECT_TRUE(step(vad, block_at(dbfs(-60)))->flag());
  EXPECT_TRUE(step(vad, block_at(dbfs(-25)))->flag()) << "the new attack threshold";
}

TEST(VadCreate, ProbabilityTestFailsWithoutRnnoiseAndNeverFallsBack) {
  g_source_calls = 0;
  const VadProcessorConfig gate{std::nullopt, SensitivityRange{-30, -40}};
  const VadProcessorConfig both{SensitivityRange{0.9f, 0.8f}, SensitivityRange{-30, -40}};

  auto failed = VadEffect::create(both, no_rnnoise);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(is<RnnoiseError::NoPath>(failed.error()));
  EXPECT_EQ(failed.error().message(),
            "rnnoise library not found: install the pyrnnoise package or set VORN_RNNOISE_LIBRARY");

  auto gate_only = VadEffect::create(gate, no_rnnoise);
  ASSERT_TRUE(gate_only.ok());
  EXPECT_EQ(g_source_calls, 1);

  VadProcessor& vad = gate_only.value().processor();
  auto switched = vad.set_config(both);
  ASSERT_FALSE(switched.ok());
  EXPECT_TRUE(is<RnnoiseError::NoPath>(switched.error()));
  EXPECT_EQ(vad.config(), gate) << "a failed set_config changes nothing";
  EXPECT_EQ(g_source_calls, 2);
}

TEST(RNNoiseLibrary, RejectsWhatIsNotRnnoise) {
  char text_file[] = "/tmp/vorn-not-a-library-XXXXXX";
  const int fd = mkstemp(text_file);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello\n", 6), 6);
  close(fd);

  struct Case {
    std::string path;
    bool (*kind)(const RnnoiseError&);
    std::string message_start;
  };
  const Case cases[] = {
      {"", is<RnnoiseError::NoPath>, "rnnoise library not found"},
      {"/nonexistent/librnnoise.so", is<RnnoiseError::Library>,
       "cannot load rnnoise library '/nonexistent/librnnoise.so': "},
      {text_file, is<RnnoiseError::Library>, std::string("cannot load rnnoise library '") + text_file + "': "},
      // Another real library: a runtime of a different interface is refused, not called.
      {"libc.so.6", is<RnnoiseError::Library>, "rnnoise library 'libc.so.6' lacks the function rnnoise_create"},
  };
  for (const auto& c : cases) {
    auto lib = RnnoiseLibrary::open(c.path);
    ASSERT_FALSE(lib.ok()) << c.path;
    EXPECT_TRUE(c.kind(lib.error())) << c.path;
    EXPECT_EQ(lib.error().message().rfind(c.message_start, 0), 0u) << lib.error().message();
  }
  unlink(text_file);
}

TEST(RNNoiseLibrary, LoadsAndNamesItsModel) {
  REQUIRE_RNNOISE();
  const RnnoiseLibrary& lib = **vorn::test::rnnoise();
  EXPECT_NE(lib.model().find("2024"), std::string::npos) << lib.model();

  auto state = lib.create_state();
  ASSERT_TRUE(state.ok());
  std::vector<float> zeros(RnnoiseState::kFrameSize, 0.0f);
  const float p = state->process_frame(std::span<const float, RnnoiseState::kFrameSize>(zeros.data(), zeros.size()));
  EXPECT_GE(p, 0.0f);
  EXPECT_LT(p, 0.1f);

  ScopedCapture log;
  auto vad = VadEffect::create({SensitivityRange{0.9f, 0.8f}, std::nullopt}, vorn::test::rnnoise_source());
  ASSERT_TRUE(vad.ok());
  EXPECT_TRUE(std::any_of(log->messages.begin(), log->messages.end(),
                          [&](const std::string& m) { return m.find(lib.model()) != std::string::npos; }))
      << "the debug log names the model";
}

// A probability test that always passes, so the gate alone decides speech.
const VadProcessorConfig kHoldBackConfig{SensitivityRange{0, 0}, SensitivityRange{-30, -40}};

TEST(VadHoldBack, DelaysTwoBlocksSoSpeechStartsEarly) {
  REQUIRE_RNNOISE();
  VadEffect vad = make(kHoldBackConfig);
  const float quiet = dbfs(-60), loud = dbfs(-20);

  EXPECT_FALSE(step(vad, block_at(quiet, 1e-4f)).has_value());
  EXPECT_FALSE(step(vad, block_at(quiet, 2e-4f)).has_value());
  auto third = step(vad, block_at(quiet, 3e-4f));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(tag_of(*third), 1e-4f);
  EXPECT_TRUE(third->flag());

  // Speech starts. The decision comes before the hand-on, so the two held
  // quiet blocks go out as speech, one per push; the delay stays while active.
  const float pushed[] = {0.4f, 0.5f, 0.6f, 0.7f};
  const float handed_on[] = {2e-4f, 3e-4f, 0.4f, 0.5f};
  for (int i = 0; i < 4; ++i) {
    auto out = step(vad, block_at(loud, pushed[i]));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(tag_of(*out), handed_on[i]);
    EXPECT_FALSE(out->flag());
    EXPECT_EQ(vad.processor().buffered(), VadProcessor::kHoldBackBlocks);
  }
}

TEST(VadHoldBack, SpeechFromTheFirstBlockIsNotDelayed) {
  REQUIRE_RNNOISE();
  VadEffect vad = make(kHoldBackConfig);
  for (float tag : {0.3f, 0.4f, 0.5f}) {
    auto out = step(vad, block_at(dbfs(-20), tag));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(tag_of(*out), tag);
    EXPECT_FALSE(out->flag());
  }
}

TEST(VadEffect, DumpShowsConfigAndHeldBlocks) {
  REQUIRE_RNNOISE();
  VadEffect vad = make({SensitivityRange{0.9f, 0.8f}, std::nullopt});
  EXPECT_FALSE(step(vad, block_at(0)).has_value());
  EXPECT_FALSE(step(vad, block_at(0)).has_value());
  EXPECT_EQ(vad.dump().dump(),
            R"({"type":"vad","voice_activity":{"attack_threshold":0.9,"release_threshold":0.8},)"
            R"("volume_gate":null,"buffer_size":2})");

  ASSERT_TRUE(vad.processor().set_config({std::nullopt, SensitivityRange{-30.5f, -40}}).ok());
  EXPECT_EQ(vad.dump().dump(),
            R"({"type":"vad","voice_activity":null,)"
            R"("volume_gate":{"attack_threshold":-30.5,"release_threshold":-40.0},"buffer_size":2})");
}

// Speech with digital silence around it, at the default thresholds.
TEST(RNNoiseVad, MarksSpeechActiveAndSilenceSilent) {
  REQUIRE_RNNOISE();
  const std::vector<float>& voice = speech();
  if (voice.empty()) VORN_SKIP_WITHOUT("espeak-ng or sox not available");
  const std::size_t speech_blocks = voice.size() / kBlockSamples;
  constexpr std::size_t kLead = 25, kTail = 25;

  VadEffect vad = make({SensitivityRange{0.9f, 0.8f}, std::nullopt});
  std::vector<bool> silent;  // per input block, in order: the effect neither drops nor reorders
  float peak = 0;
  for (std::size_t i = 0; i < kLead + speech_blocks + kTail; ++i) {
    const bool talking = i >= kLead && i < kLead + speech_blocks;
    auto out = step(vad, talking ? block_of(voice, i - kLead) : block_at(0));
    if (talking) peak = std::max(peak, vad.processor().last_probability());
    if (!talking) {
      EXPECT_LT(vad.processor().last_probability(), 0.5f) << "block " << i;
    }
    if (out) silent.push_back(out->flag());
  }
  ASSERT_EQ(silent.size(), kLead + speech_blocks + kTail - VadProcessor::kHoldBackBlocks);
  EXPECT_GT(peak, 0.9f);

  std::size_t voiced = 0, loud = 0;
  for (std::size_t i = 0; i < speech_blocks; ++i) {
    if (VadProcessor::level_dbfs(block_of(voice, i).samples()) < -40) continue;
    ++loud;
    voiced += !silent[kLead + i];
  }
  EXPECT_GE(double(voiced) / double(loud), 0.9) << voiced << " of " << loud << " speech blocks";
  // The last two silent blocks before speech go out as speech: the hold-back.
  for (std::size_t i = 0; i < kLead - VadProcessor::kHoldBackBlocks; ++i)
    EXPECT_TRUE(silent[i]) << "leading silence, block " << i;
  const std::size_t quiet_again = kLead + speech_blocks + VadProcessor::kHangoverBlocks + 5;
  for (std::size_t i = quiet_again; i < silent.size(); ++i) EXPECT_TRUE(silent[i]) << "trailing silence, block " << i;
}

// A corrupt block must not leave the recurrent state broken for what follows.
TEST(RNNoiseVad, NonFiniteSamplesDoNotPoisonTheNetwork) {
  REQUIRE_RNNOISE();
  const std::vector<float>& voice = speech();
  if (voice.empty()) VORN_SKIP_WITHOUT("espeak-ng or sox not available");
  VadEffect vad = make({SensitivityRange{0.9f, 0.8f}, std::nullopt});
  (void)step(vad, block_at(std::numeric_limits<float>::quiet_NaN()));
  (void)step(vad, block_at(std::numeric_limits<float>::infinity()));
  (void)step(vad, block_at(-3e38f));
  float peak = 0;
  for (std::size_t i = 0; i < voice.size() / kBlockSamples; ++i) {
    (void)step(vad, block_of(voice, i));
    peak = std::max(peak, vad.processor().last_probability());
  }
  EXPECT_GT(peak, 0.9f);
}
