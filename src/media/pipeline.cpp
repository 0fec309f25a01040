/*
 * Implements the effect list behind one mutex: every mutation and query except len() runs inside
 * locked(), which refuses all work once the pipeline is poisoned and turns any exception into
 * poisoning. Effects live in a vector of id/effect entries kept in processing order, and
 * position() is the shared linear lookup that reports absence as effects_.size(). The insert_*
 * helpers build their effect before locking and then delegate to insert(). The set_* and
 * update_apm_playback calls go through update_kind, which checks the effect's kind under the same
 * lock that process() holds for a whole block.
 */
#include "media/pipeline.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vorn::media {

namespace {
constexpr std::string_view kLogTarget = "vorn::media::pipeline";
}  // namespace

std::string PipelineError::message() const {
  // Each kind formats only the fields its factory filled in; a value outside the enum falls
  // through to the generic text after the switch.
  switch (kind) {
    case Kind::IndexOutOfBounds: return fmt::format("index {} out of bounds for {} (max: {})", index, argument, length);
    case Kind::EffectNotFound: return fmt::format("effect with id {} not found", id);
    case Kind::LockPoisoned: return "lock poisoned";
    case Kind::AudioProcessingFailed:
      return fmt::format("failed to initialize apm ({})", cause ? std::string_view(*cause) : "unknown apm error");
    case Kind::VoiceIsolationFailed:
      // VoiceIsolationFailed has two shapes: with a cause it is a load failure, without one it
      // came from voice_isolation_hop_mismatch and reports model_hop against kVoiceIsolationHop.
      if (cause) return fmt::format("failed to initialize voice isolation ({})", *cause);
      return fmt::format("voice isolation model expects {} samples per frame, pipeline delivers {}", model_hop,
                         kVoiceIsolationHop);
    case Kind::VoiceActivityFailed:
      return fmt::format("failed to initialize voice activity detection ({})",
                         cause ? std::string_view(*cause) : "unknown error");
    // ApmModule is shown as the module's own text with no prefix, unlike AudioProcessingFailed
    // above.
    case Kind::ApmModule: return cause.value_or("unknown apm error");
    case Kind::WrongEffectType: return fmt::format("effect is not of type {}", effect_type_name(expected));
  }
  return "pipeline error";
}

// Runs inside locked() while the mutex is held; poisoned_ is mutable so const calls can set it.
// Once set, every later locked() call returns LockPoisoned and len() reports 0.
void Pipeline::poison(const std::exception* cause) const {
  poisoned_ = true;
  VORN_ERROR(kLogTarget, "effect failed while the pipeline was locked, pipeline disabled; {}",
             cause ? cause->what() : "unknown exception");
}

// Must be called with the mutex held. Absence is signalled by returning the size: with three
// effects and an unknown id the result is 3, which every caller compares against effects_.size().
std::size_t Pipeline::position(EffectId id) const {
  auto it = std::find_if(effects_.begin(), effects_.end(), [id](const Entry& e) { return e.id == id; });
  return static_cast<std::size_t>(it - effects_.begin());
}

Result<EffectId, PipelineError> Pipeline::insert(std::size_t index, Effect effect) {
  return locked([&]() -> Result<EffectId, PipelineError> {
    // index == size() appends; with two effects, index 2 appends and 3 fails. next_effect_id()
    // runs only after this check passes.
    if (index > effects_.size()) return err(PipelineError::index_out_of_bounds(index, "index", effects_.size()));
    EffectId id = next_effect_id();
    effects_.insert(effects_.begin() + static_cast<std::ptrdiff_t>(index), Entry{id, std::move(effect)});
    return id;
  });
}

Result<EffectId, PipelineError> Pipeline::insert_vad(std::size_t index, const VadProcessorConfig& config) {
  // The effect is built outside the lock; a creation failure becomes VoiceActivityFailed carrying
  // the creator's message text.
  auto effect = VadEffect::create(config, rnnoise_source(runtimes_.rnnoise_library));
  if (!effect.ok()) return err(PipelineError::voice_activity_init_failed(effect.error().message()));
  return insert(index, Effect(std::move(effect).value()));
}

Result<EffectId, PipelineError> Pipeline::insert_apm(std::size_t index, std::uint32_t playback_sample_rate,
                                                     bool playback_stereo, const apm::BasicConfig& config) {
  auto effect = ApmEffect::create(playback_sample_rate, playback_stereo, config);
  // APM creation failures become AudioProcessingFailed with the module text as cause.
  if (!effect.ok()) return err(PipelineError::audio_processing_failed(effect.error().message()));
  return insert(index, Effect(std::move(effect).value()));
}

Result<EffectId, PipelineError> Pipeline::insert_vi(std::size_t index, const VoiceIsolationConfig& config) {
  auto effect = VoiceIsolationEffect::create(config, runtimes_);
  // VoiceIsolationEffect::create already yields a PipelineError, so it is passed on unchanged.
  if (!effect.ok()) return err(std::move(effect).error());
  return insert(index, Effect(std::move(effect).value()));
}

Status<PipelineError> Pipeline::set_vad_config(EffectId id, const VadProcessorConfig& config) {
  // Load RNNoise, if the new tests need it, before taking the lock.
  if (config.voice_activity) {
    // Only the outcome is checked; a load failure ends the call with VoiceActivityFailed before
    // the effect is looked up.
    auto library = shared_rnnoise_library(runtimes_.rnnoise_library);
    if (!library.ok()) return err(PipelineError::voice_activity_init_failed(library.error().message()));
  }
  return update_kind<VadEffect>(id, [&](VadEffect& vad) -> Status<PipelineError> {
    auto st = vad.processor().set_config(config);
    if (!st.ok()) return err(PipelineError::voice_activity_init_failed(st.error().message()));
    return {};
  });
}

Status<PipelineError> Pipeline::set_apm_config(EffectId id, const apm::BasicConfig& config) {
  return update_kind<ApmEffect>(id, [&](ApmEffect& apm) -> Status<PipelineError> {
    auto st = apm.set_config(config);
    // Reconfiguration failures use ApmModule, not AudioProcessingFailed, so the message is the
    // module's text alone.
    if (!st.ok()) return err(PipelineError::apm_module(st.error().message()));
    return {};
  });
}

Status<PipelineError> Pipeline::set_vi_config(EffectId id, const VoiceIsolationConfig& config) {
  return update_kind<VoiceIsolationEffect>(id, [&](VoiceIsolationEffect& vi) -> Status<PipelineError> {
    // set_config reports nothing, so this call fails only on a missing id, a wrong kind or
    // poisoning.
    vi.set_config(config);
    return {};
  });
}

Status<PipelineError> Pipeline::update_apm_playback(EffectId id, std::span<const float> samples,
                                                    std::uint64_t delay_ms) {
  return update_kind<ApmEffect>(id, [&](ApmEffect& apm) -> Status<PipelineError> {
    // Runs under the lock, so playback input lands between two process() calls and never during
    // one.
    apm.feed_playback(samples, delay_ms);
    return {};
  });
}

Status<PipelineError> Pipeline::remove(EffectId id) {
  return locked([&]() -> Status<PipelineError> {
    std::size_t at = position(id);
    if (at == effects_.size()) return err(PipelineError::effect_not_found(id));
    // Erasing destroys the entry's effect while the lock is held.
    effects_.erase(effects_.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  });
}

Status<PipelineError> Pipeline::move(EffectId id, std::size_t new_index) {
  return locked([&]() -> Status<PipelineError> {
    // The index is checked before the id, so a bad index reports IndexOutOfBounds even for an
    // unknown id.
    if (new_index > effects_.size())
      return err(PipelineError::index_out_of_bounds(new_index, "new_index", effects_.size()));
    std::size_t at = position(id);
    if (at == effects_.size()) return err(PipelineError::effect_not_found(id));
    auto it = effects_.begin() + static_cast<std::ptrdiff_t>(at);
    auto target = effects_.begin() + static_cast<std::ptrdiff_t>(new_index);
    // For [A,B,C,D], moving A to 3 rotates [0,3) left into [B,C,A,D] (A at 2); moving D to 1
    // rotates [1,4) right into [A,D,B,C] (D at 1). new_index equal to the current index or one
    // past it leaves the order unchanged.
    if (it < target) {
      std::rotate(it, it + 1, target);  // ends at new_index - 1
    } else {
      std::rotate(target, it, it + 1);  // ends at new_index
    }
    return {};
  });
}

Result<EffectId, PipelineError> Pipeline::get_id(std::size_t index) const {
  return locked([&]() -> Result<EffectId, PipelineError> {
    // Unlike insert, index must be strictly below size().
    if (index >= effects_.size()) return err(PipelineError::index_out_of_bounds(index, "index", effects_.size()));
    return effects_[index].id;
  });
}

Result<std::size_t, PipelineError> Pipeline::get_index(EffectId id) const {
  return locked([&]() -> Result<std::size_t, PipelineError> {
    std::size_t at = position(id);
    if (at == effects_.size()) return err(PipelineError::effect_not_found(id));
    return at;
  });
}

std::size_t Pipeline::len() const {
  // Locks directly instead of through locked() so a poisoned pipeline yields 0 rather than an
  // error.
  std::lock_guard lock(mutex_);
  return poisoned_ ? 0 : effects_.size();
}

Status<PipelineError> Pipeline::process(std::optional<Block>& block) {
  return locked([&]() -> Status<PipelineError> {
    // The lock is held across the whole chain, so configuration calls wait for the block to
    // finish; a throwing effect poisons the pipeline and skips the rest.
    for (auto& entry : effects_) entry.effect.process(block);
    return {};
  });
}

Result<nlohmann::ordered_json, PipelineError> Pipeline::dump() const {
  return locked([&]() -> Result<nlohmann::ordered_json, PipelineError> {
    // An empty pipeline dumps as an empty array.
    auto out = nlohmann::ordered_json::array();
    for (const auto& entry : effects_) out.push_back(entry.effect.dump());
    return out;
  });
}

}  // namespace vorn::media
