// The three effect kinds inside a pipeline: creation, reconfiguration by id,
// playback feeding and the errors of addressing the wrong kind.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "effect_runtimes.hpp"
#include "media/pipeline.hpp"
#include "require_deps.hpp"

using namespace vorn::media;

namespace {

// Quiet noise, equal on both channels: not speech to the detector.
Block noise_block(std::size_t index) {
  Block b;
  auto s = b.samples();
  // Seeding from the index makes each block different but repeatable; index 0 gives seed 1.
  std::uint32_t state = static_cast<std::uint32_t>(index) * 2654435761u + 1;
  // Samples are interleaved stereo, so each step writes one left/right pair.
  for (std::size_t i = 0; i < s.size(); i += 2) {
    state = state * 1664525u + 1013904223u;
    // state >> 8 keeps 24 bits. Dividing by 8388608 maps them to 0 up to 2, and subtracting 1 maps
    // them to -1 up to 1, so every sample stays within ±0.01.
    s[i] = s[i + 1] = 0.01f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return b;
}

// Joins the "type" field of each dumped effect, each followed by a space, e.g. "vad apm vi ".
std::string type_names(const Pipeline& p) {
  std::string out;
  const auto dump = p.dump();
  for (const auto& e : *dump) {
    out.append(e["type"].get<std::string>());
    out.push_back(' ');
  }
  return out;
}

class EffectPipeline : public ::testing::Test {
 protected:
  // Skips every test of this fixture unless RNNoise and an installed DeepFilterNet runtime are
  // both available.
  void SetUp() override {
    REQUIRE_RNNOISE();
    auto dfn = vorn::test::installed_dfn_runtime();
    if (!dfn) VORN_SKIP_WITHOUT("DeepFilterNet runtime not installed");
  }
};

// Attack 0.9 and release 0.8 with no volume gate, which the dump shows as "volume_gate":null.
const VadProcessorConfig kSpeechVad{SensitivityRange{0.9f, 0.8f}, std::nullopt};

apm::BasicConfig apm_config(bool echo_canceller, bool high_pass = false,
                            std::optional<apm::NoiseSuppressionLevel> ns = std::nullopt) {
  apm::BasicConfig c;
  c.echo_canceller_enabled = echo_canceller;
  c.high_pass_filter_enabled = high_pass;
  c.noise_suppression_level = ns;
  return c;
}

VoiceIsolationConfig vi_config(bool enabled, float limit = 100.0f) {
  VoiceIsolationConfig c;
  c.enabled = enabled;
  c.attenuation_limit_db = limit;
  return c;
}

}  // namespace

TEST_F(EffectPipeline, ChainOfAllKindsProcessesAndDumpsInOrder) {
  Pipeline p(vorn::test::installed_effect_runtimes());
  // Each effect goes in at index 0, ahead of those already there, so the list ends up in reverse
  // order of insertion: vad, apm, vi.
  auto vi = p.insert_vi(0, {});
  ASSERT_TRUE(vi.ok()) << vi.error().message();
  auto apm = p.insert_apm(0, 48000, true, apm_config(true));
  ASSERT_TRUE(apm.ok()) << apm.error().message();
  auto vad = p.insert_vad(0, kSpeechVad);
  ASSERT_TRUE(vad.ok()) << vad.error().message();
  EXPECT_EQ(type_names(p), "vad apm vi ");
  // update_effect hands the effect with that id to the callback and returns the callback's result.
  for (auto [id, type] : {std::pair{*vad, EffectType::Vad}, {*apm, EffectType::Apm}, {*vi, EffectType::Vi}})
    EXPECT_EQ(*p.update_effect(id, [](Effect& e) { return e.type(); }), type);

  // The VAD holds two blocks back while inactive; later effects see no block.
  std::size_t out = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    std::optional<Block> b = noise_block(i);
    ASSERT_TRUE(p.process(b).ok());
    if (b) {
      ++out;
      for (float v : b->samples()) ASSERT_TRUE(std::isfinite(v));
    }
  }
  // Ten blocks in, two held by the VAD, eight out.
  EXPECT_EQ(out, 8u);

  const std::string dump = p.dump()->dump();
  // A find result of 0 means the dump starts with this text, which fixes both the order of the
  // effects and the order of their keys.
  EXPECT_EQ(dump.find(R"([{"type":"vad","voice_activity":{"attack_threshold":0.9,"release_threshold":0.8},)"
                      R"("volume_gate":null,"buffer_size":2},{"type":"apm","sample_rate":48000,"stereo":true,)"),
            0u)
      << dump;
  EXPECT_NE(dump.find(R"({"type":"vi","enabled":true,"attenuation_limit_db":100.0,"failed":false}])"),
            std::string::npos)
      << dump;
}

TEST_F(EffectPipeline, ReconfiguresByIdAndRefusesOtherKinds) {
  Pipeline p(vorn::test::installed_effect_runtimes());
  // Inserting at the current length appends, so indexes 0, 1 and 2 match the dump positions read
  // below.
  const EffectId vad = *p.insert_vad(0, {});
  const EffectId apm = *p.insert_apm(1, 44100, false, {});
  const EffectId vi = *p.insert_vi(2, vi_config(false));

  ASSERT_TRUE(p.set_vad_config(vad, kSpeechVad).ok());
  ASSERT_TRUE(p.set_apm_config(apm, apm_config(false, true)).ok());
  ASSERT_TRUE(p.set_vi_config(vi, vi_config(false, 12.5f)).ok());
  const auto d = p.dump().value();
  EXPECT_EQ(d[0]["voice_activity"]["attack_threshold"], 0.9);
  EXPECT_EQ(d[1]["config"]["high_pass_filter_enabled"], true);
  EXPECT_EQ(d[1]["sample_rate"], 44100);
  EXPECT_EQ(d[2]["attenuation_limit_db"], 12.5);

  struct Case {
    vorn::Status<PipelineError> status;
    std::string message;
  };
  // Every call runs while the array is built. Each must fail and leave the pipeline as it was,
  // which the dump comparison after the loop checks.
  const Case cases[] = {
      {p.set_vi_config(apm, {}), "effect is not of type Vi"},
      {p.set_apm_config(vad, {}), "effect is not of type Apm"},
      {p.set_vad_config(vi, {}), "effect is not of type Vad"},
      {p.update_apm_playback(vi, std::vector<float>(960), 10), "effect is not of type Apm"},
      {p.set_vad_config(7, {}), "effect with id 7 not found"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.message;
    EXPECT_EQ(c.status.error().message(), c.message);
  }
  EXPECT_EQ(p.dump()->dump(), d.dump());  // nothing changed
}

TEST_F(EffectPipeline, FailedCreationLeavesTheListUnchanged) {
  Pipeline p(vorn::test::installed_effect_runtimes());
  ASSERT_TRUE(p.insert_vad(0, {}).ok());

  // A sample rate of 0 fails inside the APM and is reported as AudioProcessingFailed.
  auto bad_rate = p.insert_apm(0, 0, true, {});
  ASSERT_FALSE(bad_rate.ok());
  EXPECT_EQ(bad_rate.error().kind, PipelineError::Kind::AudioProcessingFailed);
  EXPECT_TRUE(bad_rate.error().message().starts_with("failed to initialize apm (unsupported sample rate 0"))
      << bad_rate.error().message();

  // With one effect the valid indexes are 0 and 1, so each kind of insert refuses 2 with the same
  // message.
  for (auto r : {p.insert_vad(2, {}), p.insert_apm(2, 48000, true, {}), p.insert_vi(2, {})}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "index 2 out of bounds for index (max: 1)");
  }
  EXPECT_EQ(p.len(), 1u);

  auto runtimes = vorn::test::installed_effect_runtimes();
  // Pointing the model path at a missing file makes voice isolation fail at creation, with the
  // system's error text inside the message.
  runtimes.dfn_model.override_path = "/nonexistent/model.tar.gz";
  Pipeline missing_model(runtimes);
  auto vi = missing_model.insert_vi(0, {});
  ASSERT_FALSE(vi.ok());
  EXPECT_EQ(vi.error().message(),
            "failed to initialize voice isolation (cannot open model /nonexistent/model.tar.gz: No such file or "
            "directory)");
  EXPECT_EQ(missing_model.len(), 0u);
}

TEST_F(EffectPipeline, PlaybackCompletesBlocksAcrossCalls) {
  Pipeline p(vorn::test::installed_effect_runtimes());
  const EffectId apm = *p.insert_apm(0, 48000, true, apm_config(true));
  // Reads the APM's playback chunk count. get_if is taken as non-null because the id came from
  // insert_apm.
  auto chunks = [&] {
    return *p.update_effect(apm, [](Effect& e) { return e.get_if<ApmEffect>()->playback_chunks(); });
  };
  ASSERT_TRUE(p.update_apm_playback(apm, std::vector<float>(960, 0.1f), 20).ok());
  // The first 960 samples complete no chunk and the second call brings the count to two, so
  // playback input is kept across calls.
  EXPECT_EQ(chunks(), 0u);
  ASSERT_TRUE(p.update_apm_playback(apm, std::vector<float>(960, 0.1f), 20).ok());
  EXPECT_EQ(chunks(), 2u);
}

// Configuration from one thread while another processes: every change lands
// between blocks and nothing is lost or torn.
TEST_F(EffectPipeline, ReconfigurationWhileProcessing) {
  Pipeline p(vorn::test::installed_effect_runtimes());
  const EffectId vad = *p.insert_vad(0, {});
  const EffectId apm = *p.insert_apm(1, 16000, false, {});
  const EffectId vi = *p.insert_vi(2, {});
  std::atomic<bool> done = false;
  // Cycles every setting with i: the VAD config alternates, noise suppression steps through levels
  // 0 to 3, voice isolation is off every third pass, and the limit runs from 0 to 49 dB.
  std::thread host([&] {
    for (int i = 0; !done; ++i) {
      ASSERT_TRUE(p.set_vad_config(vad, i % 2 ? kSpeechVad : VadProcessorConfig{}).ok());
      ASSERT_TRUE(p.set_apm_config(apm, apm_config(false, false, apm::NoiseSuppressionLevel(i % 4))).ok());
      ASSERT_TRUE(p.set_vi_config(vi, vi_config(i % 3 != 0, float(i % 50))).ok());
      ASSERT_TRUE(p.update_apm_playback(apm, std::vector<float>(160, 0.01f), 30).ok());
    }
  });
  std::size_t in = 0, out = 0;
  for (; in < 100; ++in) {
    std::optional<Block> b = noise_block(in);
    ASSERT_TRUE(p.process(b).ok());
    out += b.has_value();
  }
  done = true;
  host.join();
  // Whatever the VAD still holds back is all that is missing.
  const std::size_t held = (*p.dump())[0]["buffer_size"];
  // Every block either left the pipeline or is still held by the VAD, so the two add up to the 100
  // pushed.
  EXPECT_EQ(out + held, in);
}
