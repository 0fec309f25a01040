// Voice isolation: removes background sound from speech with DeepFilterNet3.
// Each block is downmixed to mono, enhanced in two 480-sample hops and
// written back to both channels. The runtime's output lags its input by
// kDfnDelaySamples; the effect does not compensate.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "media/block.hpp"
#include "media/effects/dfn_loader.hpp"
#include "media/effects/dfn_runner_request.hpp"
#include "media/effects/effect_kind.hpp"
#include "media/effects/runtimes.hpp"
#include "media/pipeline_error.hpp"

namespace vorn::media {

struct VoiceIsolationConfig {
  bool enabled = true;
  float attenuation_limit_db = 100.0f;  // most attenuation the network may apply

  bool operator==(const VoiceIsolationConfig&) const = default;
};

// The runtime cannot reset or copy a runner, so a reset is a fresh runner. It
// is created on the runtime's helper thread, never on the thread that
// processes: when the effect is disabled, or after a failure, a fresh runner
// is prepared in the background, and enabling puts it in place. If it is not
// ready yet when enabled, blocks pass through until it is.
class VoiceIsolationEffect {
 public:
  static constexpr EffectType kType = EffectType::Vi;

  // Loads the runtime on first use (the model archive is checked before the
  // runtime sees it) and creates this effect's runner, which takes about a
  // second: call it without holding the pipeline lock.
  static Result<VoiceIsolationEffect, PipelineError> create(const VoiceIsolationConfig& config,
                                                            const EffectRuntimes& runtimes);
  static Result<VoiceIsolationEffect, PipelineError> create(const VoiceIsolationConfig& config,
                                                            const DfnPaths& paths);

  VoiceIsolationEffect(VoiceIsolationEffect&&) noexcept = default;
  VoiceIsolationEffect& operator=(VoiceIsolationEffect&&) noexcept = default;

  // Enabling a disabled effect resets it (a fresh runner) and clears "failed"
  // once that runner is in place; a failed reset logs a warning and sets
  // "failed". The attenuation limit applies from the next hop.
  void set_config(const VoiceIsolationConfig& config);

  // Enhances the block in place; passes it through when disabled, failed or
  // waiting for a fresh runner. A runner error (a non-finite output sample)
  // logs a warning, sets "failed" and leaves the rest of the block as it was.
  void process(std::optional<Block>& block);

  // {"type": "vi", "enabled", "attenuation_limit_db", "failed"}.
  nlohmann::ordered_json dump() const;

  const VoiceIsolationConfig& config() const { return config_; }
  bool failed() const { return failed_; }

  // For hosts that would rather wait than pass audio through after enabling:
  // waits up to `timeout` for a fresh runner being prepared and, when the
  // effect is enabled, puts it in place. True when the effect has a runner.
  bool await_runner(std::chrono::milliseconds timeout);

 private:
  VoiceIsolationEffect(std::shared_ptr<const DfnModel> model, DfnRunnerPtr runner, const VoiceIsolationConfig& config);

  // Makes sure a fresh runner exists or is being prepared.
  void prepare_fresh_runner();
  // Puts a prepared runner in place once it is ready; true if it did.
  bool install_prepared_runner();
  void fail(const DfnError& error);

  std::shared_ptr<const DfnModel> model_;
  DfnRunnerPtr runner_;                         // null while failed or waiting for a fresh one
  std::shared_ptr<DfnRunnerRequest> prepared_;  // a fresh runner on its way
  std::vector<float> noisy_;
  std::vector<float> enhanced_;
  VoiceIsolationConfig config_;
  bool runner_used_ = false;  // runner_ has processed audio since it was created
  bool awaiting_ = false;     // enabled: the prepared runner goes in place when ready
  bool failed_ = false;
};

static_assert(EffectKind<VoiceIsolationEffect>);

// The pipeline's error for a runtime that could not be set up.
PipelineError to_pipeline_error(const DfnError& error);

}  // namespace vorn::media
