/*
 * Every method takes the one mutex. release and close gather the due wake-ups under it and call
 * them after unlocking, so a wake-up may call back into the budget. wait() registers a wake-up
 * under an id, and the returned Wait holds the budget strongly; its destructor removes the entry
 * through forget if it has not run.
 */
#include "common/byte_budget.hpp"

#include <algorithm>
#include <utility>

namespace vorn {

// A moved-from Wait has a null budget and removes nothing.
ByteBudget::Wait::~Wait() {
  if (budget_) budget_->forget(id_);
}

std::size_t ByteBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool ByteBudget::over() const {
  std::lock_guard lock(mutex_);
  return over_locked();
}

void ByteBudget::charge(std::size_t n) {
  std::lock_guard lock(mutex_);
  held_ += n;
}

void ByteBudget::release(std::size_t n) {
  std::map<std::uint64_t, std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    // Clamped: releasing more than is held leaves 0 rather than wrapping.
    held_ -= std::min(n, held_);
    due = due_locked();
  }
  for (auto& [id, wake] : due) wake();
}

void ByteBudget::close() {
  std::map<std::uint64_t, std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    due = due_locked();
  }
  for (auto& [id, wake] : due) wake();
}

std::map<std::uint64_t, std::function<void()>> ByteBudget::due_locked() {
  if (over_locked()) return {};
  // All waiters are taken at once and the map is left empty, so each wake-up runs at most once.
  return std::exchange(waiters_, {});
}

std::optional<ByteBudget::Wait> ByteBudget::wait(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (!over_locked()) return std::nullopt;
  const std::uint64_t id = next_id_++;
  waiters_.emplace(id, std::move(wake));
  return Wait(shared_from_this(), id);
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void ByteBudget::forget(std::uint64_t id) {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::function<void()> removed;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = waiters_.find(id); it != waiters_.end()) {
    removed = std::move(it->second);
    waiters_.erase(it);
  }
}

}  // namespace vorn
