// The DeepFilterNet3 runtime's C library, loaded with dlopen, and one
// streaming state of it. The library ships without a header: the functions
// used here are declared by us and each one is checked at load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "media/effects/runtime_library.hpp"

namespace vorn::media {

// Output lags input by this many samples while the network runs.
inline constexpr std::uint32_t kDfnDelaySamples = 1440;

// The attenuation limit handed to the runtime: the runtime returns its input
// undelayed below 0.01 dB (a jump of kDfnDelaySamples when switched mid-stream)
// and propagates NaN into every output sample, so NaN becomes the 100 dB
// default and anything below 0.01 dB (negative included) becomes 0.01 dB,
// which is transparent to within 0.01 dB.
float dfn_effective_attenuation_limit(float db);

struct DfnState;  // the library's opaque streaming state

// The loaded library: its entry points, each checked at load. Never unloaded.
struct DfnLibrary {
  using CreateFn = DfnState* (*)(const char* model_path, float atten_lim_db, const char* log_level);
  using FrameLengthFn = std::size_t (*)(DfnState*);
  using ProcessFrameFn = float (*)(DfnState*, float* input, float* output);  // returns the local SNR
  using SetFloatFn = void (*)(DfnState*, float);
  using FreeFn = void (*)(DfnState*);

  std::string path;
  CreateFn create = nullptr;
  FrameLengthFn frame_length = nullptr;
  ProcessFrameFn process_frame = nullptr;
  SetFloatFn set_atten_lim = nullptr;
  SetFloatFn set_post_filter_beta = nullptr;
  FreeFn free = nullptr;

  // Loads the regular file at `path` once per process (later calls return
  // the same object); fails if it is no file, dlopen fails or any entry point
  // is missing.
  static Result<const DfnLibrary*, RuntimeLibraryError> load(const std::string& path);
};

// One streaming state of the runtime: 480 mono samples in, 480 out per call,
// delayed by kDfnDelaySamples. Move-only; frees the state when destroyed.
class DfnRunner {
 public:
  DfnRunner() = default;
  DfnRunner(const DfnLibrary* library, DfnState* state) noexcept : library_(library), state_(state) {}
  DfnRunner(DfnRunner&& other) noexcept : library_(other.library_), state_(std::exchange(other.state_, nullptr)) {}
  DfnRunner& operator=(DfnRunner&& other) noexcept;
  DfnRunner(const DfnRunner&) = delete;
  DfnRunner& operator=(const DfnRunner&) = delete;
  ~DfnRunner();

  explicit operator bool() const { return state_ != nullptr; }

  // One hop; `input` and `output` hold kDfnHop samples. Returns the local SNR.
  float process(float* input, float* output) { return library_->process_frame(state_, input, output); }
  // Takes the limit through dfn_effective_attenuation_limit.
  void set_attenuation_limit(float db);

 private:
  const DfnLibrary* library_ = nullptr;
  DfnState* state_ = nullptr;
};

}  // namespace vorn::media
