// What every pipeline effect shares: identifiers, types, the kind concept and
// the native Custom kind.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "media/block.hpp"

namespace vorn::media {

// Process-unique, never 0, below 2^31.
using EffectId = std::uint32_t;

// s <- (s * 20501397 + c) mod 2^31 with an odd c: full period, so no value
// repeats within 2^31 draws. A result of 0 is skipped.
class EffectIdGenerator {
 public:
  static constexpr std::uint32_t kMultiplier = 20501397;
  static constexpr std::uint32_t kMask = 0x7fffffff;

  // `increment` gets its lowest bit set; `state` is reduced to 31 bits.
  EffectIdGenerator(std::uint32_t state, std::uint32_t increment)
      : state_(state & kMask), increment_(increment | 1) {}

  EffectId next() {
    do {
      state_ = (state_ * kMultiplier + increment_) & kMask;
    } while (state_ == 0);
    return state_;
  }

 private:
  std::uint32_t state_;
  std::uint32_t increment_;
};

// Draws from the process-wide generator, seeded from the OS random source on
// first use and guarded by its own mutex.
EffectId next_effect_id();

enum class EffectType : std::uint8_t { Vad, Apm, Vi, Custom };

// "Vad", "Apm", "Vi", "Custom".
std::string_view effect_type_name(EffectType type);

// What every effect kind provides. `process` receives the block as it left the
// previous effect; it may change it in place, take it (leave it empty) or put
// an earlier block in its place. A kind that only transforms audio does
// nothing when the block is absent. `dump` describes the effect as JSON, keys
// in the order they are written.
// Kinds must move without throwing: the pipeline reorders them under its lock.
template <class K>
concept EffectKind = std::is_nothrow_move_constructible_v<K> && std::is_nothrow_move_assignable_v<K> &&
                     requires(K& k, const K& ck, std::optional<Block>& block) {
                       { K::kType } -> std::convertible_to<EffectType>;
                       k.process(block);
                       { ck.dump() } -> std::same_as<nlohmann::ordered_json>;
                     };

// A processing object supplied by native code (never created from Python).
class CustomProcessor {
 public:
  virtual ~CustomProcessor() = default;
  virtual void process(std::optional<Block>& block) = 0;
  virtual nlohmann::json describe() const = 0;
};

class CustomEffect {
 public:
  static constexpr EffectType kType = EffectType::Custom;

  // `processor` must not be null.
  explicit CustomEffect(std::unique_ptr<CustomProcessor> processor) : processor_(std::move(processor)) {}

  void process(std::optional<Block>& block) { processor_->process(block); }
  nlohmann::ordered_json dump() const { return nlohmann::ordered_json(processor_->describe()); }

  CustomProcessor& processor() { return *processor_; }
  const CustomProcessor& processor() const { return *processor_; }

 private:
  std::unique_ptr<CustomProcessor> processor_;
};

}  // namespace vorn::media
