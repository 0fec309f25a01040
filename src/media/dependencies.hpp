// What the codecs take from their host instead of looking it up themselves
// (no environment, no process-wide settings): the host builds this once and
// hands it to every encoder and decoder it creates.
#pragma once

#include "media/effects/runtimes.hpp"

namespace vorn::media {

struct MediaDependencies {
  // Where the pipeline's effects load their runtimes.
  EffectRuntimes effect_runtimes;
};

}  // namespace vorn::media
