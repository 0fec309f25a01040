// Seeded random holds, joins and leaves of many holders of a few owners: the
// budget's count always equals what its live holders hold, stays within the
// limit after every hold, and a stop reaches every holder of its owner at once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "common/share_budget.hpp"
#include "fuzz_util.hpp"

namespace {

using vorn::ShareBudget;

TEST(ShareBudgetFuzz, CountsStayExactAndWithinTheLimit) {
  vorn::test::fuzz_rounds(17, [](std::mt19937& rng) {
    const std::size_t limit = 1 + rng() % 1000;
    std::vector<ShareBudget::Owner> stopped_owners;
    auto budget = ShareBudget::create(limit, [&](ShareBudget::Owner o, std::size_t, std::size_t) {
      stopped_owners.push_back(o);
    });
    struct Holder {
      ShareBudget::Owner owner = 0;
      std::size_t bytes = 0;  // what it last held, while not stopped
      bool stop_ran = false;
      std::optional<ShareBudget::Share> share;
    };
    std::vector<std::unique_ptr<Holder>> holders;
    for (int step = 0; step < 2000; ++step) {
      const unsigned what = rng() % 10;
      if (what == 0 || holders.empty()) {
        auto h = std::make_unique<Holder>();
        h->owner = rng() % 5;
        Holder* raw = h.get();
        h->share.emplace(budget->join(h->owner, [raw] { raw->stop_ran = true; }));
        holders.push_back(std::move(h));
      } else if (what == 1) {
        holders.erase(holders.begin() + static_cast<std::ptrdiff_t>(rng() % holders.size()));
      } else {
        Holder& h = *holders[rng() % holders.size()];
        const std::size_t bytes = rng() % (limit / 2 + 2);
        stopped_owners.clear();
        const bool kept = h.share->hold(bytes);
        ASSERT_EQ(kept, !h.stop_ran);
        if (kept) h.bytes = bytes;
        ASSERT_LE(budget->held(), limit);
        for (ShareBudget::Owner o : stopped_owners) {
          for (const auto& other : holders) {
            if (other->owner == o) {
              ASSERT_TRUE(other->stop_ran && other->share->stopped());
            }
          }
        }
      }
      std::size_t sum = 0;
      std::map<ShareBudget::Owner, std::size_t> by_owner;
      for (const auto& h : holders) {
        ASSERT_EQ(h->share->stopped(), h->stop_ran);
        if (h->stop_ran) continue;
        sum += h->bytes;
        by_owner[h->owner] += h->bytes;
      }
      ASSERT_EQ(budget->held(), sum);
      for (const auto& [o, n] : by_owner) ASSERT_EQ(budget->held_by(o), n);
      ASSERT_EQ(budget->holders(), holders.size());
    }
  });
}

}  // namespace
