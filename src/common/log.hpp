// The library's one logging facility: levels, a pluggable sink, cheap level checks.
#pragma once

#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::log {

enum class Level : int { Trace = 0, Debug = 1, Warn = 2, Error = 3, Off = 4 };

std::string_view level_name(Level level);

// Receives every record at or above the current threshold. Called on whatever
// thread logs: implementations must not block (no GIL, no network).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide sink (nullptr removes it) and the lowest level it wants.
void set_sink(std::shared_ptr<Sink> sink, Level threshold);
void set_threshold(Level threshold);
Level threshold();

namespace detail {
extern std::atomic<int> g_threshold;
void emit(Level level, std::string_view target, std::string message);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::g_threshold.load(std::memory_order_relaxed);
}

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  detail::emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vorn::log

#define VORN_LOG_AT(level, target, ...)                                   \
  do {                                                                    \
    if (::vorn::log::enabled(level))                                      \
      ::vorn::log::write(level, target, __VA_ARGS__);                     \
  } while (0)
#define VORN_TRACE(target, ...) VORN_LOG_AT(::vorn::log::Level::Trace, target, __VA_ARGS__)
#define VORN_DEBUG(target, ...) VORN_LOG_AT(::vorn::log::Level::Debug, target, __VA_ARGS__)
#define VORN_WARN(target, ...) VORN_LOG_AT(::vorn::log::Level::Warn, target, __VA_ARGS__)
#define VORN_ERROR(target, ...) VORN_LOG_AT(::vorn::log::Level::Error, target, __VA_ARGS__)
