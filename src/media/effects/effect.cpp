/*
 * Hands out effect ids from one lazily seeded generator, and names the effect types.
 */
#include "media/effects/effect.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

#include "common/random.hpp"

namespace vorn::media {

EffectId next_effect_id() {
  static std::mutex mutex;
  static std::optional<EffectIdGenerator> generator;
  std::lock_guard lock(mutex);
  if (!generator) {
    std::uint32_t seed[2];
    fill_secure_random({reinterpret_cast<std::uint8_t*>(seed), sizeof seed});
    // The first random word seeds the state and the second the increment, which the generator
    // makes odd.
    generator.emplace(seed[0], seed[1]);
  }
  return generator->next();
}

std::string_view effect_type_name(EffectType type) {
  switch (type) {
    case EffectType::Vad: return "Vad";
    case EffectType::Apm: return "Apm";
    case EffectType::Vi: return "Vi";
    case EffectType::Custom: return "Custom";
  }
  // Reached only for a value outside the enum's four cases, which reads as "Custom".
  return "Custom";
}

}  // namespace vorn::media
