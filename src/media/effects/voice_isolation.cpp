/*
 * Runs DeepFilterNet3 over stereo blocks in place, one mono hop per half-block. A runner that has
 * processed audio is never reused after a disable or failure: prepare_fresh_runner drops it and
 * starts a background request. install_prepared_runner swaps the result in, from set_config,
 * process or await_runner, but process and await_runner do so only while awaiting_ is set.
 * runner_used_, awaiting_ and failed_ track which step is pending.
 */
#include "media/effects/voice_isolation.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vorn::media {

namespace {

constexpr std::string_view kLogTarget = "vorn::media::voice_isolation";

// (L·√2 + R·√2)·0.5 is (L+R)/√2, and the upmix multiplies by 1/√2. So with L = R = x the network
// gets √2·x, and an unchanged hop comes back as x.
constexpr float kDownmixGain = 1.4142135f;
constexpr float kDownmixScale = 0.5f;
constexpr float kUpmixGain = 0.70710677f;

static_assert(kVoiceIsolationHop == kDfnHop);
static_assert(kFrameSamples == 2 * kDfnHop);

// The number a 32-bit float prints as, so 12.3f dumps as 12.3 rather than
// 12.300000190734863. Non-finite values become JSON null.
nlohmann::ordered_json float_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  const std::string text = fmt::format("{}", v);
  double d = v;
  // d starts as the widened float, so a failed parse leaves that value; otherwise it holds the
  // double with the printed digits.
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

}  // namespace

PipelineError to_pipeline_error(const DfnError& error) {
  if (auto hop = error.mismatched_hop()) return PipelineError::voice_isolation_hop_mismatch(*hop);
  return PipelineError::voice_isolation_init_failed(error.message());
}

Result<VoiceIsolationEffect, PipelineError> VoiceIsolationEffect::create(const VoiceIsolationConfig& config,
                                                                         const EffectRuntimes& runtimes) {
  auto paths = DfnPaths::from(runtimes);
  if (!paths) return err(to_pipeline_error(paths.error()));
  return create(config, *paths);
}

Result<VoiceIsolationEffect, PipelineError> VoiceIsolationEffect::create(const VoiceIsolationConfig& config,
                                                                         const DfnPaths& paths) {
  auto model = DfnModel::load(paths);
  if (!model) return err(to_pipeline_error(model.error()));
  auto runner = (*model)->create_runner(config.attenuation_limit_db);
  if (!runner) return err(to_pipeline_error(runner.error()));
  return VoiceIsolationEffect(std::move(*model), DfnRunnerPtr(new DfnRunner(std::move(*runner))), config);
}

VoiceIsolationEffect::VoiceIsolationEffect(std::shared_ptr<const DfnModel> model, DfnRunnerPtr runner,
                                           const VoiceIsolationConfig& config)
    : model_(std::move(model)),
      runner_(std::move(runner)),
      noisy_(kDfnHop),
      enhanced_(kDfnHop),
      config_(config) {}

void VoiceIsolationEffect::prepare_fresh_runner() {
  // A runner that has processed audio holds state from it, so it is dropped; an unused runner is
  // kept as already fresh.
  if (runner_used_) {
    runner_.reset();
    runner_used_ = false;
  }
  // Starts a request only when there is neither a runner nor one in flight; the lambda captures
  // the model and the current limit by value.
  if (!runner_ && !prepared_) {
    prepared_ = DfnRunnerRequest::start(
        [model = model_, limit = config_.attenuation_limit_db] { return model->create_runner(limit); });
  }
}

bool VoiceIsolationEffect::install_prepared_runner() {
  if (!prepared_ || !prepared_->ready()) return false;
  auto runner = prepared_->take();
  prepared_.reset();
  // Taking the result ends the wait even when creation failed, so process stops polling for it.
  awaiting_ = false;
  if (!runner) {
    failed_ = true;
    VORN_WARN(kLogTarget, "voice isolation reset failed, passing audio through; {}", runner.error().message());
    return false;
  }
  runner_ = std::move(*runner);
  runner_used_ = false;
  // Reapplies the limit because config_ may have changed since the request captured it.
  runner_->set_attenuation_limit(config_.attenuation_limit_db);
  failed_ = false;
  return true;
}

void VoiceIsolationEffect::set_config(const VoiceIsolationConfig& config) {
  const bool enabling = config.enabled && !config_.enabled;
  const bool disabling = !config.enabled && config_.enabled;
  config_ = config;
  if (runner_) runner_->set_attenuation_limit(config_.attenuation_limit_db);
  if (enabling) {
    prepare_fresh_runner();
    if (runner_) {
      failed_ = false;  // fresh already: nothing to reset
    } else {
      awaiting_ = true;
      install_prepared_runner();
    }
  } else if (disabling) {
    // Have a fresh runner ready for when the effect is enabled again.
    awaiting_ = false;
    prepare_fresh_runner();
  }
}

bool VoiceIsolationEffect::await_runner(std::chrono::milliseconds timeout) {
  // Installs only if the runner became ready in time, the effect is still enabled and the wait has
  // not ended.
  if (!runner_ && prepared_ && prepared_->wait(timeout) && config_.enabled && awaiting_) install_prepared_runner();
  return runner_ != nullptr;
}

void VoiceIsolationEffect::fail(const DfnError& error) {
  VORN_WARN(kLogTarget, "voice isolation failed, passing audio through; {}", error.message());
  failed_ = true;
  // The runner is spoilt; a fresh one is prepared for the next enable.
  runner_used_ = true;
  prepare_fresh_runner();
}

void VoiceIsolationEffect::process(std::optional<Block>& block) {
  if (!block || !config_.enabled) return;
  if (!runner_ && !(awaiting_ && install_prepared_runner())) return;
  auto samples = block->samples();
  if (samples.size() != std::size_t(kBlockSamples)) return;
  runner_used_ = true;
  float* noisy = noisy_.data();
  float* enhanced = enhanced_.data();
  for (std::size_t hop = 0; hop < 2; ++hop) {
    float* pairs = samples.data() + hop * 2 * kDfnHop;
    for (std::size_t i = 0; i < kDfnHop; ++i) {
      noisy[i] = (pairs[2 * i] * kDownmixGain + pairs[2 * i + 1] * kDownmixGain) * kDownmixScale;
    }
    runner_->process(noisy, enhanced);
    // The runtime reports no errors; a spoilt state (NaN input poisons it for
    // good) shows as non-finite output. x * 0 is 0 for every finite x.
    float probe = 0.0f;
    // Adding x·0 over the hop gives 0 when every output is finite, and NaN when any output is
    // infinite or NaN, so one comparison detects both.
    for (std::size_t i = 0; i < kDfnHop; ++i) probe += enhanced[i] * 0.0f;
    if (probe != 0.0f) {
      fail(DfnError{DfnError::NonFiniteOutput{}});
      // Skips the upmix, so this hop keeps its input; a first hop already written back stays
      // enhanced.
      return;
    }
    for (std::size_t i = 0; i < kDfnHop; ++i) {
      const float v = enhanced[i] * kUpmixGain;
      pairs[2 * i] = v;
      pairs[2 * i + 1] = v;
    }
  }
}

nlohmann::ordered_json VoiceIsolationEffect::dump() const {
  return nlohmann::ordered_json{{"type", "vi"},
          {"enabled", config_.enabled},
          {"attenuation_limit_db", float_json(config_.attenuation_limit_db)},
          {"failed", failed_}};
}

}  // namespace vorn::media
