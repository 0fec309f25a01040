// Backend for webrtc-audio-processing 0.3 (component interfaces, no
// AudioProcessing::Config). Closest mapping of the flat configuration:
// - echo canceller: the legacy canceller (not the mobile one) with the
//   delay-agnostic mode, the regular filter and low suppression. The extended
//   filter's suppressor overdrives about three times harder, and with it or at
//   moderate suppression the near-end talker loses several dB whenever the
//   far end talks, echo or not; the linear filter still removes over 20 dB of
//   echo once converged;
// - gain controller V1 and V2: AGC1 adaptive digital, target 16 dBFS,
//   compression gain 3 dB, limiter on (this version has no AGC2);
// - transient suppression: the ExperimentalNs switch, which runs the
//   transient suppressor;
// - pre-amplifier and capture level adjustment: the adapter's own gain stage;
// - voice activity reporting: VoiceDetection with the mode as likelihood.
// The high-pass filter runs on the lowest band only (no full-band option);
// its cut-off lies there.
#if !defined(VORN_APM_V1)

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>

#include "media/effects/apm/backend.hpp"

namespace vorn::media::apm::backend {

namespace {

using webrtc::AudioProcessing;
using webrtc::GainControl;
using webrtc::NoiseSuppression;
using webrtc::VoiceDetection;

const webrtc::StreamConfig kStream(kSampleRate, kChannels);

struct Agc1 {
  GainControl::Mode mode;
  int target_level_dbfs;
  int compression_gain_db;
  bool enable_limiter;
};
constexpr Agc1 kAgc1Defaults{GainControl::kAdaptiveAnalog, 3, 9, true};
constexpr Agc1 kAgc1AdaptiveDigital{GainControl::kAdaptiveDigital, 16, 3, true};

NoiseSuppression::Level native(NoiseSuppressionLevel level) {
  switch (level) {
    case NoiseSuppressionLevel::Low: return NoiseSuppression::kLow;
    case NoiseSuppressionLevel::Moderate: return NoiseSuppression::kModerate;
    case NoiseSuppressionLevel::High: return NoiseSuppression::kHigh;
    case NoiseSuppressionLevel::VeryHigh: return NoiseSuppression::kVeryHigh;
  }
  return NoiseSuppression::kModerate;
}

VoiceDetection::Likelihood native(VoiceDetectionMode mode) {
  switch (mode) {
    case VoiceDetectionMode::VeryLow: return VoiceDetection::kVeryLowLikelihood;
    case VoiceDetectionMode::Low: return VoiceDetection::kLowLikelihood;
    case VoiceDetectionMode::Moderate: return VoiceDetection::kModerateLikelihood;
    case VoiceDetectionMode::High: return VoiceDetection::kHighLikelihood;
  }
  return VoiceDetection::kLowLikelihood;
}

// Options the module takes through webrtc::Config (it owns the pointers).
void set_extra_options(webrtc::Config& options, const BasicConfig& config) {
  options.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(false));
  options.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  // The experimental AGC drives an analog microphone level; we only run digital modes.
  options.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  options.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(config.transient_suppression_enabled));
}

const char* level_name(NoiseSuppression::Level level) {
  switch (level) {
    case NoiseSuppression::kLow: return "kLow";
    case NoiseSuppression::kModerate: return "kModerate";
    case NoiseSuppression::kHigh: return "kHigh";
    case NoiseSuppression::kVeryHigh: return "kVeryHigh";
  }
  return "?";
}

const char* mode_name(GainControl::Mode mode) {
  switch (mode) {
    case GainControl::kAdaptiveAnalog: return "kAdaptiveAnalog";
    case GainControl::kAdaptiveDigital: return "kAdaptiveDigital";
    case GainControl::kFixedDigital: return "kFixedDigital";
  }
  return "?";
}

}  // namespace

struct State {
  std::unique_ptr<AudioProcessing> apm;
};

void StateDeleter::operator()(State* state) const { delete state; }

Result<Handle, Error> create(const BasicConfig& config) {
  webrtc::Config options;
  set_extra_options(options, config);
  Handle state(new State{std::unique_ptr<AudioProcessing>(AudioProcessing::Create(options))});
  if (!state->apm) return err(Error::of(Error::Kind::CreationFailed));
  webrtc::ProcessingConfig streams{{kStream, kStream, kStream, kStream}};
  if (int rc = state->apm->Initialize(streams); rc != AudioProcessing::kNoError) return err(Error::from_code(rc));
  if (int rc = apply(*state, config); rc != AudioProcessing::kNoError) return err(Error::from_code(rc));
  return state;
}

int apply(State& state, const BasicConfig& config) {
  AudioProcessing& apm = *state.apm;
  webrtc::Config options;
  set_extra_options(options, config);
  apm.SetExtraOptions(options);

  if (int rc = apm.high_pass_filter()->Enable(config.high_pass_filter_enabled)) return rc;
  if (int rc = apm.echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression)) return rc;
  if (int rc = apm.echo_cancellation()->Enable(config.echo_canceller_enabled)) return rc;

  NoiseSuppression* ns = apm.noise_suppression();
  const auto level = config.noise_suppression_level ? native(*config.noise_suppression_level)
                                                    : NoiseSuppression::kModerate;
  if (int rc = ns->set_level(level)) return rc;
  if (int rc = ns->Enable(config.noise_suppression_level.has_value())) return rc;

  GainControl* gc = apm.gain_control();
  const Agc1& agc = config.gain_controller_version ? kAgc1AdaptiveDigital : kAgc1Defaults;
  if (int rc = gc->set_mode(agc.mode)) return rc;
  if (int rc = gc->set_target_level_dbfs(agc.target_level_dbfs)) return rc;
  if (int rc = gc->set_compression_gain_db(agc.compression_gain_db)) return rc;
  if (int rc = gc->enable_limiter(agc.enable_limiter)) return rc;
  if (int rc = gc->Enable(config.gain_controller_version.has_value())) return rc;

  VoiceDetection* vd = apm.voice_detection();
  const auto mode = config.voice_activity_detection_mode ? native(*config.voice_activity_detection_mode)
                                                         : VoiceDetection::kLowLikelihood;
  if (int rc = vd->set_likelihood(mode)) return rc;
  return vd->Enable(config.voice_activity_detection_mode.has_value());
}

int process(State& state, float* const* channels, int delay_ms) {
  // The legacy canceller wants the delay before every capture chunk.
  state.apm->set_stream_delay_ms(delay_ms);
  return state.apm->ProcessStream(channels, kStream, kStream, channels);
}

int process_reverse(State& state, float* const* channels) {
  return state.apm->ProcessReverseStream(channels, kStream, kStream, channels);
}

nlohmann::ordered_json native_settings(const State& state) {
  const AudioProcessing& apm = *state.apm;
  const GainControl* gc = apm.gain_control();
  const NoiseSuppression* ns = apm.noise_suppression();
  return {
      {"high_pass_filter", {{"enabled", apm.high_pass_filter()->is_enabled()}}},
      {"echo_canceller",
       {{"enabled", apm.echo_cancellation()->is_enabled()},
        {"mobile_mode", apm.echo_control_mobile()->is_enabled()},
        {"suppression_level", int(apm.echo_cancellation()->suppression_level())}}},
      {"noise_suppression", {{"enabled", ns->is_enabled()}, {"level", level_name(ns->level())}}},
      {"gain_controller1",
       {{"enabled", gc->is_enabled()},
        {"mode", mode_name(gc->mode())},
        {"target_level_dbfs", gc->target_level_dbfs()},
        {"compression_gain_db", gc->compression_gain_db()},
        {"enable_limiter", gc->is_limiter_enabled()}}},
      {"voice_detection",
       {{"enabled", apm.voice_detection()->is_enabled()},
        {"likelihood", int(apm.voice_detection()->likelihood())}}},
  };
}

}  // namespace vorn::media::apm::backend

#endif
