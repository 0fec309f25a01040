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
// its limits the oldest droppable item is dropped, with a warning at most every
// 10 s. Items that may not be dropped stay; the channel's byte budget, when it
// has one, holds their producers back until the program reads.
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

#include "common/byte_budget.hpp"
#include "common/log.hpp"
#include "common/unread_queue.hpp"
#include "python/bridge.hpp"

namespace vorn::python {

namespace py = pybind11;

struct ChannelLimits {
  std::size_t max_items = 0;  // 0: no limit
  std::size_t max_bytes = 0;  // by Traits::size; 0: no limit
  const char* what = "items";  // names the items in the warning
};

// Traits: static std::size_t size(const T&); static bool droppable(const T&);
// static py::object to_python(T&&) (with the GIL; may throw
// py::error_already_set, which the waiter receives).
template <class T, class Traits>
class Channel : public std::enable_shared_from_this<Channel<T, Traits>> {
 public:
  // `budget`, when given, is charged with the bytes queued and closed with the channel.
  static std::shared_ptr<Channel> create(ChannelLimits limits, std::shared_ptr<ByteBudget> budget = nullptr) {
    return std::shared_ptr<Channel>(new Channel(limits, std::move(budget)));
  }

  // Any thread; dropped once the channel is closed.
  void push(T item) {
    Handoffs handoffs;
    std::optional<Warning> warning;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (auto dropped = queue_.push(std::move(item), [] { return Queue::Clock::now(); })) warning = Warning{*dropped};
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
    if (budget_) budget_->close();
    post(std::move(handoffs));
  }

  // With the GIL, inside a running event loop: a future for the next item, or
  // for None once the channel is closed and drained.
  py::object next() {
    py::object loop = running_loop();
    std::optional<Entry> entry;
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty() && !queue_.empty()) {
        entry = queue_.pop();
      } else if (waiters_.empty() && drained()) {
        ended = true;
      }
    }
    if (entry) {
      try {
        return ready_future(loop, Traits::to_python(std::move(entry->item)));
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
  using Queue = UnreadQueue<T, Traits>;
  using Entry = typename Queue::Entry;

  struct Warning {
    std::uint64_t dropped;
  };

  class ItemDelivery final : public Delivery {
   public:
    ItemDelivery(std::shared_ptr<Channel> channel, Entry entry)
        : channel_(std::move(channel)), entry_(std::move(entry)) {}
    ~ItemDelivery() override {
      if (entry_) channel_->give_back(std::move(*entry_));
    }
    void deliver(Waiter& waiter) override {
      T item = std::move(entry_->item);
      entry_.reset();
      channel_->settled();
      py::handle future = waiter.future.get();
      try {
        py::object value = Traits::to_python(std::move(item));
        set_future_result(future, value);
      } catch (py::error_already_set& e) {
        set_future_exception(future, e.value());
      }
    }

   private:
    std::shared_ptr<Channel> channel_;
    std::optional<Entry> entry_;
  };

  class EndDelivery final : public Delivery {
   public:
    void deliver(Waiter& waiter) override { set_future_result(waiter.future.get(), py::none()); }
  };

  Channel(ChannelLimits limits, std::shared_ptr<ByteBudget> budget)
      : limits_(limits), budget_(budget), queue_({limits.max_items, limits.max_bytes}, std::move(budget)) {}

  bool drained() const { return closed_ && queue_.empty() && in_flight_ == 0; }

  // Under the lock: pair queued items with waiters, and end the waits of a
  // drained channel.
  void collect(Handoffs& handoffs) {
    while (!waiters_.empty() && !queue_.empty()) {
      Waiter waiter = std::move(waiters_.front());
      waiters_.pop_front();
      ++in_flight_;
      handoffs.emplace_back(std::move(waiter),
                            std::make_unique<ItemDelivery>(this->shared_from_this(), std::move(*queue_.pop())));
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

  // An undelivered item goes back to its place, ahead of what came after it.
  void give_back(Entry entry) {
    Handoffs handoffs;
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      queue_.put_back(std::move(entry));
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
  const std::shared_ptr<ByteBudget> budget_;
  mutable std::mutex mutex_;
  Queue queue_;
  std::deque<Waiter> waiters_;
  std::size_t in_flight_ = 0;  // handed to a waiter, not yet delivered or given back
  bool closed_ = false;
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
