// An unbounded queue that any thread may push to and one coroutine on an Asio
// executor receives from. Receiving is an ordinary asynchronous operation with
// per-operation cancellation, so it can take part in a parallel group: an item
// is either handed to a completed receive or stays queued.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn::client {

template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  // Completion: (error_code, item). operation_aborted when cancelled; no error
  // and nullopt once the queue is closed for senders and empty.
  using Signature = void(std::error_code, std::optional<T>);

  // False, and `item` dropped, once the receiving side is closed.
  bool push(T item) {
    std::function<void(std::error_code, std::optional<T>)> wake;
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return false;
      if (waiter_) {
        wake = std::exchange(waiter_, nullptr);
      } else {
        items_.push_back(std::move(item));
        notify = notify_;
      }
    }
    if (wake) wake({}, std::move(item));
    if (notify) notify();
    return true;
  }

  // No more items will come; a waiting receive completes with nullopt.
  void close_senders() {
    std::function<void(std::error_code, std::optional<T>)> wake;
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      senders_closed_ = true;
      notify = notify_;
      if (items_.empty() && waiter_) wake = std::exchange(waiter_, nullptr);
    }
    if (wake) wake({}, std::nullopt);
    if (notify) notify();
  }

  // For a receiver that polls with try_pop: `notify` runs (on the pushing
  // thread) after an item is queued or the senders close. Empty to stop.
  void set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
  }

  // Closed for senders and nothing left to take.
  bool drained() const {
    std::lock_guard lock(mutex_);
    return senders_closed_ && items_.empty();
  }

  // The receiver is gone: queued and later items are dropped.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      dropped.swap(items_);
    }
  }

  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // The receive completes on `ex` unless the handler names its own executor
  // (a parallel group's handlers name none; without `ex` they would complete
  // on the system executor's threads).
  template <class Executor, class Token>
  auto async_receive(const Executor& ex, Token&& token) {
    return asio::async_initiate<Token, Signature>(
        [self = this->shared_from_this(), ex](auto handler) mutable { self->initiate(ex, std::move(handler)); },
        token);
  }

 private:
  template <class Executor, class Handler>
  void initiate(const Executor& fallback, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, fallback);
    // The handler moves into a shared box: the waiter and the cancellation
    // handler both refer to it, and whichever runs first completes it once.
    auto box = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto complete = [box, ex](std::error_code ec, std::optional<T> item) {
      asio::post(ex, [box, ec, item = std::move(item)]() mutable {
        if (!*box) return;
        Handler h = std::move(**box);
        box->reset();
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec, std::move(item));
      });
    };
    {
      std::unique_lock lock(mutex_);
      if (!items_.empty()) {
        T item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        complete({}, std::move(item));
        return;
      }
      if (senders_closed_) {
        lock.unlock();
        complete({}, std::nullopt);
        return;
      }
      waiter_ = complete;
    }
    if (slot.is_connected()) {
      std::weak_ptr<AsyncQueue> weak = this->shared_from_this();
      slot.assign([weak, complete](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->mutex_);
          // Only a receive that still waits can be cancelled; one that was
          // handed an item completes with it.
          if (!self->waiter_) return;
          self->waiter_ = nullptr;
        }
        complete(asio::error::operation_aborted, std::nullopt);
      });
    }
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::function<void(std::error_code, std::optional<T>)> waiter_;
  std::function<void()> notify_;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace vorn::client
