/*
 * Opens RNNoise libraries, binds their entry points, and wraps each created state in a move-only
 * owner with its own output buffer. shared_rnnoise_library keeps one opened library per resolved
 * path for the rest of the process, so states can hold a plain pointer to it. Opening checks the
 * frame size the library reports, and records which built-in model it carries for the log.
 */
#include "media/effects/rnnoise_loader.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/overloaded.hpp"

namespace vorn::media {

namespace {

constexpr std::string_view kLog = "vorn::media::rnnoise";

}  // namespace

std::string RnnoiseError::message() const {
  return std::visit(
      Overloaded{
          [](const NoPath&) {
            return fmt::format("rnnoise library not found: install the pyrnnoise package or set {}",
                               kRnnoiseLibraryEnv);
          },
          [](const Library& e) {
            // A Library error is either a failed open or missing symbols; for missing symbols the
            // message names only the first one.
            if (const auto* open = std::get_if<RuntimeLibraryError::OpenFailed>(&e.error.error)) {
              return fmt::format("cannot load rnnoise library '{}': {}", e.error.path, open->reason);
            }
            return fmt::format("rnnoise library '{}' lacks the function {}", e.error.path,
                               std::get<RuntimeLibraryError::MissingSymbols>(e.error.error).names.front());
          },
          [](const FrameSize& e) {
            return fmt::format("rnnoise library '{}' uses frames of {} samples, expected {}", e.path, e.frame_size,
                               RnnoiseState::kFrameSize);
          },
          [](const CreateFailed& e) { return fmt::format("rnnoise library '{}' failed to create a state", e.path); },
      },
      error);
}

RnnoiseState::RnnoiseState(const RnnoiseLibrary* library, void* state)
    : library_(library), state_(state), scratch_(std::make_unique<float[]>(kFrameSize)) {}

RnnoiseState::RnnoiseState(RnnoiseState&& other) noexcept
    : library_(other.library_), state_(std::exchange(other.state_, nullptr)), scratch_(std::move(other.scratch_)) {}

RnnoiseState& RnnoiseState::operator=(RnnoiseState&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) library_->destroy_(state_);
    library_ = other.library_;
    state_ = std::exchange(other.state_, nullptr);
    scratch_ = std::move(other.scratch_);
  }
  return *this;
}

RnnoiseState::~RnnoiseState() {
  if (state_ != nullptr) library_->destroy_(state_);
}

float RnnoiseState::process_frame(std::span<const float, kFrameSize> frame) {
  // The library writes its denoised frame into scratch_, which is never handed back. Only the
  // return value reaches the caller, and in the RNNoise API that value is the voice probability.
  return library_->process_(state_, scratch_.get(), frame.data());
}

Result<std::unique_ptr<RnnoiseLibrary>, RnnoiseError> RnnoiseLibrary::open(const std::string& path) {
  // dlopen("") would hand back the running program.
  if (path.empty()) return err(RnnoiseError{RnnoiseError::NoPath{}});
  auto opened = RuntimeLibrary::open(path);
  if (!opened) return err(RnnoiseError{RnnoiseError::Library{std::move(opened).error()}});
  std::unique_ptr<RnnoiseLibrary> lib(new RnnoiseLibrary(std::move(opened).value()));
  // This pointer is bound only for the frame-size check below and is not kept in the library
  // object.
  FrameSizeFn frame_size = nullptr;
  auto bound = lib->library_.bind({{"rnnoise_create", lib->create_},
                                   {"rnnoise_destroy", lib->destroy_},
                                   {"rnnoise_get_frame_size", frame_size},
                                   {"rnnoise_process_frame", lib->process_}});
  if (!bound) return err(RnnoiseError{RnnoiseError::Library{std::move(bound).error()}});

  // A library with any other frame size is refused here, before any state exists.
  const int size = frame_size();
  if (size != static_cast<int>(RnnoiseState::kFrameSize)) return err(RnnoiseError{RnnoiseError::FrameSize{path, size}});

  // Loading a model from memory arrived with the 2024 release, together with
  // its larger built-in network; the classic release has only the file loader.
  if (lib->library_.find("rnnoise_model_from_buffer") != nullptr) {
    lib->model_ = "built-in model of RNNoise 0.2 or later (2024 network)";
  } else {
    lib->model_ = "built-in model of RNNoise 0.1 (classic 42-input network)";
  }
  return lib;
}

Result<RnnoiseState, RnnoiseError> RnnoiseLibrary::create_state() const {
  // Passing a null model makes RNNoise use its built-in network.
  void* state = create_(nullptr);
  if (state == nullptr) return err(RnnoiseError{RnnoiseError::CreateFailed{path()}});
  return RnnoiseState(this, state);
}

Result<const RnnoiseLibrary*, RnnoiseError> shared_rnnoise_library(const RuntimePath& where) {
  static std::mutex mutex;
  // Never released: states may live until exit.
  static auto& loaded = *new std::map<std::string, const RnnoiseLibrary*, std::less<>>;
  const std::string& path = where.resolved();
  std::lock_guard lock(mutex);
  // Lookups use the resolved path, so paths that resolve alike share one library. Failures are
  // logged but not cached, so a later call tries again.
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  auto lib = RnnoiseLibrary::open(path);
  if (!lib) {
    VORN_DEBUG(kLog, "loading rnnoise failed; {}", lib.error().message());
    return err(std::move(lib).error());
  }
  // Released from its unique_ptr into the map, which is never freed.
  const RnnoiseLibrary* library = std::move(lib).value().release();
  loaded.emplace(path, library);
  VORN_DEBUG(kLog, "loaded rnnoise from '{}' with the {}", library->path(), library->model());
  return library;
}

}  // namespace vorn::media
