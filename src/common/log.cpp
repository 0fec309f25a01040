/*
 * Holds the process-wide sink and threshold. set_sink and set_threshold change them under a mutex,
 * enabled reads the threshold without locking, and emit copies the sink pointer under the lock
 * before writing outside it.
 */
#include "common/log.hpp"

#include <mutex>

namespace vorn::log {

namespace detail {
std::atomic<int> g_threshold{static_cast<int>(Level::Off)};
}

namespace {
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Off: return "off";
  }
  return "off";
}

void set_sink(std::shared_ptr<Sink> sink, Level threshold) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
  // Without a sink the threshold is Off, so enabled rejects Trace through Error.
  detail::g_threshold.store(static_cast<int>(g_sink ? threshold : Level::Off),
                            std::memory_order_relaxed);
}

void set_threshold(Level threshold) {
  std::lock_guard lock(g_mutex);
  if (g_sink) detail::g_threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

Level threshold() { return static_cast<Level>(detail::g_threshold.load(std::memory_order_relaxed)); }

void detail::emit(Level level, std::string_view target, std::string message) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  // The held copy keeps the sink alive even if set_sink replaces it meanwhile.
  if (sink) sink->write(level, target, message);
}

}  // namespace vorn::log
