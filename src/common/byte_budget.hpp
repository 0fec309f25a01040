// Bytes that producers hand to a consumer who takes them at its own pace. The
// consumer's side charges what it holds and releases what it let go of; a
// producer that can hold back asks whether the budget is over its limit and,
// if so, leaves a wake-up that is called once the budget is within the limit
// again (or closed). Any thread; wake-ups run on the thread that released or
// closed, outside the budget's lock, and must not block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vorn {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // A left wake-up; dropping it takes the wake-up back if it has not run.
  class Wait {
   public:
    Wait(Wait&& other) noexcept : budget_(std::move(other.budget_)), id_(other.id_) {}
    Wait& operator=(Wait&&) = delete;
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait();

   private:
    friend class ByteBudget;
    Wait(std::shared_ptr<ByteBudget> budget, std::uint64_t id) : budget_(std::move(budget)), id_(id) {}
    std::shared_ptr<ByteBudget> budget_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<ByteBudget> create(std::size_t limit) {
    return std::shared_ptr<ByteBudget>(new ByteBudget(limit));
  }

  std::size_t limit() const { return limit_; }
  std::size_t held() const;
  // More than the limit held, and not closed.
  bool over() const;

  void charge(std::size_t n);
  // Wakes every waiter when this brings the budget within its limit.
  void release(std::size_t n);
  // The consumer is gone: never over again; wakes every waiter.
  void close();

  // nullopt when the budget is not over: go on. Otherwise `wake` is kept and
  // called once, when the budget gets within its limit or closes; no release
  // between this check and the registration is missed.
  std::optional<Wait> wait(std::function<void()> wake);
  // Wake-ups left and not run yet.
  std::size_t waiting() const;

 private:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  bool over_locked() const { return !closed_ && held_ > limit_; }
  // Under the lock: the wake-ups to run once it is released.
  std::map<std::uint64_t, std::function<void()>> due_locked();
  void forget(std::uint64_t id);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;
};

}  // namespace vorn
