// What a consumer has not read yet, in arrival order, within limits. Past a
// limit the oldest droppable item goes, never the newest item; an item that
// may not be dropped stays, and a budget, when given, tells its producers to
// hold back instead. Drops are reported at most once per kWarnInterval.
// Not thread-safe: the owner locks.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "common/byte_budget.hpp"

namespace vorn {

struct UnreadLimits {
  std::size_t max_items = 0;  // 0: no limit
  std::size_t max_bytes = 0;  // by Traits::size; 0: no limit
};

// Traits: static std::size_t size(const T&); static bool droppable(const T&).
template <class T, class Traits>
class UnreadQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWarnInterval = std::chrono::seconds(10);

  // An item with its place in the arrival order.
  struct Entry {
    std::uint64_t seq = 0;
    T item;
  };

  // The budget, when given, is charged with the bytes queued here.
  explicit UnreadQueue(UnreadLimits limits, std::shared_ptr<ByteBudget> budget = nullptr)
      : limits_(limits), budget_(std::move(budget)) {}
  ~UnreadQueue() {
    if (budget_) budget_->release(bytes_);
  }
  UnreadQueue(const UnreadQueue&) = delete;
  UnreadQueue& operator=(const UnreadQueue&) = delete;

  // Queues `item` and drops what is over the limits. When drops are to be
  // reported: how many there were since the last report.
  std::optional<std::uint64_t> push(T item, Clock::time_point now) {
    return push(std::move(item), [now] { return now; });
  }
  // The same, reading the time from `now()` only when there are drops.
  template <std::invocable Now>
  std::optional<std::uint64_t> push(T item, Now&& now) {
    const std::uint64_t seq = next_seq_++;
    const bool droppable = Traits::droppable(item);
    add(Traits::size(item));
    lanes_[droppable ? kDroppable : kKept].push_back(Entry{seq, std::move(item)});
    auto& lane = lanes_[kDroppable];
    while (over() && !lane.empty() && lane.front().seq != seq) {
      remove(Traits::size(lane.front().item));
      lane.pop_front();
      ++dropped_;
    }
    if (dropped_ == 0) return std::nullopt;
    const Clock::time_point t = now();
    if (last_report_ && t - *last_report_ < kWarnInterval) return std::nullopt;
    last_report_ = t;
    return std::exchange(dropped_, 0);
  }

  // The oldest item.
  std::optional<Entry> pop() {
    auto& d = lanes_[kDroppable];
    auto& k = lanes_[kKept];
    if (d.empty() && k.empty()) return std::nullopt;
    auto& lane = k.empty() || (!d.empty() && d.front().seq < k.front().seq) ? d : k;
    Entry e = std::move(lane.front());
    lane.pop_front();
    remove(Traits::size(e.item));
    return e;
  }

  // An entry taken by pop() goes back to its place.
  void put_back(Entry entry) {
    add(Traits::size(entry.item));
    auto& lane = lanes_[Traits::droppable(entry.item) ? kDroppable : kKept];
    auto at = std::lower_bound(lane.begin(), lane.end(), entry.seq,
                               [](const Entry& e, std::uint64_t seq) { return e.seq < seq; });
    lane.insert(at, std::move(entry));
  }

  bool empty() const { return size() == 0; }
  std::size_t size() const { return lanes_[kDroppable].size() + lanes_[kKept].size(); }
  std::size_t bytes() const { return bytes_; }
  const UnreadLimits& limits() const { return limits_; }

 private:
  static constexpr std::size_t kDroppable = 0;
  static constexpr std::size_t kKept = 1;

  bool over() const {
    return (limits_.max_items != 0 && size() > limits_.max_items) ||
           (limits_.max_bytes != 0 && bytes_ > limits_.max_bytes);
  }
  void add(std::size_t n) {
    bytes_ += n;
    if (budget_) budget_->charge(n);
  }
  void remove(std::size_t n) {
    bytes_ -= n;
    if (budget_) budget_->release(n);
  }

  const UnreadLimits limits_;
  std::shared_ptr<ByteBudget> budget_;
  std::array<std::deque<Entry>, 2> lanes_;
  std::size_t bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::uint64_t dropped_ = 0;  // since the last report
  std::optional<Clock::time_point> last_report_;
};

}  // namespace vorn
