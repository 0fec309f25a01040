/*
 * Loads the DeepFilterNet runtime library once per path into a process-wide table, and wraps one
 * runtime state in a move-only owner. load keeps every bound library for the life of the process,
 * so the DfnLibrary pointer a runner holds stays valid until exit. Through that pointer the runner
 * processes, retunes and finally frees its state.
 */
#include "media/effects/dfn_library.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.hpp"

namespace vorn::media {

namespace {
constexpr std::string_view kLogTarget = "vorn::media::dfn";
}  // namespace

// NaN maps to 100, anything under 0.01 maps to 0.01, and the rest passes unchanged: -3 gives 0.01,
// 0.005 gives 0.01, and 12 gives 12.
float dfn_effective_attenuation_limit(float db) {
  if (std::isnan(db)) return 100.0f;
  return db < 0.01f ? 0.01f : db;
}

Result<const DfnLibrary*, RuntimeLibraryError> DfnLibrary::load(const std::string& path) {
  // Kept past static destruction: runners freed late at exit still call into it.
  static std::mutex mutex;
  // Allocated with new and never deleted, so the map and every DfnLibrary in it outlive exit. Only
  // successful loads are stored, so a path that failed is tried again on the next call.
  static auto& loaded = *new std::map<std::string, std::unique_ptr<DfnLibrary>, std::less<>>;
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second.get();

  auto refused = [&](std::string reason) {
    return err(RuntimeLibraryError{path, RuntimeLibraryError::OpenFailed{std::move(reason)}});
  };
  struct stat st {};
  // stat runs before dlopen, so a missing path gets the errno text and a directory gets a fixed
  // reason instead of the loader's message.
  if (::stat(path.c_str(), &st) != 0) return refused(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  auto library = VORN_TRY(RuntimeLibrary::open(path));
  auto lib = std::make_unique<DfnLibrary>();
  lib->path = path;
  VORN_TRY(library.bind({{"df_create", lib->create},
                         {"df_get_frame_length", lib->frame_length},
                         {"df_process_frame", lib->process_frame},
                         {"df_set_atten_lim", lib->set_atten_lim},
                         {"df_set_post_filter_beta", lib->set_post_filter_beta},
                         {"df_free", lib->free}}));
  // Never closed: the library keeps thread-local state that must outlive every runner.
  library.keep();
  VORN_DEBUG(kLogTarget, "loaded DeepFilterNet runtime {}", path);
  // This emplace cannot collide, because the lookup above and this insertion happen under the same
  // lock.
  return loaded.emplace(path, std::move(lib)).first->second.get();
}

DfnRunner& DfnRunner::operator=(DfnRunner&& other) noexcept {
  if (this != &other) {
    // The state held before the move is freed first. The source keeps its library pointer but a
    // null state, so its destructor frees nothing.
    if (state_ != nullptr) library_->free(state_);
    library_ = other.library_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

DfnRunner::~DfnRunner() {
  if (state_ != nullptr) library_->free(state_);
}

void DfnRunner::set_attenuation_limit(float db) { library_->set_atten_lim(state_, dfn_effective_attenuation_limit(db)); }

}  // namespace vorn::media
