// Thin layer over the WebRTC audio processing module: a flat configuration,
// the module's error kinds and 10 ms interleaved chunks at 48 kHz stereo.
// One backend is compiled in, chosen by the library version found at build
// time; both present the same interface and error texts.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vorn::media::apm {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr std::size_t kChunkFrames = 480;                      // 10 ms
inline constexpr std::size_t kChunkSamples = kChunkFrames * kChannels;  // interleaved

enum class NoiseSuppressionLevel : std::uint8_t { Low, Moderate, High, VeryHigh };
enum class GainControllerVersion : std::uint8_t { V1, V2 };
// Likelihood that a frame is declared voice.
enum class VoiceDetectionMode : std::uint8_t { VeryLow, Low, Moderate, High };

std::string_view name(NoiseSuppressionLevel level);
std::string_view name(GainControllerVersion version);
std::string_view name(VoiceDetectionMode mode);

struct BasicConfig {
  bool capture_level_adjustment_enabled = false;
  bool high_pass_filter_enabled = false;
  bool transient_suppression_enabled = false;
  bool echo_canceller_enabled = false;
  bool pre_amplifier_enabled = false;
  std::optional<GainControllerVersion> gain_controller_version;
  std::optional<VoiceDetectionMode> voice_activity_detection_mode;
  std::optional<NoiseSuppressionLevel> noise_suppression_level;

  bool operator==(const BasicConfig&) const = default;
};

// Keys in a fixed order; absent options are null.
nlohmann::ordered_json to_json(const BasicConfig& config);

// The module's error codes 0 to -13 in code order, plus codes it does not
// define (kept in `code`).
struct Error {
  enum class Kind : std::uint8_t {
    Ok,
    Unspecified,
    CreationFailed,
    UnsupportedComponent,
    UnsupportedFunction,
    NullPointer,
    BadParameter,
    BadSampleRate,
    BadDataLength,
    BadNumberChannels,
    File,
    StreamParameterNotSet,
    NotEnabled,
    BadStreamParameter,
    Unknown,
  };

  Kind kind = Kind::Unspecified;
  int code = -1;

  static Error from_code(int code);
  static Error of(Kind kind) { return from_code(-static_cast<int>(kind)); }

  std::string message() const;
  // The kind's name, e.g. "BadDataLength".
  std::string_view debug_name() const;
  bool operator==(const Error&) const = default;
};

namespace backend {
struct State;
struct StateDeleter {
  void operator()(State* state) const;
};
}  // namespace backend

// One module instance: capture and reverse streams of 48 kHz stereo.
// Not thread-safe; the owner serialises all calls.
class Module {
 public:
  static Result<Module, Error> create(const BasicConfig& config);

  // Rebuilds the module configuration from the library's defaults.
  Status<Error> update_config(const BasicConfig& config);

  // One 10 ms chunk of 960 interleaved samples, processed in place; any other
  // length fails with BadDataLength and leaves the samples as they were.
  Status<Error> process_stream(std::span<float> chunk);
  Status<Error> process_reverse_stream(std::span<float> chunk);

  // Estimated delay from the reverse stream to its echo in the capture
  // stream, applied to every capture chunk from now on. The module accepts 0
  // to 500 ms; longer delays are held at 500.
  void set_stream_delay(std::chrono::milliseconds delay);
  std::chrono::milliseconds stream_delay() const { return std::chrono::milliseconds(delay_ms_); }

  const BasicConfig& config() const { return config_; }

  // The library's own settings as read back from the module (diagnostics).
  nlohmann::ordered_json native_settings() const;

  // Package and version of the library in use, e.g. "webrtc-audio-processing 0.3".
  static std::string_view backend_name();

 private:
  struct Scratch {
    std::array<float, kChunkFrames> left;
    std::array<float, kChunkFrames> right;
  };

  Module(std::unique_ptr<backend::State, backend::StateDeleter> state, const BasicConfig& config);
  void set_gains(const BasicConfig& config);

  std::unique_ptr<backend::State, backend::StateDeleter> state_;
  std::unique_ptr<Scratch> scratch_;
  BasicConfig config_;
  int delay_ms_ = 0;
  // Our own gain stage around the library (features it lacks).
  float pre_gain_ = 1.0f;
  float post_gain_ = 1.0f;
};

}  // namespace vorn::media::apm
