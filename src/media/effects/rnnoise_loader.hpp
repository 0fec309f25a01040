// RNNoise loaded at run time with dlopen. The library ships without a header:
// the four functions used here are declared by us, and each one and the frame
// size are checked at load.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <variant>

#include "common/result.hpp"
#include "media/effects/runtime_library.hpp"
#include "media/effects/runtimes.hpp"

namespace vorn::media {

struct RnnoiseError {
  struct NoPath {
    bool operator==(const NoPath&) const = default;
  };
  // Opening the library or binding one of its functions failed.
  struct Library {
    RuntimeLibraryError error;
    bool operator==(const Library&) const = default;
  };
  struct FrameSize {
    std::string path;
    int frame_size = 0;  // what the library reported
    bool operator==(const FrameSize&) const = default;
  };
  struct CreateFailed {
    std::string path;
    bool operator==(const CreateFailed&) const = default;
  };

  std::variant<NoPath, Library, FrameSize, CreateFailed> error;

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

  // A fresh state with the library's built-in model.
  Result<RnnoiseState, RnnoiseError> create_state() const;

  const std::string& path() const { return library_.path(); }
  // Which built-in model the library carries, for logs.
  const std::string& model() const { return model_; }

 private:
  friend class RnnoiseState;
  using CreateFn = void* (*)(void*);
  using DestroyFn = void (*)(void*);
  using FrameSizeFn = int (*)();
  using ProcessFn = float (*)(void*, float*, const float*);

  explicit RnnoiseLibrary(RuntimeLibrary library) : library_(std::move(library)) {}

  RuntimeLibrary library_;
  CreateFn create_ = nullptr;
  DestroyFn destroy_ = nullptr;
  ProcessFn process_ = nullptr;
  std::string model_;
};

// The library at the resolved path, loaded once per path and kept until exit
// (states made from it may live that long). A failed load is not remembered:
// a later call tries again. Thread-safe.
Result<const RnnoiseLibrary*, RnnoiseError> shared_rnnoise_library(const RuntimePath& path);

}  // namespace vorn::media
