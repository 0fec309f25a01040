/*
 * Loads RNNoise with dlopen into an RnnoiseLibrary holding its resolved function pointers, and
 * wraps each denoiser handle in a move-only RnnoiseState that calls back through that library.
 * open() resolves all four symbols and checks the frame size before returning. On any failure it
 * returns an RnnoiseError, and the half-built library's destructor closes the handle.
 * shared_rnnoise_library() loads one instance under a mutex, taking its path from the environment
 * variable or from the configured path.
 */
#include "media/rnnoise_loader.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vorn::media {

namespace {

constexpr std::string_view kLog = "vorn::media::rnnoise";

// frame_size is set only for the FrameSize kind, and path stays empty only for NoPath.
RnnoiseError make_error(RnnoiseError::Kind kind, std::string path, std::string detail = {}, int frame_size = 0) {
  RnnoiseError e;
  e.kind = kind;
  e.path = std::move(path);
  e.detail = std::move(detail);
  e.frame_size = frame_size;
  return e;
}

// dlerror reports the most recent loader failure and clears it, so it must be called straight
// after the failing dlopen.
std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

std::string RnnoiseError::message() const {
  switch (kind) {
    case Kind::NoPath:
      return fmt::format("rnnoise library not found: install the pyrnnoise package or set {}", kRnnoiseLibraryEnv);
    case Kind::OpenFailed: return fmt::format("cannot load rnnoise library '{}': {}", path, detail);
    case Kind::MissingSymbol: return fmt::format("rnnoise library '{}' lacks the function {}", path, detail);
    case Kind::FrameSize:
      return fmt::format("rnnoise library '{}' uses frames of {} samples, expected {}", path, frame_size,
                         RnnoiseState::kFrameSize);
    case Kind::CreateFailed: return fmt::format("rnnoise library '{}' failed to create a state", path);
  }
  return "rnnoise error";
}

RnnoiseState::RnnoiseState(const RnnoiseLibrary* library, void* state)
    : library_(library), state_(state), scratch_(std::make_unique<float[]>(kFrameSize)) {}

RnnoiseState::RnnoiseState(RnnoiseState&& other) noexcept
    : library_(other.library_), state_(std::exchange(other.state_, nullptr)), scratch_(std::move(other.scratch_)) {}

// Destroys this object's own state before taking the other's, and nulls the source so its
// destructor does nothing.
RnnoiseState& RnnoiseState::operator=(RnnoiseState&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) library_->destroy_(state_);
    library_ = other.library_;
    state_ = std::exchange(other.state_, nullptr);
    scratch_ = std::move(other.scratch_);
  }
  return *this;
}

// A moved-from state holds null and is skipped.
RnnoiseState::~RnnoiseState() {
  if (state_ != nullptr) library_->destroy_(state_);
}

// The denoised samples are written to scratch_ and ignored; only the returned probability is used.
float RnnoiseState::process_frame(std::span<const float, kFrameSize> frame) {
  return library_->process_(state_, scratch_.get(), frame.data());
}

Result<std::unique_ptr<RnnoiseLibrary>, RnnoiseError> RnnoiseLibrary::open(const std::string& path) {
  // dlopen("") would hand back the running program.
  if (path.empty()) return err(make_error(RnnoiseError::Kind::NoPath, {}));
  std::unique_ptr<RnnoiseLibrary> lib(new RnnoiseLibrary());
  lib->path_ = path;
  lib->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Returning here drops lib, whose destructor sees a null handle and does nothing.
  if (lib->handle_ == nullptr) return err(make_error(RnnoiseError::Kind::OpenFailed, path, loader_error()));

  // Every symbol is looked up first and checked afterwards in a fixed order, so the error names
  // the first missing one.
  auto symbol = [&](const char* name) { return dlsym(lib->handle_, name); };
  void* create = symbol("rnnoise_create");
  void* destroy = symbol("rnnoise_destroy");
  void* frame_size = symbol("rnnoise_get_frame_size");
  void* process = symbol("rnnoise_process_frame");
  for (auto [name, address] : {std::pair{"rnnoise_create", create}, std::pair{"rnnoise_destroy", destroy},
                               std::pair{"rnnoise_get_frame_size", frame_size},
                               std::pair{"rnnoise_process_frame", process}}) {
    if (address == nullptr) return err(make_error(RnnoiseError::Kind::MissingSymbol, path, name));
  }
  lib->create_ = reinterpret_cast<CreateFn>(create);
  lib->destroy_ = reinterpret_cast<DestroyFn>(destroy);
  lib->process_ = reinterpret_cast<ProcessFn>(process);

  // If the library reports 512, the result is a FrameSize error carrying 512, and dropping lib
  // then closes the handle.
  const int size = reinterpret_cast<FrameSizeFn>(frame_size)();
  if (size != static_cast<int>(RnnoiseState::kFrameSize))
    return err(make_error(RnnoiseError::Kind::FrameSize, path, {}, size));

  // Loading a model from memory arrived with the 2024 release, together with
  // its larger built-in network; the classic release has only the file loader.
  if (symbol("rnnoise_model_from_buffer") != nullptr) {
    lib->model_ = "built-in model of RNNoise 0.2 or later (2024 network)";
  } else {
    lib->model_ = "built-in model of RNNoise 0.1 (classic 42-input network)";
  }
  return lib;
}

RnnoiseLibrary::~RnnoiseLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<RnnoiseState, RnnoiseError> RnnoiseLibrary::create_state() const {
  // A null model argument selects the library's built-in model.
  void* state = create_(nullptr);
  if (state == nullptr) return err(make_error(RnnoiseError::Kind::CreateFailed, path_));
  return RnnoiseState(this, state);
}

namespace {

std::mutex g_mutex;
std::string g_configured_path;
const RnnoiseLibrary* g_library = nullptr;  // never released: states may live until exit

}  // namespace

void set_rnnoise_library_path(std::string path) {
  std::lock_guard lock(g_mutex);
  g_configured_path = std::move(path);
}

Result<const RnnoiseLibrary*, RnnoiseError> shared_rnnoise_library() {
  std::lock_guard lock(g_mutex);
  // The mutex stays held through open(), so concurrent first calls load only once.
  if (g_library != nullptr) return g_library;
  std::string path = g_configured_path;
  // An empty environment variable is ignored, and the configured path is used instead.
  if (const char* env = std::getenv(kRnnoiseLibraryEnv); env != nullptr && *env != '\0') path = env;
  auto lib = RnnoiseLibrary::open(path);
  if (!lib) {
    VORN_DEBUG(kLog, "loading rnnoise failed; {}", lib.error().message());
    return err(std::move(lib).error());
  }
  // Ownership is released on purpose: states keep a raw pointer to the library, so it must never
  // be deleted.
  g_library = std::move(lib).value().release();
  VORN_DEBUG(kLog, "loaded rnnoise from '{}' with the {}", g_library->path(), g_library->model());
  return g_library;
}

}  // namespace vorn::media
