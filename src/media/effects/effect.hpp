// One effect of a pipeline: a type-erased choice among the effect kinds.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "media/effects/apm_effect.hpp"
#include "media/block.hpp"
#include "media/effects/effect_kind.hpp"
#include "media/effects/vad.hpp"
#include "media/effects/voice_isolation.hpp"

namespace vorn::media {

// One effect of a pipeline. A new kind joins by satisfying EffectKind and
// being added to `Kinds`; process, dump and type then dispatch to it, and the
// pipeline gains an insert_<kind> that constructs it and calls insert.
class Effect {
 public:
  using Kinds = std::variant<VadEffect, ApmEffect, VoiceIsolationEffect, CustomEffect>;

  template <EffectKind K>
    requires std::constructible_from<Kinds, K&&>
  Effect(K kind) : kind_(std::move(kind)) {}  // NOLINT(google-explicit-constructor)

  static Effect custom(std::unique_ptr<CustomProcessor> processor) {
    return Effect(CustomEffect(std::move(processor)));
  }

  EffectType type() const {
    return std::visit([](const auto& k) { return static_cast<EffectType>(std::decay_t<decltype(k)>::kType); },
                      kind_);
  }

  void process(std::optional<Block>& block) {
    std::visit([&](auto& k) { k.process(block); }, kind_);
  }

  nlohmann::ordered_json dump() const {
    return std::visit([](const auto& k) { return k.dump(); }, kind_);
  }

  // The kind's own object when the effect is of kind K, else nullptr.
  template <EffectKind K>
  K* get_if() noexcept {
    return std::get_if<K>(&kind_);
  }
  template <EffectKind K>
  const K* get_if() const noexcept {
    return std::get_if<K>(&kind_);
  }

 private:
  Kinds kind_;
};

}  // namespace vorn::media
