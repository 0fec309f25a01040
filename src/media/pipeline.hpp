// The ordered effect list that an encoder or decoder runs on every block.
// Configuration calls may come from any thread while the codec thread
// processes; one mutex serialises them, so a change lands between two blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "media/block.hpp"
#include "media/effects/effect.hpp"
#include "media/effects/runtimes.hpp"
#include "media/pipeline_error.hpp"

namespace vorn::media {

class Pipeline {
 public:
  // The effects load their runtimes from `runtimes`.
  explicit Pipeline(EffectRuntimes runtimes = {}) : runtimes_(std::move(runtimes)) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Inserts at 0..len() inclusive (later effects shift up) under a new id.
  Result<EffectId, PipelineError> insert(std::size_t index, Effect effect);

  // Create the effect, then insert it. Creation happens before the lock is
  // taken (loading a runtime or a runner can take a second); the index is
  // checked under the lock, so a failing insert releases the new effect.
  Result<EffectId, PipelineError> insert_vad(std::size_t index, const VadProcessorConfig& config);
  Result<EffectId, PipelineError> insert_apm(std::size_t index, std::uint32_t playback_sample_rate,
                                             bool playback_stereo, const apm::BasicConfig& config);
  Result<EffectId, PipelineError> insert_vi(std::size_t index, const VoiceIsolationConfig& config);

  // Reconfigure an effect of the named kind (WrongEffectType otherwise).
  Status<PipelineError> set_vad_config(EffectId id, const VadProcessorConfig& config);
  Status<PipelineError> set_apm_config(EffectId id, const apm::BasicConfig& config);
  Status<PipelineError> set_vi_config(EffectId id, const VoiceIsolationConfig& config);

  // Feeds playback audio (the format given to insert_apm) to an APM effect.
  Status<PipelineError> update_apm_playback(EffectId id, std::span<const float> samples, std::uint64_t delay_ms);

  // Removes and releases the effect.
  Status<PipelineError> remove(EffectId id);

  // Re-inserts the effect before the one that was at new_index (0..len()
  // inclusive; len() appends): it ends at new_index - 1 when it came from
  // below, else at new_index.
  Status<PipelineError> move(EffectId id, std::size_t new_index);

  Result<EffectId, PipelineError> get_id(std::size_t index) const;
  Result<std::size_t, PipelineError> get_index(EffectId id) const;

  // 0 once poisoned.
  std::size_t len() const;

  // Runs op(Effect&) under the lock and returns its result (Unit for void).
  // `op` must not call back into this pipeline.
  template <class F>
  auto update_effect(EffectId id, F&& op);

  // Passes the block through every effect in order; an effect may take it or
  // hand back an earlier one, and an absent block reaches the rest as absent.
  // On error (poisoned) the block is left as it was given, or as far as the
  // failing effect got.
  Status<PipelineError> process(std::optional<Block>& block);

  // One JSON object per effect, in order.
  Result<nlohmann::ordered_json, PipelineError> dump() const;

 private:
  // Runs op(K&) on the effect if it is of kind K.
  template <class K, class F>
  Status<PipelineError> update_kind(EffectId id, F&& op);

  struct Entry {
    EffectId id;
    Effect effect;
  };

  // Locks and runs fn(). A throw while locked poisons the pipeline: that call
  // and every later one fail with LockPoisoned.
  template <class Fn>
  auto locked(Fn&& fn) const -> decltype(fn());

  // Index of the effect, or effects_.size() when absent.
  std::size_t position(EffectId id) const;
  void poison(const std::exception* cause) const;

  const EffectRuntimes runtimes_;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::vector<Entry> effects_;
};

template <class Fn>
auto Pipeline::locked(Fn&& fn) const -> decltype(fn()) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return err(PipelineError::lock_poisoned());
  try {
    return fn();
  } catch (const std::exception& e) {
    poison(&e);
  } catch (...) {
    poison(nullptr);
  }
  return err(PipelineError::lock_poisoned());
}

template <class F>
auto Pipeline::update_effect(EffectId id, F&& op) {
  using R = std::invoke_result_t<F&, Effect&>;
  using Out = std::conditional_t<std::is_void_v<R>, Unit, R>;
  return locked([&]() -> Result<Out, PipelineError> {
    std::size_t at = position(id);
    if (at == effects_.size()) return err(PipelineError::effect_not_found(id));
    if constexpr (std::is_void_v<R>) {
      std::invoke(op, effects_[at].effect);
      return Unit{};
    } else {
      return std::invoke(op, effects_[at].effect);
    }
  });
}

template <class K, class F>
Status<PipelineError> Pipeline::update_kind(EffectId id, F&& op) {
  auto r = update_effect(id, [&](Effect& e) -> Status<PipelineError> {
    K* kind = e.get_if<K>();
    if (kind == nullptr) return err(PipelineError::wrong_effect_type(K::kType));
    return std::invoke(op, *kind);
  });
  if (!r.ok()) return err(std::move(r).error());
  return std::move(r).value();
}

}  // namespace vorn::media
