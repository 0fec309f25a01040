// The process-wide helper thread that prepares fresh DeepFilterNet runners
// and frees spent ones, away from the threads that process audio (loading the
// networks takes about a second, freeing a state a while).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.hpp"
#include "media/effects/dfn_library.hpp"
#include "media/effects/dfn_loader.hpp"

namespace vorn::media {

// Releases a runner on the helper thread.
struct DfnRunnerDisposer {
  void operator()(DfnRunner* runner) const noexcept;
};
using DfnRunnerPtr = std::unique_ptr<DfnRunner, DfnRunnerDisposer>;

// A runner being created on the helper thread, so that whoever needs a fresh
// runner does not wait for the networks to load.
class DfnRunnerRequest {
 public:
  using Make = std::function<Result<DfnRunner, DfnError>()>;

  // Runs `make` on the helper thread (inline once the helper has shut down at exit).
  static std::shared_ptr<DfnRunnerRequest> start(Make make);

  bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }
  // Waits until ready or the timeout passes; returns ready().
  bool wait(std::chrono::milliseconds timeout) const;
  // The result once ready (only once: later calls find a NoRunner error).
  Result<DfnRunnerPtr, DfnError> take();

 private:
  void fulfil(Result<DfnRunner, DfnError> result);

  std::atomic<bool> ready_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<Result<DfnRunnerPtr, DfnError>> result_;
};

}  // namespace vorn::media
