// Errors of the effect pipeline and of creating its effects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/block.hpp"
#include "media/effects/effect_kind.hpp"

namespace vorn::media {

// Samples per frame that the pipeline hands to voice isolation (10 ms mono).
inline constexpr std::uint32_t kVoiceIsolationHop = kFrameSamples / 2;

struct PipelineError {
  enum class Kind {
    IndexOutOfBounds,
    EffectNotFound,
    LockPoisoned,
    AudioProcessingFailed,
    VoiceIsolationFailed,
    VoiceActivityFailed,
    WrongEffectType,
    ApmModule,
  };

  Kind kind = Kind::LockPoisoned;
  std::size_t index = 0;          // IndexOutOfBounds: the index given
  std::string_view argument;      // IndexOutOfBounds: "index" or "new_index"
  std::size_t length = 0;         // IndexOutOfBounds: the list's length
  EffectId id = 0;                // EffectNotFound
  EffectType expected = EffectType::Custom;  // WrongEffectType: the kind the call needs
  // AudioProcessingFailed and ApmModule: module error text; VoiceIsolationFailed and
  // VoiceActivityFailed: why the runtime could not be loaded.
  std::optional<std::string> cause;
  std::uint32_t model_hop = 0;    // VoiceIsolationFailed without cause: the model's samples per frame

  static PipelineError index_out_of_bounds(std::size_t index, std::string_view argument, std::size_t length) {
    PipelineError e = of(Kind::IndexOutOfBounds);
    e.index = index;
    e.argument = argument;
    e.length = length;
    return e;
  }
  static PipelineError effect_not_found(EffectId id) {
    PipelineError e = of(Kind::EffectNotFound);
    e.id = id;
    return e;
  }
  static PipelineError lock_poisoned() { return PipelineError{}; }
  // `module_error` is the module's error text, absent when none is known.
  static PipelineError audio_processing_failed(std::optional<std::string> module_error) {
    return of(Kind::AudioProcessingFailed, std::move(module_error));
  }
  static PipelineError voice_isolation_init_failed(std::string cause) {
    return of(Kind::VoiceIsolationFailed, std::move(cause));
  }
  static PipelineError voice_activity_init_failed(std::string cause) {
    return of(Kind::VoiceActivityFailed, std::move(cause));
  }
  // A module error while reconfiguring: shown as the module's own text.
  static PipelineError apm_module(std::string module_error) { return of(Kind::ApmModule, std::move(module_error)); }
  static PipelineError wrong_effect_type(EffectType expected) {
    PipelineError e = of(Kind::WrongEffectType);
    e.expected = expected;
    return e;
  }
  static PipelineError voice_isolation_hop_mismatch(std::uint32_t model_hop) {
    PipelineError e = of(Kind::VoiceIsolationFailed);
    e.model_hop = model_hop;
    return e;
  }

  std::string message() const;
  bool operator==(const PipelineError&) const = default;

 private:
  static PipelineError of(Kind kind, std::optional<std::string> cause = std::nullopt) {
    PipelineError e;
    e.kind = kind;
    e.cause = std::move(cause);
    return e;
  }
};

}  // namespace vorn::media
