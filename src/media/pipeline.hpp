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
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "media/block.hpp"
#include "media/effect.hpp"

namespace vorn::media {

// Samples per frame that the pipeline hands to voice isolation (10 ms mono).
inline constexpr std::uint32_t kVoiceIsolationHop = kFrameSamples / 2;

struct PipelineError {
  enum class Kind { IndexOutOfBounds, EffectNotFound, LockPoisoned, AudioProcessingFailed, VoiceIsolationFailed };

  Kind kind = Kind::LockPoisoned;
  std::size_t index = 0;          // IndexOutOfBounds: the index given
  std::string_view argument;      // IndexOutOfBounds: "index" or "new_index"
  std::size_t length = 0;         // IndexOutOfBounds: the list's length
  EffectId id = 0;                // EffectNotFound
  std::optional<std::string> cause;  // AudioProcessingFailed: module error text; VoiceIsolationFailed: load error
  std::uint32_t model_hop = 0;    // VoiceIsolationFailed without cause: the model's samples per frame

  static PipelineError index_out_of_bounds(std::size_t index, std::string_view argument, std::size_t length) {
    PipelineError e;
    e.kind = Kind::IndexOutOfBounds;
    e.index = index;
    e.argument = argument;
    e.length = length;
    return e;
  }
  static PipelineError effect_not_found(EffectId id) {
    PipelineError e;
    e.kind = Kind::EffectNotFound;
    e.id = id;
    return e;
  }
  static PipelineError lock_poisoned() { return PipelineError{}; }
  // `module_error` is the module's error text, absent when none is known.
  static PipelineError audio_processing_failed(std::optional<std::string> module_error) {
    PipelineError e;
    e.kind = Kind::AudioProcessingFailed;
    e.cause = std::move(module_error);
    return e;
  }
  static PipelineError voice_isolation_init_failed(std::string cause) {
    PipelineError e;
    e.kind = Kind::VoiceIsolationFailed;
    e.cause = std::move(cause);
    return e;
  }
  static PipelineError voice_isolation_hop_mismatch(std::uint32_t model_hop) {
    PipelineError e;
    e.kind = Kind::VoiceIsolationFailed;
    e.model_hop = model_hop;
    return e;
  }

  std::string message() const;
  bool operator==(const PipelineError&) const = default;
};

class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Inserts at 0..len() inclusive (later effects shift up) under a new id.
  Result<EffectId, PipelineError> insert(std::size_t index, Effect effect);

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
  Result<nlohmann::json, PipelineError> dump() const;

 private:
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

}  // namespace vorn::media
