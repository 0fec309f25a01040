/*
 * Keeps each holder's bytes, each owner's sum and the total in step. join adds an entry that holds
 * nothing. Share::hold goes through set, and a dropped Share goes through leave. When set takes
 * the total over the limit, stop_largest removes the largest owner's bytes, marks its entries
 * stopped, reports, and only then runs their callbacks.
 */
#include "common/share_budget.hpp"

#include <utility>
#include <vector>

namespace vorn {

ShareBudget::Share::~Share() {
  // A moved-from Share has no budget, so its destructor leaves nothing.
  if (budget_) budget_->leave(id_);
}

bool ShareBudget::Share::hold(std::size_t bytes) { return budget_->set(id_, bytes); }

bool ShareBudget::Share::stopped() const {
  auto it = budget_->entries_.find(id_);
  return it == budget_->entries_.end() || it->second.stopped;
}

ShareBudget::Share ShareBudget::join(Owner owner, std::function<void()> stop) {
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{owner, 0, false, std::move(stop)});
  return Share(shared_from_this(), id);
}

std::size_t ShareBudget::held_by(Owner owner) const {
  auto it = by_owner_.find(owner);
  return it == by_owner_.end() ? 0 : it->second;
}

bool ShareBudget::set(std::uint64_t id, std::size_t bytes) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.stopped) return false;
  Entry& e = it->second;
  std::size_t& owner_total = by_owner_[e.owner];
  // Swaps the entry's old amount for the new one; e.g. an owner at 300 whose holder goes from 100
  // to 40 ends at 240, and the total drops by 60 likewise.
  owner_total = owner_total - e.held + bytes;
  held_ = held_ - e.held + bytes;
  e.held = bytes;
  if (owner_total == 0) by_owner_.erase(e.owner);
  while (held_ > limit_) stop_largest();
  return !it->second.stopped;
}

void ShareBudget::stop_largest() {
  auto largest = by_owner_.begin();
  for (auto o = by_owner_.begin(); o != by_owner_.end(); ++o)
    if (o->second > largest->second) largest = o;
  const Owner owner = largest->first;
  const std::size_t bytes = largest->second;
  held_ -= bytes;
  by_owner_.erase(largest);
  // Every holder of the owner stops, those holding nothing yet included.
  std::vector<std::function<void()>> stops;
  for (auto& [id, e] : entries_) {
    if (e.owner != owner || e.stopped) continue;
    e.stopped = true;
    e.held = 0;
    stops.push_back(std::move(e.stop));
  }
  if (report_) report_(owner, stops.size(), bytes);
  for (auto& stop : stops)
    if (stop) stop();
}

void ShareBudget::leave(std::uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  (void)set(id, 0);
  entries_.erase(it);
}

}  // namespace vorn
