/*
 * Wraps a dlopen handle with move-only ownership. open resolves every symbol at load, bind looks
 * up all requested symbols before writing any slot, and the destructor and move assignment close
 * the handle unless keep was called.
 */
#include "media/effects/runtime_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vorn::media {

std::string RuntimeLibraryError::message() const {
  if (const auto* open = std::get_if<OpenFailed>(&error)) return fmt::format("cannot load {}: {}", path, open->reason);
  return fmt::format("{} lacks {}", path, fmt::join(std::get<MissingSymbols>(error).names, ", "));
}

Result<RuntimeLibrary, RuntimeLibraryError> RuntimeLibrary::open(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // dlerror can return null when no error text is pending, so a fixed reason is used instead.
    return err(RuntimeLibraryError{path, RuntimeLibraryError::OpenFailed{why != nullptr ? why : "unknown error"}});
  }
  return RuntimeLibrary(path, handle);
}

RuntimeLibrary& RuntimeLibrary::operator=(RuntimeLibrary&& other) noexcept {
  if (this != &other) {
    // Closes the handle this object already held before taking over the other's, so assigning over
    // an open library does not leak it.
    if (handle_ != nullptr && !kept_) ::dlclose(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
    kept_ = other.kept_;
  }
  return *this;
}

RuntimeLibrary::~RuntimeLibrary() {
  if (handle_ != nullptr && !kept_) ::dlclose(handle_);
}

void* RuntimeLibrary::find(const char* name) const { return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr; }

Status<RuntimeLibraryError> RuntimeLibrary::bind(std::initializer_list<SymbolSlot> slots) const {
  std::vector<void*> addresses;
  addresses.reserve(slots.size());
  RuntimeLibraryError::MissingSymbols missing;
  for (const SymbolSlot& slot : slots) {
    addresses.push_back(find(slot.name()));
    if (addresses.back() == nullptr) missing.names.emplace_back(slot.name());
  }
  // Returns before any assignment, so on failure every slot keeps its previous value.
  if (!missing.names.empty()) return err(RuntimeLibraryError{path_, std::move(missing)});
  auto address = addresses.begin();
  for (const SymbolSlot& slot : slots) slot.assign(*address++);
  return {};
}

}  // namespace vorn::media
