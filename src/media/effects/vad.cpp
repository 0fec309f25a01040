/*
 * Scores each pushed stereo block with an RNNoise speech probability, a dBFS level gate, or both.
 * The combined verdict drives an active flag with a hangover counter. Blocks wait in a queue from
 * which hand_on releases the oldest, holding two back while inactive with the probability test.
 * The RNNoise state is made lazily through the source callback, on create or set_config, and kept
 * afterwards.
 */
#include "media/effects/vad.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vorn::media {

namespace {

constexpr std::string_view kLog = "vorn::media::vad";

// Far beyond any real audio yet small enough that the network's energies stay
// finite: one bad sample must not poison the recurrent state for good.
constexpr float kNetworkInputLimit = 1e6f;

// The shortest decimal that reads back as `value`, as a double.
double shortest(float value) {
  if (!std::isfinite(value)) return value;
  // fmt prints the shortest digits that read back as the same float, and parsing that text as a
  // double gives 0.9 for 0.9f instead of the float's exact widened value.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

}  // namespace

nlohmann::ordered_json range_to_json(const std::optional<SensitivityRange>& range) {
  if (!range) return nullptr;
  return {{"attack_threshold", shortest(range->attack_threshold)},
          {"release_threshold", shortest(range->release_threshold)}};
}

nlohmann::ordered_json config_to_json(const VadProcessorConfig& config) {
  return {{"voice_activity", range_to_json(config.voice_activity)},
          {"volume_gate", range_to_json(config.volume_gate)}};
}

RnnoiseSource rnnoise_source(RuntimePath path) {
  return [path = std::move(path)] { return shared_rnnoise_library(path); };
}

VadProcessor::VadProcessor(VadProcessorConfig config, RnnoiseSource source)
    : config_(config), source_(std::move(source)), mono_(std::make_unique<float[]>(kFrameSamples)) {
  // Leaves room for the two held-back blocks plus the one just pushed, so alternating push and
  // hand_on never reallocates.
  queue_.reserve(kHoldBackBlocks + 1);
}

Result<VadProcessor, RnnoiseError> VadProcessor::create(const VadProcessorConfig& config, RnnoiseSource source) {
  VadProcessor vad(config, std::move(source));
  if (config.voice_activity) {
    if (auto made = vad.ensure_network(); !made) {
      VORN_DEBUG(kLog, "cannot create voice activity detection; {}", made.error().message());
      return err(std::move(made).error());
    }
  }
  VORN_DEBUG(kLog, "created with config {}", config_to_json(config).dump());
  return vad;
}

Status<RnnoiseError> VadProcessor::ensure_network() {
  // Once made, the state is kept even if the test is later switched off, so switching it on again
  // needs no reload.
  if (network_) return {};
  const RnnoiseLibrary* library = VORN_TRY(source_());
  network_.emplace(VORN_TRY(library->create_state()));
  VORN_DEBUG(kLog, "speech probability from the {} in '{}'", library->model(), library->path());
  return {};
}

Status<RnnoiseError> VadProcessor::set_config(const VadProcessorConfig& config) {
  if (config.voice_activity) {
    if (auto made = ensure_network(); !made) {
      VORN_DEBUG(kLog, "config unchanged; {}", made.error().message());
      return made;
    }
  }
  config_ = config;
  VORN_DEBUG(kLog, "config changed to {}", config_to_json(config).dump());
  return {};
}

float VadProcessor::level_dbfs(std::span<const float> samples) {
  float sum = 0;
  for (float s : samples) sum += s * s;
  const float rms = samples.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(samples.size()));
  return 20.0f * std::log10(std::max(rms, kLevelFloor));
}

float VadProcessor::speech_probability(const Block& block) {
  auto in = block.samples();
  float* mono = mono_.get();
  // Averages stereo pairs to mono in 16-bit range; the two RNNoise frames below read 2 × 480 of
  // these values.
  for (std::size_t i = 0; i < std::size_t(kFrameSamples); ++i) {
    float v = (in[2 * i] + in[2 * i + 1]) * 0.5f * kSampleScale;
    // The negated comparison also catches NaN, which becomes 0. Larger magnitudes and infinities
    // are clamped with their sign kept, e.g. −3e7 becomes −1e6.
    if (!(std::abs(v) <= kNetworkInputLimit)) v = std::isnan(v) ? 0.0f : std::copysign(kNetworkInputLimit, v);
    mono[i] = v;
  }
  constexpr std::size_t kFrame = RnnoiseState::kFrameSize;
  const float p1 = network_->process_frame(std::span<const float, kFrame>(mono, kFrame));
  const float p2 = network_->process_frame(std::span<const float, kFrame>(mono + kFrame, kFrame));
  // The higher of the two 10 ms probabilities stands for the whole block, floored at 0.
  return std::max({0.0f, p1, p2});
}

void VadProcessor::push(Block block) {
  // A block without samples (released) counts as silence for both tests.
  const bool has_samples = block.samples().size() == std::size_t(kBlockSamples);
  bool speech = true;

  last_probability_ = 0;
  if (config_.voice_activity) {
    const SensitivityRange& r = *config_.voice_activity;
    if (has_samples) last_probability_ = speech_probability(block);
    // While inactive the probability must reach the attack threshold; while active only the
    // release threshold. A released block scores 0.
    if (last_probability_ < (active_ ? r.release_threshold : r.attack_threshold)) speech = false;
  }
  block.add_qos_timestamp();

  last_level_.reset();
  if (config_.volume_gate) {
    const SensitivityRange& r = *config_.volume_gate;
    last_level_ = level_dbfs(block.samples());
    // Either test failing marks the block as not speech, so with both configured speech needs
    // both.
    if (*last_level_ < (active_ ? r.release_threshold : r.attack_threshold)) speech = false;
  }
  block.add_qos_timestamp();
  queue_.push_back(std::move(block));

  if (active_) {
    if (speech) {
      hold_ = kHangoverBlocks;
    } else if (hold_ > 0) {
      --hold_;
    } else {
      active_ = false;
      hold_ = kHangoverBlocks;
      VORN_DEBUG(kLog, "inactive");
    }
  } else if (speech) {
    active_ = true;
    hold_ = kHangoverBlocks;
    VORN_DEBUG(kLog, "active");
  }
}

std::optional<Block> VadProcessor::hand_on() {
  // E.g. inactive with the probability test and three blocks queued, one is released; while active
  // every queued block can go out.
  const std::size_t keep = !active_ && config_.voice_activity ? kHoldBackBlocks : 0;
  if (queue_.size() <= keep) return std::nullopt;
  std::optional<Block> out(std::move(queue_.front()));
  queue_.erase(queue_.begin());
  out->set_flag(!active_);
  return out;
}

Result<VadEffect, RnnoiseError> VadEffect::create(const VadProcessorConfig& config, RnnoiseSource source) {
  return VadEffect(VORN_TRY(VadProcessor::create(config, std::move(source))));
}

void VadEffect::process(std::optional<Block>& block) {
  if (block) processor_.push(std::move(*block));
  block = processor_.hand_on();
}

nlohmann::ordered_json VadEffect::dump() const {
  const VadProcessorConfig& config = processor_.config();
  return {{"type", "vad"},
          {"voice_activity", range_to_json(config.voice_activity)},
          {"volume_gate", range_to_json(config.volume_gate)},
          {"buffer_size", processor_.buffered()}};
}

}  // namespace vorn::media
