// Wakes one coroutine on an Asio executor when any of its sources has
// something: notify() from any thread, wait() on the executor's thread. A
// notify that comes while nobody waits is kept, so the next wait returns at
// once; a wait may also return without news, and the waiter looks again.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace vorn::client {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(asio::any_io_executor ex) : ex_(ex), timer_(ex, asio::steady_timer::time_point::max()) {}

  void notify() {
    // One wake in flight is enough: the waiter clears the flag before it looks.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    asio::dispatch(ex_, [w = weak_from_this()] {
      if (auto self = w.lock()) self->timer_.cancel();
    });
  }

  // A callback for the sources; it holds the wakeup weakly.
  std::function<void()> notifier() {
    return [w = weak_from_this()] {
      if (auto self = w.lock()) self->notify();
    };
  }

  asio::awaitable<void> wait() { co_await wait_until(asio::steady_timer::time_point::max()); }

  // As wait(), returning at `deadline` at the latest.
  asio::awaitable<void> wait_until(asio::steady_timer::time_point deadline) {
    if (!pending_.exchange(false, std::memory_order_acq_rel)) {
      timer_.expires_at(deadline);
      // A notify between the check and the new expiry cancelled the old one only.
      if (pending_.exchange(false, std::memory_order_acq_rel)) co_return;
      asio::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pending_.store(false, std::memory_order_release);
    }
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::atomic<bool> pending_{false};
};

}  // namespace vorn::client
