// RNNoise loaded at run time with dlopen. The library ships without a header:
// the four functions used here are declared by us, and each one and the frame
// size are checked at load. One process-wide instance is loaded on first use
// and never unloaded, so states made from it may live until exit.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::media {

// Environment variable naming the library; it wins over a path set by
// set_rnnoise_library_path.
inline constexpr const char* kRnnoiseLibraryEnv = "VORN_RNNOISE_LIBRARY";

struct RnnoiseError {
  enum class Kind { NoPath, OpenFailed, MissingSymbol, FrameSize, CreateFailed };

  Kind kind = Kind::NoPath;
  std::string path;    // the library's path (all but NoPath)
  std::string detail;  // OpenFailed: the loader's text; MissingSymbol: the symbol
  int frame_size = 0;  // FrameSize: what the library reported

  std::string message() const;
  bool operator==(const RnnoiseError&) const = default;
};

class RnnoiseLibrary;

// One denoiser state: feature analysis and recurrent network, fed 10 ms frames
// in order. Only the voice probability is used; the denoised output goes to a
// scratch buffer. The library must outlive the state.
class RnnoiseState {
 public:
  static constexpr std::size_t kFrameSize = 480;

  RnnoiseState(RnnoiseState&& other) noexcept;
  RnnoiseState& operator=(RnnoiseState&& other) noexcept;
  RnnoiseState(const RnnoiseState&) = delete;
  RnnoiseState& operator=(const RnnoiseState&) = delete;
  ~RnnoiseState();

  // Voice probability of the next frame: 480 samples at 48 kHz in 16-bit range.
  float process_frame(std::span<const float, kFrameSize> frame);

 private:
  friend class RnnoiseLibrary;
  RnnoiseState(const RnnoiseLibrary* library, void* state);

  const RnnoiseLibrary* library_ = nullptr;
  void* state_ = nullptr;
  std::unique_ptr<float[]> scratch_;
};

class RnnoiseLibrary {
 public:
  // Opens the library at `path` and checks its symbols and frame size.
  static Result<std::unique_ptr<RnnoiseLibrary>, RnnoiseError> open(const std::string& path);

  RnnoiseLibrary(const RnnoiseLibrary&) = delete;
  RnnoiseLibrary& operator=(const RnnoiseLibrary&) = delete;
  ~RnnoiseLibrary();

  // A fresh state with the library's built-in model.
  Result<RnnoiseState, RnnoiseError> create_state() const;

  const std::string& path() const { return path_; }
  // Which built-in model the library carries, for logs.
  const std::string& model() const { return model_; }

 private:
  friend class RnnoiseState;
  using CreateFn = void* (*)(void*);
  using DestroyFn = void (*)(void*);
  using FrameSizeFn = int (*)();
  using ProcessFn = float (*)(void*, float*, const float*);

  RnnoiseLibrary() = default;

  void* handle_ = nullptr;
  CreateFn create_ = nullptr;
  DestroyFn destroy_ = nullptr;
  ProcessFn process_ = nullptr;
  std::string path_;
  std::string model_;
};

// Path used by the process-wide library when the environment variable is not
// set. Only the first successful load counts; later calls change nothing.
void set_rnnoise_library_path(std::string path);

// The process-wide library, loaded on first success. A failed load is not
// remembered: a later call tries again (for example after a path was set).
// Thread-safe.
Result<const RnnoiseLibrary*, RnnoiseError> shared_rnnoise_library();

}  // namespace vorn::media
