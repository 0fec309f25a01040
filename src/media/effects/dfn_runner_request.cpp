/*
 * Runs runner creation and disposal on one background thread, started on first use and fed by a
 * locked queue. start posts a job that calls make and hands the result to fulfil. Callers poll
 * ready or block in wait, then take the runner once. A runner taken this way carries a disposer
 * that posts its deletion back to the same thread.
 */
#include "media/effects/dfn_runner_request.hpp"

#include <deque>
#include <thread>
#include <utility>

namespace vorn::media {

namespace {

// Set once the helper has shut down (at process exit); jobs then run inline.
std::atomic<bool> g_helper_gone{false};

// One process-wide thread that creates and frees runners away from the
// threads that process audio. Started on first use, joined at exit.
class Helper {
 public:
  static void post(std::function<void()> job) {
    if (g_helper_gone.load(std::memory_order_acquire)) {
      // After the helper has been destroyed at exit, jobs run on the caller's own thread.
      job();
      return;
    }
    instance().enqueue(std::move(job));
  }

  ~Helper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The flag is set after the join, so only jobs posted after the queue has drained bypass it.
    g_helper_gone.store(true, std::memory_order_release);
  }

 private:
  static Helper& instance() {
    static Helper helper;
    return helper;
  }

  void enqueue(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      // The thread starts with the first job and under the lock, so two first posts cannot both
      // start it.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // Pending jobs still run at shutdown: they free runners and fulfil requests.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Clearing the job here destroys its captures, such as a request or a runner, before the
      // lock is taken again.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

void DfnRunnerDisposer::operator()(DfnRunner* runner) const noexcept {
  if (runner == nullptr) return;
  Helper::post([runner] { delete runner; });
}

std::shared_ptr<DfnRunnerRequest> DfnRunnerRequest::start(Make make) {
  auto request = std::make_shared<DfnRunnerRequest>();
  Helper::post([request, make = std::move(make)] { request->fulfil(make()); });
  return request;
}

void DfnRunnerRequest::fulfil(Result<DfnRunner, DfnError> result) {
  {
    std::lock_guard lock(mutex_);
    if (result) {
      // The runner is wrapped in DfnRunnerPtr, so once its taker drops it, it is freed on the
      // helper thread as well.
      result_.emplace(DfnRunnerPtr(new DfnRunner(std::move(*result))));
    } else {
      result_.emplace(err(std::move(result).error()));
    }
    // The flag is stored under the mutex, so wait's relaxed load under the same mutex sees it; the
    // release pairs with ready()'s acquire.
    ready_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool DfnRunnerRequest::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return ready_.load(std::memory_order_relaxed); });
}

Result<DfnRunnerPtr, DfnError> DfnRunnerRequest::take() {
  std::lock_guard lock(mutex_);
  if (!ready_.load(std::memory_order_relaxed) || !result_) {
    return err(DfnError{DfnError::NoRunner{}});
  }
  auto out = std::move(*result_);
  // Reset after the move, so a second take finds no result and gets NoRunner.
  result_.reset();
  return out;
}

}  // namespace vorn::media
