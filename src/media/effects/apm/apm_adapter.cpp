/*
 * Implements the adapter over the one compiled-in backend. Library return codes become Error
 * values with fixed texts and kind names, and the flat configuration is written out as ordered
 * JSON. Module keeps the backend state, a heap scratch pair of channel buffers and its own gains.
 * process_stream applies the pre-gain, splits the chunk into the two buffers, runs the backend,
 * interleaves the result back and applies the post-gain; the reverse path does the same without
 * gains. A configuration update reaches the backend first, and the stored config and gains change
 * only if the backend accepts it.
 */
#include "media/effects/apm/apm_adapter.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "media/effects/apm/backend.hpp"

namespace vorn::media::apm {

namespace {

// Indexed by the negated code, which is also the Kind value for codes 0 to -13; its size of 14
// sets the range that from_code accepts.
constexpr std::array<std::string_view, 14> kTexts = {
    "OK",
    "The given chunk size is not valid",
    "Creation failed",
    "This component is not supported",
    "This function is not supported",
    "Null pointer in one of the buffers encountered",
    "The given parameter is invalid",
    "The given sample rate is not valid",
    "The data length is invalid",
    "Invalid number of channels",
    "File error",
    "The parameter on the stream is not set",
    "Not enabled",
    "The given stream parameter is invalid",
};

// Follows the Kind enum order, with Unknown last, so debug_name can index it by kind.
constexpr std::array<std::string_view, 15> kKindNames = {
    "Ok",           "Unspecified",       "CreationFailed", "UnsupportedComponent",  "UnsupportedFunction",
    "NullPointer",  "BadParameter",      "BadSampleRate",  "BadDataLength",         "BadNumberChannels",
    "File",         "StreamParameterNotSet", "NotEnabled", "BadStreamParameter",    "Unknown",
};

// The gains of the stage we run ourselves where the library lacks the feature.
constexpr float kPreAmplifierGain = 1.0f;
// set_gains multiplies these into pre_gain_ and post_gain_; with every gain at 1.0, scale returns
// at once.
constexpr float kCaptureLevelPreGain = 1.0f;
constexpr float kCaptureLevelPostGain = 1.0f;

// Upper bound of the clamp in set_stream_delay.
constexpr int kMaxStreamDelayMs = 500;

// Zero is success; any other code goes through from_code, so positive codes become Unknown.
Status<Error> status_of(int code) {
  if (code == 0) return {};
  return err(Error::from_code(code));
}

void scale(std::span<float> samples, float gain) {
  if (gain == 1.0f) return;
  for (float& s : samples) s *= gain;
}

}  // namespace

std::string_view name(NoiseSuppressionLevel level) {
  switch (level) {
    case NoiseSuppressionLevel::Low: return "Low";
    case NoiseSuppressionLevel::Moderate: return "Moderate";
    case NoiseSuppressionLevel::High: return "High";
    case NoiseSuppressionLevel::VeryHigh: return "VeryHigh";
  }
  return "?";
}

std::string_view name(GainControllerVersion version) {
  return version == GainControllerVersion::V1 ? "V1" : "V2";
}

std::string_view name(VoiceDetectionMode mode) {
  switch (mode) {
    case VoiceDetectionMode::VeryLow: return "VeryLow";
    case VoiceDetectionMode::Low: return "Low";
    case VoiceDetectionMode::Moderate: return "Moderate";
    case VoiceDetectionMode::High: return "High";
  }
  return "?";
}

nlohmann::ordered_json to_json(const BasicConfig& c) {
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return name(*v);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["voice_activity_detection_mode"] = opt(c.voice_activity_detection_mode);
  j["capture_level_adjustment_enabled"] = c.capture_level_adjustment_enabled;
  j["high_pass_filter_enabled"] = c.high_pass_filter_enabled;
  j["transient_suppression_enabled"] = c.transient_suppression_enabled;
  j["echo_canceller_enabled"] = c.echo_canceller_enabled;
  j["noise_suppression_level"] = opt(c.noise_suppression_level);
  j["gain_controller_version"] = opt(c.gain_controller_version);
  j["pre_amplifier_enabled"] = c.pre_amplifier_enabled;
  return j;
}

// ---- errors ----

Error Error::from_code(int code) {
  // For example, -8 gives Kind 8 (BadDataLength) and 0 gives Ok, while -14 or 3 give Unknown with
  // the raw code kept.
  if (code <= 0 && code > -static_cast<int>(kTexts.size())) return Error{static_cast<Kind>(-code), code};
  return Error{Kind::Unknown, code};
}

std::string Error::message() const {
  // Unknown has no entry in kTexts, so its text is built from the code instead.
  if (kind == Kind::Unknown) return fmt::format("unknown error code {}", code);
  return std::string(kTexts[static_cast<std::size_t>(kind)]);
}

std::string_view Error::debug_name() const { return kKindNames[static_cast<std::size_t>(kind)]; }

// ---- module ----

Module::Module(backend::Handle state, const BasicConfig& config)
    : state_(std::move(state)), scratch_(std::make_unique<Scratch>()), config_(config) {
  // backend::create has already applied the config to the library, so only the adapter's own gains
  // are left to set.
  set_gains(config);
}

Result<Module, Error> Module::create(const BasicConfig& config) {
  auto state = VORN_TRY(backend::create(config));
  return Module(std::move(state), config);
}

void Module::set_gains(const BasicConfig& config) {
  // Reset first so that repeated updates do not compound the gains.
  pre_gain_ = 1.0f;
  post_gain_ = 1.0f;
  if (config.capture_level_adjustment_enabled) {
    pre_gain_ *= kCaptureLevelPreGain;
    post_gain_ *= kCaptureLevelPostGain;
  }
  // When the backend has a native pre-amplifier, this gain is skipped so it is not applied twice.
  if (config.pre_amplifier_enabled && !backend::kNativePreAmplifier) pre_gain_ *= kPreAmplifierGain;
}

Status<Error> Module::update_config(const BasicConfig& config) {
  // On failure, config_ and the gains keep their previous values.
  VORN_TRY(status_of(backend::apply(*state_, config)));
  config_ = config;
  set_gains(config);
  return {};
}

Status<Error> Module::process_stream(std::span<float> chunk) {
  // The length is checked before any scaling, so a rejected chunk stays as it was.
  if (chunk.size() != kChunkSamples) return err(Error::of(Error::Kind::BadDataLength));
  scale(chunk, pre_gain_);
  auto& s = *scratch_;
  // Interleaved frame i sits at 2i (left) and 2i+1 (right): L0 R0 L1 R1 ...
  for (std::size_t i = 0; i < kChunkFrames; ++i) {
    s.left[i] = chunk[2 * i];
    s.right[i] = chunk[2 * i + 1];
  }
  float* channels[2] = {s.left.data(), s.right.data()};
  // rc is checked only at the end, so the buffers are copied back and the post-gain is applied
  // even when the backend reports an error.
  const int rc = backend::process(*state_, channels, delay_ms_);
  for (std::size_t i = 0; i < kChunkFrames; ++i) {
    chunk[2 * i] = s.left[i];
    chunk[2 * i + 1] = s.right[i];
  }
  scale(chunk, post_gain_);
  return status_of(rc);
}

Status<Error> Module::process_reverse_stream(std::span<float> chunk) {
  if (chunk.size() != kChunkSamples) return err(Error::of(Error::Kind::BadDataLength));
  auto& s = *scratch_;
  for (std::size_t i = 0; i < kChunkFrames; ++i) {
    s.left[i] = chunk[2 * i];
    s.right[i] = chunk[2 * i + 1];
  }
  float* channels[2] = {s.left.data(), s.right.data()};
  const int rc = backend::process_reverse(*state_, channels);
  for (std::size_t i = 0; i < kChunkFrames; ++i) {
    chunk[2 * i] = s.left[i];
    chunk[2 * i + 1] = s.right[i];
  }
  return status_of(rc);
}

void Module::set_stream_delay(std::chrono::milliseconds delay) {
  // The clamp is done in the duration's rep type before the cast, so huge counts cannot overflow
  // int. For example, 750 ms is stored as 500, and -5 ms as 0.
  delay_ms_ = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, kMaxStreamDelayMs));
}

nlohmann::ordered_json Module::native_settings() const { return backend::native_settings(*state_); }

std::string_view Module::backend_name() { return backend::kName; }

}  // namespace vorn::media::apm
