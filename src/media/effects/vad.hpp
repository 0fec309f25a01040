// Voice activity: marks each block as speech or silence from a neural speech
// probability (RNNoise) and/or a level gate, each with attack and release
// thresholds, a 300 ms hangover and, with the neural test, a two-block
// hold-back so that the start of a word recognised late is not cut off.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "media/block.hpp"
#include "media/effects/effect_kind.hpp"
#include "media/effects/rnnoise_loader.hpp"
#include "media/effects/runtimes.hpp"

namespace vorn::media {

struct SensitivityRange {
  float attack_threshold = 0;   // the measure must reach this while inactive to become active
  float release_threshold = 0;  // ... and keep this while active to stay active
  bool operator==(const SensitivityRange&) const = default;
};

struct VadProcessorConfig {
  std::optional<SensitivityRange> voice_activity;  // speech probability, 0 to 1
  std::optional<SensitivityRange> volume_gate;     // block level in dBFS
  bool operator==(const VadProcessorConfig&) const = default;
};

// {"attack_threshold": .., "release_threshold": ..} or null, with the
// thresholds written in their shortest form (0.9, not 0.8999999761581421).
nlohmann::ordered_json range_to_json(const std::optional<SensitivityRange>& range);
nlohmann::ordered_json config_to_json(const VadProcessorConfig& config);

// Where a processor gets RNNoise from when its configuration needs it.
using RnnoiseSource = std::function<Result<const RnnoiseLibrary*, RnnoiseError>()>;

// The process-wide library at the path (see shared_rnnoise_library).
RnnoiseSource rnnoise_source(RuntimePath path);

class VadProcessor {
 public:
  static constexpr int kHangoverBlocks = 15;  // 300 ms
  static constexpr std::size_t kHoldBackBlocks = 2;
  static constexpr float kSampleScale = 32768.0f;        // the network works on 16-bit-range values
  static constexpr float kLevelFloor = 1.1754944e-38f;  // smallest normal float, before the logarithm

  // Loads RNNoise from `source` only when the speech-probability test is
  // configured; fails if it cannot be had. Without that test nothing is loaded.
  static Result<VadProcessor, RnnoiseError> create(const VadProcessorConfig& config, RnnoiseSource source);

  VadProcessor(VadProcessor&&) noexcept = default;
  VadProcessor& operator=(VadProcessor&&) noexcept = default;

  // Replaces both tests; decision, hangover, held blocks and network state are
  // kept. Fails, changing nothing, when the probability test is switched on
  // and RNNoise cannot be had.
  Status<RnnoiseError> set_config(const VadProcessorConfig& config);

  // Evaluates the block, updates the decision and queues the block.
  void push(Block block);

  // The oldest queued block, flagged silent when inactive, if the hold-back
  // lets one go: more than two queued while inactive with the probability
  // test, more than none otherwise.
  std::optional<Block> hand_on();

  bool active() const { return active_; }
  int hold() const { return hold_; }
  std::size_t buffered() const { return queue_.size(); }
  const VadProcessorConfig& config() const { return config_; }
  // Measures of the last push: max(0, p1, p2) (0 without the test) and dBFS
  // (absent without the gate).
  float last_probability() const { return last_probability_; }
  std::optional<float> last_level() const { return last_level_; }

  // 20 log10(max(rms, kLevelFloor)), rms over all samples in 32-bit float.
  static float level_dbfs(std::span<const float> samples);

 private:
  VadProcessor(VadProcessorConfig config, RnnoiseSource source);
  Status<RnnoiseError> ensure_network();
  float speech_probability(const Block& block);

  VadProcessorConfig config_;
  RnnoiseSource source_;
  std::optional<RnnoiseState> network_;  // made when the probability test is first configured
  std::unique_ptr<float[]> mono_;        // downmix of one block
  std::vector<Block> queue_;             // at most three blocks when driven as an effect
  bool active_ = false;
  int hold_ = 0;
  float last_probability_ = 0;
  std::optional<float> last_level_;
};

// The voice activity effect of a pipeline.
class VadEffect {
 public:
  static constexpr EffectType kType = EffectType::Vad;

  static Result<VadEffect, RnnoiseError> create(const VadProcessorConfig& config, RnnoiseSource source);
  explicit VadEffect(VadProcessor processor) : processor_(std::move(processor)) {}

  // Queues the incoming block (if any) and hands on what the hold-back lets go.
  void process(std::optional<Block>& block);

  // {"type": "vad", "voice_activity", "volume_gate", "buffer_size"}.
  nlohmann::ordered_json dump() const;

  VadProcessor& processor() { return processor_; }
  const VadProcessor& processor() const { return processor_; }

 private:
  VadProcessor processor_;
};

static_assert(EffectKind<VadEffect>);

}  // namespace vorn::media
