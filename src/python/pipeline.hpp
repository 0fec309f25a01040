// The object behind VornPipeline: a handle sharing an encoder's or decoder's
// effect pipeline.
#pragma once

#include <memory>

#include "media/pipeline.hpp"

namespace vorn::python {

struct PipelineHandle {
  std::shared_ptr<media::Pipeline> pipeline;
};

}  // namespace vorn::python
