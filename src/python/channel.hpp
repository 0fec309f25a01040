// A multi-producer channel read from asyncio through the bridge.
//
// Any thread pushes without waiting for Python. Every stream object of a room
// shares the one receiving end: each item goes to exactly one awaiting
// __anext__, first come first served. An item handed to a waiter whose future
// turns out cancelled, or whose loop is closed, goes back to the front. Once the
// sending end is gone the queued items are still delivered, then every wait
// resolves to None.
//
// A program that never reads must not make the channel grow without end: past
// its limits the oldest item is dropped, with a warning at most every 10 s.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "python/bridge.hpp"

namespace vorn::python {

namespace py = pybind11;

struct ChannelLimits {
  std::size_t max_items = 0;  // 0: no limit
  std::size_t max_bytes = 0;  // by Traits::size; 0: no limit
  const char* what = "items";  // names the items in the warning
};

// Traits: static std::size_t size(const T&); static py::object to_python(T&&)
// (with the GIL; may throw py::error_already_set, which the waiter receives).
template <class T, class Traits>
class Channel : public std::enable_shared_from_this<Channel<T, Traits>> {
 public:
  static constexpr auto kWarnInterval = std::chrono::seconds(10);

  static std::shared_ptr<Channel> create(ChannelLimits limits) {
    return std::shared_ptr<Channel>(new Channel(limits));
  }

  // Any thread; dropped once the channel is closed.
  void push(T item) {
    Handoffs handoffs;
    std::optional<Warning> warning;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      bytes_ += Traits::size(item);
      items_.push_back(std::move(item));
      warning = enforce_limits();
      collect(handoffs);
    }
    if (warning) warn(*warning);
    post(std::move(handoffs));
  }

  // Any thread: no more items; waiters get None once the queue is drained.
  void close() {
    Handoffs handoffs;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      collect(handoffs);
    }
    post(std::move(handoffs));
  }

  // With the GIL, inside a running event loop: a future for the next item, or
  // for None once the channel is closed and drained.
  py::object next() {
    py::object loop = running_loop();
    std::optional<T> item;
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty() && !items_.empty()) {
        item = pop_front();
      } else if (waiters_.empty() && drained()) {
        ended = true;
      }
    }
    if (item) {
      try {
        return ready_future(loop, Traits::to_python(std::move(*item)));
      } catch (py::error_already_set& e) {
        return failed_future(loop, e.value());
      }
    }
    if (ended) return ready_future(loop, py::none());

    Waiter waiter = make_waiter(loop);
    py::object future = py::reinterpret_borrow<py::object>(waiter.future.get());
    on_cancelled(waiter, [weak = this->weak_from_this()](std::uint64_t id) {
      if (auto channel = weak.lock()) channel->forget(id);
    });
    Handoffs handoffs;
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(std::move(waiter));
      collect(handoffs);
    }
    post(std::move(handoffs));
    return future;
  }

 private:
  using Handoffs = std::vector<std::pair<Waiter, std::unique_ptr<Delivery>>>;

  struct Warning {
    std::uint64_t dropped;
  };

  class ItemDelivery final : public Delivery {
   public:
    ItemDelivery(std::shared_ptr<Channel> channel, T item) : channel_(std::move(channel)), item_(std::move(item)) {}
    ~ItemDelivery() override {
      if (item_) channel_->give_back(std::move(*item_));
    }
    void deliver(Waiter& waiter) override {
      T item = std::move(*item_);
      item_.reset();
      channel_->settled();
      py::handle future = waiter.future.get();
      try {
        py::object value = Traits::to_python(std::move(item));
        future.attr("set_result")(value);
      } catch (py::error_already_set& e) {
        future.attr("set_exception")(e.value());
      }
    }

   private:
    std::shared_ptr<Channel> channel_;
    std::optional<T> item_;
  };

  class EndDelivery final : public Delivery {
   public:
    void deliver(Waiter& waiter) override { waiter.future.get().attr("set_result")(py::none()); }
  };

  explicit Channel(ChannelLimits limits) : limits_(limits) {}

  bool drained() const { return closed_ && items_.empty() && in_flight_ == 0; }

  T pop_front() {
    T item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= Traits::size(item);
    return item;
  }

  // Under the lock: pair queued items with waiters, and end the waits of a
  // drained channel.
  void collect(Handoffs& handoffs) {
    while (!waiters_.empty() && !items_.empty()) {
      Waiter waiter = std::move(waiters_.front());
      waiters_.pop_front();
      ++in_flight_;
      handoffs.emplace_back(std::move(waiter),
                            std::make_unique<ItemDelivery>(this->shared_from_this(), pop_front()));
    }
    if (drained()) {
      while (!waiters_.empty()) {
        handoffs.emplace_back(std::move(waiters_.front()), std::make_unique<EndDelivery>());
        waiters_.pop_front();
      }
    }
  }

  // Outside the lock: an undelivered hand-off gives its item back, which locks.
  static void post(Handoffs handoffs) {
    for (auto& [waiter, delivery] : handoffs) bridge_post(std::move(waiter), std::move(delivery));
  }

  // Under the lock: drop the oldest items beyond the limits (the newest stays).
  std::optional<Warning> enforce_limits() {
    auto over = [&] {
      return (limits_.max_items != 0 && items_.size() > limits_.max_items) ||
             (limits_.max_bytes != 0 && bytes_ > limits_.max_bytes);
    };
    while (items_.size() > 1 && over()) {
      pop_front();
      ++dropped_;
    }
    if (dropped_ == 0) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (last_warning_ && now - *last_warning_ < kWarnInterval) return std::nullopt;
    last_warning_ = now;
    return Warning{std::exchange(dropped_, 0)};
  }

  void warn(const Warning& w) const {
    if (limits_.max_items != 0) {
      VORN_WARN("vorn_voice::room", "dropped {} unread {} (oldest first); at most {} are kept", w.dropped,
                limits_.what, limits_.max_items);
    } else {
      VORN_WARN("vorn_voice::room", "dropped {} unread {} (oldest first); at most {} bytes of them are kept",
                w.dropped, limits_.what, limits_.max_bytes);
    }
  }

  // A delivery that reached its future.
  void settled() {
    Handoffs handoffs;
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      collect(handoffs);
    }
    post(std::move(handoffs));
  }

  // An undelivered item goes back to the front, ahead of everything queued.
  void give_back(T item) {
    Handoffs handoffs;
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      bytes_ += Traits::size(item);
      items_.push_front(std::move(item));
      collect(handoffs);
    }
    post(std::move(handoffs));
  }

  // With the GIL on the waiter's loop: its future was cancelled.
  void forget(std::uint64_t id) {
    std::optional<Waiter> removed;
    std::lock_guard lock(mutex_);
    removed = take_waiter(waiters_, id);
  }

  const ChannelLimits limits_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;
  std::deque<Waiter> waiters_;
  std::size_t in_flight_ = 0;  // handed to a waiter, not yet delivered or given back
  bool closed_ = false;
  std::uint64_t dropped_ = 0;  // since the last warning
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

// The sending end: closes the channel when it goes away.
template <class C>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<C> channel) : channel_(std::move(channel)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&&) = delete;
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() {
    if (channel_) channel_->close();
  }

  template <class T>
  void push(T&& item) const {
    channel_->push(std::forward<T>(item));
  }

 private:
  std::shared_ptr<C> channel_;
};

}  // namespace vorn::python
