/*
 * Holds a room's join result under a mutex and resolves asyncio futures from it. wait() makes a
 * waiter and settles it at once; a waiter that is still pending is parked in waiters_. set() and
 * close() take every parked waiter and post each through the bridge to its own loop, where
 * WatchDelivery settles it again. A cancelled future removes its waiter by id.
 */
#include "python/join_watch.hpp"

#include <optional>
#include <utility>

#include "python/error.hpp"

namespace vorn::python {
namespace {

// Looks at the result again on the waiter's loop.
class WatchDelivery final : public Delivery {
 public:
  explicit WatchDelivery(std::shared_ptr<JoinWatch> watch) : watch_(std::move(watch)) {}
  void deliver(Waiter& waiter) override { watch_->settle(waiter); }

 private:
  std::shared_ptr<JoinWatch> watch_;
};

// With the GIL: the value or the exception a settled result resolves to;
// nullopt while pending and open.
struct Outcome {
  py::object value;
  py::object exception;
};

// A joined or failed result wins over closed, so a result set before the sender went away is still
// delivered.
std::optional<Outcome> outcome(const JoinResult& result, bool closed) {
  if (const auto* joined = std::get_if<JoinJoined>(&result))
    return Outcome{py::make_tuple(joined->own_peer_id, joined->room_id, joined->customer), py::object()};
  if (const auto* failed = std::get_if<JoinFailed>(&result))
    return Outcome{py::object(), vorn_error(VornError{VornError::Kind::JoinFailed, failed->message}.message())};
  if (closed) return Outcome{py::object(), vorn_error(VornError{VornError::Kind::RoomClosed, {}}.message())};
  return std::nullopt;
}

}  // namespace

void JoinWatch::set(JoinResult result) {
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  wake_all();
}

void JoinWatch::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  wake_all();
}

JoinResult JoinWatch::get() const {
  std::lock_guard lock(mutex_);
  return result_;
}

void JoinWatch::wake_all() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  // Posted outside the lock. Each delivery holds a shared_ptr, which keeps the watch alive until
  // it is settled on the waiter's loop.
  for (Waiter& waiter : waiters) bridge_post(std::move(waiter), std::make_unique<WatchDelivery>(shared_from_this()));
}

py::object JoinWatch::wait() {
  py::object loop = running_loop();
  Waiter waiter = make_waiter(loop);
  py::object future = py::reinterpret_borrow<py::object>(waiter.future.get());
  // A weak reference, so a pending cancel callback does not keep the watch alive.
  on_cancelled(waiter, [weak = weak_from_this()](std::uint64_t id) {
    if (auto watch = weak.lock()) watch->forget(id);
  });
  settle(waiter);
  return future;
}

void JoinWatch::settle(Waiter& waiter) {
  JoinResult result;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    // Checked and parked under the same lock that set() takes, so a result stored between wait()
    // and this check still wakes the waiter.
    if (std::holds_alternative<JoinPending>(result_) && !closed_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    result = result_;
    closed = closed_;
  }
  std::optional<Outcome> settled = outcome(result, closed);
  py::handle future = waiter.future.get();
  // settled cannot be nullopt here, because the pending-and-open case returned above.
  if (settled->exception)
    set_future_exception(future, settled->exception);
  else
    set_future_result(future, settled->value);
}

void JoinWatch::forget(std::uint64_t id) {
  // Declared before the lock, so the removed waiter is destroyed after the mutex is released.
  std::optional<Waiter> removed;
  std::lock_guard lock(mutex_);
  removed = take_waiter(waiters_, id);
}

std::string join_result_text(const JoinResult& result) {
  if (std::holds_alternative<JoinJoined>(result)) return "joined";
  if (const auto* failed = std::get_if<JoinFailed>(&result)) return "failed: " + failed->message;
  return "pending";
}

}  // namespace vorn::python
