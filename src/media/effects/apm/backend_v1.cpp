// Backend for webrtc-audio-processing 1.x: AudioProcessing::Config written
// field by field. What this version lacks:
// - capture level adjustment: the adapter's own gain stage (pre and post gain);
// - AGC2 headroom_db: given as the saturation protector's initial margin (its
//   name for the headroom), with no extra margin on top;
// - AGC2 max_gain_db and initial_gain_db: not settable here; the library's
//   built-in maximum and start gain apply;
// - a voice detection mode: reporting is only switched on or off.
// AEC3 runs with its default configuration except for process-wide field
// trials, set once before the first module is built. Until its linear filter
// has converged, AEC3 takes the echo path to be as loud as the far end itself
// (gain 1) with a long reverberation tail, and suppresses the near end
// wherever the far end is about as loud; with no echo path (a headset) the
// filter never converges and this lasts until its transparent mode engages,
// many seconds into the far end's talk. The first trials assume an echo path
// of -20 dB without a tail instead; a real echo path is removed by the linear
// filter once converged. Once converged, its suppressor still takes the near
// end in double talk (up to 10 dB of the talker wherever the far end is
// louder in a band): its dominant near-end state needs a near end 15 dB above
// the noise floor and four times the estimated echo. The other trials enter
// that state as soon as the near end stands out of the noise, stay longer and
// let through what is up to eight times weaker than the echo estimate there,
// so the suppressor backs off while the near end talks; alone, the far end's
// echo is still removed (over 40 dB once converged).
#if defined(VORN_APM_V1)

#include <api/scoped_refptr.h>
#include <modules/audio_processing/include/audio_processing.h>

#include <mutex>

#include "media/effects/apm/backend.hpp"

// From the library's system_wrappers/include/field_trial.h, which the
// packages do not install; the library exports the function. The string must
// outlive every module.
namespace webrtc::field_trial {
void InitFieldTrialsFromString(const char* trials_string);
}  // namespace webrtc::field_trial

namespace vorn::media::apm::backend {

namespace {

constexpr char kFieldTrials[] =
    "WebRTC-Aec3UseLowEarlyReflectionsDefaultGain/Enabled/"
    "WebRTC-Aec3UseLowLateReflectionsDefaultGain/Enabled/"
    "WebRTC-Aec3SuppressorEpStrengthDefaultLenOverride/0.0/"
    "WebRTC-Aec3EnforceRapidlyAdjustingNearendSuppressorTunings/Enabled/"
    "WebRTC-Aec3SuppressorTuningOverride/"
    "nearend_tuning_mask_lf_enr_transparent:8,nearend_tuning_mask_lf_enr_suppress:10,"
    "nearend_tuning_mask_hf_enr_transparent:8,nearend_tuning_mask_hf_enr_suppress:10,"
    "dominant_nearend_detection_snr_threshold:1,dominant_nearend_detection_enr_threshold:10,"
    "dominant_nearend_detection_enr_exit_threshold:40,dominant_nearend_detection_trigger_threshold:1,"
    "dominant_nearend_detection_hold_duration:150/";

void init_field_trials() {
  static std::once_flag once;
  std::call_once(once, [] { webrtc::field_trial::InitFieldTrialsFromString(kFieldTrials); });
}

using webrtc::AudioProcessing;
using NativeConfig = webrtc::AudioProcessing::Config;

const webrtc::StreamConfig kStream(kSampleRate, kChannels);

constexpr float kAgc2HeadroomDb = 5.0f;
constexpr float kAgc2MaxGainChangeDbPerSecond = 6.0f;
constexpr float kAgc2MaxOutputNoiseLevelDbfs = -50.0f;

NativeConfig::NoiseSuppression::Level native(NoiseSuppressionLevel level) {
  switch (level) {
    case NoiseSuppressionLevel::Low: return NativeConfig::NoiseSuppression::kLow;
    case NoiseSuppressionLevel::Moderate: return NativeConfig::NoiseSuppression::kModerate;
    case NoiseSuppressionLevel::High: return NativeConfig::NoiseSuppression::kHigh;
    case NoiseSuppressionLevel::VeryHigh: return NativeConfig::NoiseSuppression::kVeryHigh;
  }
  return NativeConfig::NoiseSuppression::kModerate;
}

NativeConfig native_config(const BasicConfig& c) {
  NativeConfig n;
  n.pipeline.multi_channel_render = true;
  n.pipeline.multi_channel_capture = true;
  n.pre_amplifier.enabled = c.pre_amplifier_enabled;
  n.pre_amplifier.fixed_gain_factor = 1.0f;
  n.high_pass_filter.enabled = c.high_pass_filter_enabled;
  n.high_pass_filter.apply_in_full_band = true;
  n.echo_canceller.enabled = c.echo_canceller_enabled;
  n.echo_canceller.mobile_mode = false;
  n.echo_canceller.enforce_high_pass_filtering = false;
  n.noise_suppression.enabled = c.noise_suppression_level.has_value();
  if (c.noise_suppression_level) n.noise_suppression.level = native(*c.noise_suppression_level);
  n.transient_suppression.enabled = c.transient_suppression_enabled;
  n.voice_detection.enabled = c.voice_activity_detection_mode.has_value();
  n.gain_controller1.enabled = false;
  n.gain_controller2.enabled = false;
  if (c.gain_controller_version == GainControllerVersion::V1) {
    auto& g = n.gain_controller1;
    g.enabled = true;
    g.mode = NativeConfig::GainController1::kAdaptiveDigital;
    g.target_level_dbfs = 16;
    g.compression_gain_db = 3;
    g.enable_limiter = true;
  } else if (c.gain_controller_version == GainControllerVersion::V2) {
    auto& g = n.gain_controller2;
    g.enabled = true;
    g.adaptive_digital.enabled = true;
    g.adaptive_digital.initial_saturation_margin_db = kAgc2HeadroomDb;
    g.adaptive_digital.extra_saturation_margin_db = 0.0f;
    g.adaptive_digital.max_gain_change_db_per_second = kAgc2MaxGainChangeDbPerSecond;
    g.adaptive_digital.max_output_noise_level_dbfs = kAgc2MaxOutputNoiseLevelDbfs;
  }
  return n;
}

const char* level_name(NativeConfig::NoiseSuppression::Level level) {
  switch (level) {
    case NativeConfig::NoiseSuppression::kLow: return "kLow";
    case NativeConfig::NoiseSuppression::kModerate: return "kModerate";
    case NativeConfig::NoiseSuppression::kHigh: return "kHigh";
    case NativeConfig::NoiseSuppression::kVeryHigh: return "kVeryHigh";
  }
  return "?";
}

const char* mode_name(NativeConfig::GainController1::Mode mode) {
  switch (mode) {
    case NativeConfig::GainController1::kAdaptiveAnalog: return "kAdaptiveAnalog";
    case NativeConfig::GainController1::kAdaptiveDigital: return "kAdaptiveDigital";
    case NativeConfig::GainController1::kFixedDigital: return "kFixedDigital";
  }
  return "?";
}

}  // namespace

struct State {
  rtc::scoped_refptr<AudioProcessing> apm;
};

void StateDeleter::operator()(State* state) const { delete state; }

Result<Handle, Error> create(const BasicConfig& config) {
  // The builder's echo controller is AEC3 with its default configuration; the
  // field trials are read when it is built.
  init_field_trials();
  Handle state(new State{rtc::scoped_refptr<AudioProcessing>(webrtc::AudioProcessingBuilder().Create())});
  if (!state->apm) return err(Error::of(Error::Kind::CreationFailed));
  if (int rc = apply(*state, config); rc != AudioProcessing::kNoError) return err(Error::from_code(rc));
  webrtc::ProcessingConfig streams{{kStream, kStream, kStream, kStream}};
  if (int rc = state->apm->Initialize(streams); rc != AudioProcessing::kNoError) return err(Error::from_code(rc));
  return state;
}

int apply(State& state, const BasicConfig& config) {
  state.apm->ApplyConfig(native_config(config));
  return AudioProcessing::kNoError;
}

int process(State& state, float* const* channels, int delay_ms) {
  state.apm->set_stream_delay_ms(delay_ms);
  return state.apm->ProcessStream(channels, kStream, kStream, channels);
}

int process_reverse(State& state, float* const* channels) {
  return state.apm->ProcessReverseStream(channels, kStream, kStream, channels);
}

nlohmann::ordered_json native_settings(const State& state) {
  const NativeConfig n = state.apm->GetConfig();
  const auto& g1 = n.gain_controller1;
  const auto& ad = n.gain_controller2.adaptive_digital;
  return {
      {"pipeline",
       {{"multi_channel_render", n.pipeline.multi_channel_render},
        {"multi_channel_capture", n.pipeline.multi_channel_capture}}},
      {"pre_amplifier",
       {{"enabled", n.pre_amplifier.enabled}, {"fixed_gain_factor", n.pre_amplifier.fixed_gain_factor}}},
      {"high_pass_filter",
       {{"enabled", n.high_pass_filter.enabled}, {"apply_in_full_band", n.high_pass_filter.apply_in_full_band}}},
      {"echo_canceller",
       {{"enabled", n.echo_canceller.enabled},
        {"mobile_mode", n.echo_canceller.mobile_mode},
        {"enforce_high_pass_filtering", n.echo_canceller.enforce_high_pass_filtering}}},
      {"noise_suppression",
       {{"enabled", n.noise_suppression.enabled}, {"level", level_name(n.noise_suppression.level)}}},
      {"transient_suppression", {{"enabled", n.transient_suppression.enabled}}},
      {"voice_detection", {{"enabled", n.voice_detection.enabled}}},
      {"gain_controller1",
       {{"enabled", g1.enabled},
        {"mode", mode_name(g1.mode)},
        {"target_level_dbfs", g1.target_level_dbfs},
        {"compression_gain_db", g1.compression_gain_db},
        {"enable_limiter", g1.enable_limiter}}},
      {"gain_controller2",
       {{"enabled", n.gain_controller2.enabled},
        {"adaptive_digital",
         {{"enabled", ad.enabled},
          {"initial_saturation_margin_db", ad.initial_saturation_margin_db},
          {"extra_saturation_margin_db", ad.extra_saturation_margin_db},
          {"max_gain_change_db_per_second", ad.max_gain_change_db_per_second},
          {"max_output_noise_level_dbfs", ad.max_output_noise_level_dbfs}}}}},
  };
}

}  // namespace vorn::media::apm::backend

#endif
