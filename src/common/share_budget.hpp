// Bytes that several holders keep on behalf of their owners (a session's
// socket stream readers on behalf of the peers that send them), under one
// limit. An update that takes the total over the limit stops every holder of
// the owner that holds the most, repeatedly while the total is still over:
// their stop callbacks run and their bytes no longer count. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace vorn {

class ShareBudget : public std::enable_shared_from_this<ShareBudget> {
 public:
  using Owner = std::uint64_t;
  // An owner was stopped: its holders and the bytes they held.
  using StopReport = std::function<void(Owner owner, std::size_t holders, std::size_t bytes)>;

  // One holder's part; leaving the budget when dropped.
  class Share {
   public:
    Share(Share&& other) noexcept : budget_(std::move(other.budget_)), id_(other.id_) {}
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

    // Sets the bytes this holder holds now. False once it was stopped (by
    // this update or an earlier one): it should let go of them.
    bool hold(std::size_t bytes);
    bool stopped() const;

   private:
    friend class ShareBudget;
    Share(std::shared_ptr<ShareBudget> budget, std::uint64_t id) : budget_(std::move(budget)), id_(id) {}
    std::shared_ptr<ShareBudget> budget_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<ShareBudget> create(std::size_t limit, StopReport report = nullptr) {
    return std::shared_ptr<ShareBudget>(new ShareBudget(limit, std::move(report)));
  }

  // A new holder for `owner`, holding nothing yet; `stop` runs when it is stopped.
  Share join(Owner owner, std::function<void()> stop);

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_; }
  std::size_t held_by(Owner owner) const;
  std::size_t holders() const { return entries_.size(); }

 private:
  ShareBudget(std::size_t limit, StopReport report) : limit_(limit), report_(std::move(report)) {}

  struct Entry {
    Owner owner = 0;
    std::size_t held = 0;
    bool stopped = false;
    std::function<void()> stop;
  };

  bool set(std::uint64_t id, std::size_t bytes);
  void leave(std::uint64_t id);
  void stop_largest();

  const std::size_t limit_;
  const StopReport report_;
  std::size_t held_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  std::map<Owner, std::size_t> by_owner_;  // owners holding more than nothing
};

}  // namespace vorn
