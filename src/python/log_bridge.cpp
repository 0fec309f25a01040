// Forwards library log records to logging.getLogger("vorn_voice").
//
// Any thread may log: the sink only appends to a bounded queue under a short
// mutex. One bridge thread drains the queue and takes the GIL to call the
// Python logger, so no library thread ever waits for the GIL. The bridge also
// refreshes the level threshold from the logger's effective level, which keeps
// the check at the log site a single atomic load.
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "python/registry.hpp"

namespace vorn::python {
namespace {

using vorn::log::Level;

constexpr std::size_t kMaxQueued = 10000;
constexpr auto kRefreshPeriod = std::chrono::seconds(1);

int python_level(Level level) {
  switch (level) {
    case Level::Trace: return 5;
    case Level::Debug: return 10;
    case Level::Warn: return 30;
    case Level::Error: return 40;
    case Level::Off: return 50;
  }
  return 50;
}

Level library_threshold(int py_level) {
  if (py_level <= 5) return Level::Trace;
  if (py_level <= 10) return Level::Debug;
  if (py_level <= 30) return Level::Warn;
  if (py_level <= 40) return Level::Error;
  return Level::Off;
}

struct Record {
  Level level;
  std::string target;
  std::string message;
};

class Bridge final : public vorn::log::Sink, public std::enable_shared_from_this<Bridge> {
 public:
  void write(Level level, std::string_view target, std::string_view message) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (queue_.size() >= kMaxQueued) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(Record{level, std::string(target), std::string(message)});
    }
    cv_.notify_one();
  }

  // Called with the GIL held.
  void start() {
    logger_ = py::module_::import("logging").attr("getLogger")("vorn_voice");
    refresh_threshold();
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  // Called with the GIL held (atexit): flush what is queued, then stop.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) {
      py::gil_scoped_release release;
      thread_.join();
    }
    vorn::log::set_sink(nullptr, Level::Off);
    logger_ = py::object();
  }

 private:
  void refresh_threshold() {
    int level = logger_.attr("getEffectiveLevel")().cast<int>();
    vorn::log::set_threshold(library_threshold(level));
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait_for(lock, kRefreshPeriod, [&] { return stopping_ || !queue_.empty(); });
      std::deque<Record> batch;
      batch.swap(queue_);
      std::size_t dropped = dropped_;
      dropped_ = 0;
      bool stopping = stopping_;
      lock.unlock();
      deliver(batch, dropped);
      if (stopping) return;
      lock.lock();
    }
  }

  void deliver(std::deque<Record>& batch, std::size_t dropped) {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    try {
      if (dropped > 0)
        logger_.attr("log")(30, "%d log records dropped (queue full)", dropped);
      for (auto& r : batch) {
        py::dict extra;
        extra["target"] = r.target;
        logger_.attr("log")(python_level(r.level), "%s", r.message, py::arg("extra") = extra);
      }
      refresh_threshold();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("vorn_voice log bridge");
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Record> queue_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  py::object logger_;
};

}  // namespace

void install_log_bridge() {
  static std::shared_ptr<Bridge> bridge;
  if (bridge) return;
  bridge = std::make_shared<Bridge>();
  vorn::log::set_sink(bridge, Level::Off);
  bridge->start();
  py::module_::import("atexit").attr("register")(py::cpp_function([] { bridge->stop(); }));
}

}  // namespace vorn::python
