// What the codecs take from their host instead of looking it up themselves
// (no environment, no process-wide settings): the host builds this once and
// hands it to every encoder and decoder it creates.
#pragma once

#include <functional>
#include <memory>

#include "media/effects/runtimes.hpp"
#include "media/jitter.hpp"

namespace vorn::media {

struct MediaDependencies {
  // Where the pipeline's effects load their runtimes.
  EffectRuntimes effect_runtimes;
  // Makes the diagnostic logger of each new decoder's jitter buffer; unset,
  // or returning null, means no log.
  std::function<std::unique_ptr<JitterLogger>()> jitter_logger;
};

}  // namespace vorn::media
