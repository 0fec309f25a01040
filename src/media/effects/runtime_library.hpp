// Opening an effect runtime's shared library with dlopen and binding its C
// functions, every one checked. The runtimes ship without headers, so each
// loader declares the functions it uses and this helper makes sure they exist.
#pragma once

#include <initializer_list>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace vorn::media {

struct RuntimeLibraryError {
  struct OpenFailed {
    std::string reason;  // the dynamic loader's (or the file system's) text
    bool operator==(const OpenFailed&) const = default;
  };
  struct MissingSymbols {
    std::vector<std::string> names;  // in binding order, at least one
    bool operator==(const MissingSymbols&) const = default;
  };

  std::string path;
  std::variant<OpenFailed, MissingSymbols> error;

  // "cannot load <path>: <reason>" or "<path> lacks <name>, <name>".
  std::string message() const;
  bool operator==(const RuntimeLibraryError&) const = default;
};

// A function pointer to bind and the symbol it binds to.
class SymbolSlot {
 public:
  template <class Fn>
    requires std::is_function_v<Fn>
  SymbolSlot(const char* name, Fn*& target)  // NOLINT(google-explicit-constructor)
      : name_(name), target_(&target), assign_([](void* slot, void* address) {
          *static_cast<Fn**>(slot) = reinterpret_cast<Fn*>(address);
        }) {}

  const char* name() const { return name_; }
  void assign(void* address) const { assign_(target_, address); }

 private:
  const char* name_;
  void* target_;
  void (*assign_)(void*, void*);
};

// An open library; closed when destroyed unless kept.
class RuntimeLibrary {
 public:
  // dlopen(path, RTLD_NOW | RTLD_LOCAL); `path` may be a file or a name the
  // dynamic loader searches for.
  static Result<RuntimeLibrary, RuntimeLibraryError> open(const std::string& path);

  RuntimeLibrary(RuntimeLibrary&& other) noexcept
      : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)), kept_(other.kept_) {}
  RuntimeLibrary& operator=(RuntimeLibrary&& other) noexcept;
  RuntimeLibrary(const RuntimeLibrary&) = delete;
  RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;
  ~RuntimeLibrary();

  // Binds every slot; fails naming every missing symbol, assigning nothing.
  Status<RuntimeLibraryError> bind(std::initializer_list<SymbolSlot> slots) const;
  // The address of an optional symbol, or null.
  void* find(const char* name) const;
  // Never closes the library (its code may run until the process exits).
  void keep() { kept_ = true; }

  const std::string& path() const { return path_; }

 private:
  RuntimeLibrary(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  void* handle_ = nullptr;
  bool kept_ = false;
};

}  // namespace vorn::media
