// The audio processing module as a pipeline effect. Blocks passing through are
// the module's capture stream; the host feeds what it plays out separately,
// which reaches the module as its reverse stream for echo cancellation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "media/effects/apm/apm_adapter.hpp"
#include "media/block.hpp"
#include "media/effects/effect_kind.hpp"
#include "media/resampler.hpp"

namespace vorn::media {

// Why an APM effect could not be created: the module's error, or a playback
// format the resampler refuses.
struct ApmCreateError {
  std::variant<apm::Error, ResampleError> error;

  std::string message() const;
  bool operator==(const ApmCreateError&) const = default;
};

class ApmEffect {
 public:
  static constexpr EffectType kType = EffectType::Apm;

  // `playback_sample_rate` and `playback_stereo` describe the samples later
  // given to feed_playback.
  static Result<ApmEffect, ApmCreateError> create(std::uint32_t playback_sample_rate, bool playback_stereo,
                                                  const apm::BasicConfig& config);

  // Runs both 10 ms halves of the block through the capture stream. A module
  // error is logged and the block goes on as the module left it.
  void process(std::optional<Block>& block);

  // Reconfigures from the library's defaults; on error the previous
  // configuration stays recorded.
  Status<apm::Error> set_config(const apm::BasicConfig& config);

  // Sets the playback-to-capture delay, then converts the samples (host
  // format given at creation) to 48 kHz stereo and processes every completed
  // block as two reverse chunks. Samples short of a block wait for the next call.
  void feed_playback(std::span<const float> samples, std::uint64_t delay_ms);

  // {"type": "apm", "sample_rate", "stereo", "config", "backend"}, keys in
  // that order and the config's in theirs.
  nlohmann::ordered_json dump() const;

  const apm::BasicConfig& config() const { return module_.config(); }
  std::uint32_t playback_sample_rate() const { return playback_.sample_rate(); }
  bool playback_stereo() const { return playback_.stereo(); }
  // Reverse chunks handed to the module so far.
  std::uint64_t playback_chunks() const { return playback_chunks_; }

  apm::Module& module() { return module_; }

 private:
  ApmEffect(apm::Module module, IngressResampler playback)
      : module_(std::move(module)), playback_(std::move(playback)) {}

  apm::Module module_;
  IngressResampler playback_;
  std::uint64_t playback_chunks_ = 0;
};

static_assert(EffectKind<ApmEffect>);

}  // namespace vorn::media
