#include "client/budget_wait.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

namespace vorn::client {
namespace {

// Cancels a timer of a coroutine's frame from any thread while the frame
// lives; the frame disarms it on its way out, under the same lock, so no wake
// reaches a timer or an executor that is gone.
class TimerWake : public std::enable_shared_from_this<TimerWake> {
 public:
  explicit TimerWake(asio::steady_timer& timer) : timer_(&timer), ex_(timer.get_executor()) {}

  void wake() {
    std::lock_guard lock(mutex_);
    if (timer_ == nullptr) return;
    asio::post(ex_, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      if (self->timer_ != nullptr) self->timer_->cancel();
    });
  }

  void disarm() {
    std::lock_guard lock(mutex_);
    timer_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::steady_timer* timer_;
  asio::any_io_executor ex_;
};

}  // namespace

asio::awaitable<bool> wait_within(ByteBudget& budget) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto wake = std::make_shared<TimerWake>(timer);
  struct Disarm {
    TimerWake& wake;
    ~Disarm() { wake.disarm(); }
  } disarm{*wake};
  bool waited = false;
  for (;;) {
    // A release between this check and the timer wait posts its wake-up to
    // this thread, where it runs only after the wait has started.
    auto wait = budget.wait([wake] { wake->wake(); });
    if (!wait) co_return waited;
    waited = true;
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return waited;
  }
}

}  // namespace vorn::client
