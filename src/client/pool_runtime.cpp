/*
 * Runs a pool's tasks on one io_context, tracks each until it finishes, and keeps the registry of
 * the pool's connections. spawn records a task's handle under the mutex and posts its start to the
 * io_context. start binds the handle's cancellation signal, and the completion handler removes the
 * handle again. After close, spawn and post refuse work, and cancel_all cancels every recorded
 * handle. run serves the io_context until it is stopped, then keeps running it for up to the grace
 * period so cancelled tasks can end.
 */
#include "client/pool_runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "client/uni_streams.hpp"
#include "common/log.hpp"

namespace vorn::client {

// A task that has not started yet is only marked, and start then finishes it without running it.
// The signal is emitted only on the runtime's thread, because the slot is only ever touched there.
void RuntimeTask::cancel() {
  if (finished_) return;
  cancelled_ = true;
  if (started_ && ex_.running_in_this_thread()) signal_.emit(asio::cancellation_type::terminal);
}

bool Runtime::spawn(asio::awaitable<void> task, std::shared_ptr<RuntimeTask> handle) {
  if (!handle) handle = std::make_shared<RuntimeTask>(executor());
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.insert(handle);
  }
  // Started from a handler, so that the cancellation slot is only ever
  // touched on the runtime's thread.
  asio::post(io_, [this, handle = std::move(handle), task = std::move(task)]() mutable {
    start(std::move(handle), std::move(task));
  });
  return true;
}

void Runtime::start(std::shared_ptr<RuntimeTask> handle, asio::awaitable<void> task) {
  // Cancelled while still queued: the handle is removed from tasks_ and the awaitable is dropped
  // unstarted.
  if (handle->cancelled_) {
    finished(handle);
    return;
  }
  handle->started_ = true;
  auto slot = handle->signal_.slot();
  asio::co_spawn(io_, std::move(task),
                 asio::bind_cancellation_slot(slot, [this, handle = std::move(handle)](std::exception_ptr e) {
                   finished(handle);
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::system_error& x) {
                     // Cancelled asio operations throw operation_aborted, which is an expected end
                     // for a task here and is not logged.
                     if (x.code() != asio::error::operation_aborted)
                       VORN_WARN(kLogTarget, "connection pool task failed: {}", x.what());
                   } catch (const std::exception& x) {
                     VORN_WARN(kLogTarget, "connection pool task failed: {}", x.what());
                   } catch (...) {
                     VORN_WARN(kLogTarget, "connection pool task failed");
                   }
                 }));
}

void Runtime::finished(const std::shared_ptr<RuntimeTask>& handle) {
  handle->finished_ = true;
  std::lock_guard lock(mutex_);
  tasks_.erase(handle);
}

bool Runtime::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  asio::post(io_, std::move(fn));
  return true;
}

bool Runtime::close() {
  std::lock_guard lock(mutex_);
  // True only for the call that actually closed the runtime; every later call returns false.
  return !std::exchange(closed_, true);
}

bool Runtime::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Runtime::cancel_all() {
  std::vector<std::shared_ptr<RuntimeTask>> tasks;
  {
    std::lock_guard lock(mutex_);
    // Cancelled from a copy outside the lock, so the loop neither iterates tasks_ itself nor holds
    // the mutex that finished() takes.
    tasks.assign(tasks_.begin(), tasks_.end());
  }
  for (const auto& t : tasks) t->cancel();
}

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

namespace {
// Runs `step` on the io_context; a handler's exception is logged, not let out of the thread.
template <class F>
std::size_t guarded(F step) {
  try {
    return step();
  } catch (const std::exception& e) {
    VORN_ERROR(kLogTarget, "connection pool handler failed: {}", e.what());
  } catch (...) {
    VORN_ERROR(kLogTarget, "connection pool handler failed");
  }
  // A failed step counts as one handler run, so each caller keeps looping. run()'s loop checks
  // stopped() again, the grace loop does not take it for an empty queue, and the drain loop keeps
  // polling.
  return 1;
}
}  // namespace

void Runtime::run(std::chrono::steady_clock::duration grace) {
  {
    // The guard keeps run() from returning while no work is queued, so only stop() ends this first
    // phase.
    auto work = asio::make_work_guard(io_);
    // Returns only when stopped; a throwing handler is resumed after.
    while (!io_.stopped()) guarded([&] { return io_.run(); });
  }
  // Stopped: the tasks were cancelled and finish now (an HTTPS request in
  // flight, for one, answers its cancellation at once). A request whose
  // worker has not ended by the time the io_context goes away reports to
  // nobody: its waiting handler goes with the io_context.
  io_.restart();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (live_tasks() > 0 && std::chrono::steady_clock::now() < deadline) {
    // A result of 0 together with stopped() means no work is left, so further waiting cannot let
    // any remaining task end.
    if (guarded([&] { return io_.run_one_until(deadline); }) == 0 && io_.stopped()) break;
  }
  // Runs handlers that are already ready until none is left or the deadline passes, without
  // waiting for new ones.
  while (std::chrono::steady_clock::now() < deadline && guarded([&] { return io_.poll_one(); }) > 0) {
  }
  if (const std::size_t left = live_tasks(); left > 0)
    VORN_WARN(kLogTarget, "{} connection pool task(s) did not finish within the shutdown grace", left);
}

bool ConnectionRegistry::add_pending(std::uint32_t id, std::shared_ptr<RuntimeTask> task) {
  std::lock_guard lock(mutex_);
  // A taken map means the pool is shut down, so nothing is added after that.
  if (!map_) return false;
  map_->insert_or_assign(id, Pending{std::move(task)});
  return true;
}

bool ConnectionRegistry::establish(std::uint32_t id, std::weak_ptr<quic::QuicConnection> connection) {
  std::lock_guard lock(mutex_);
  if (!map_) return false;
  // insert_or_assign replaces the id's Pending entry with Established; an id that was removed
  // earlier is added anew.
  map_->insert_or_assign(id, Established{std::move(connection)});
  return true;
}

void ConnectionRegistry::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  if (map_) map_->erase(id);
}

// Hands out the map exactly once; later calls get nullopt, which begin_shutdown treats as already
// shut down.
std::optional<ConnectionRegistry::Map> ConnectionRegistry::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(map_, std::nullopt);
}

bool ConnectionRegistry::taken() const {
  std::lock_guard lock(mutex_);
  return !map_;
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return map_ ? map_->size() : 0;
}

}  // namespace vorn::client
