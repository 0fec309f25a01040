// The bytes a session's socket streams hold of unfinished messages, by peer:
// over the limit, every stream of the peer holding the most is stopped.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "common/share_budget.hpp"

namespace {

using vorn::ShareBudget;

// Holders of several owners with the stops and reports they saw.
struct Fixture {
  explicit Fixture(std::size_t limit)
      : budget(ShareBudget::create(limit, [this](ShareBudget::Owner o, std::size_t holders, std::size_t bytes) {
          reports.emplace_back(o, holders, bytes);
        })) {}

  ShareBudget::Share& add(ShareBudget::Owner owner) {
    const std::size_t index = shares.size();
    shares.emplace_back(budget->join(owner, [this, index] { stops.push_back(index); }));
    return shares.back();
  }

  std::shared_ptr<ShareBudget> budget;
  std::vector<ShareBudget::Share> shares;
  std::vector<std::size_t> stops;  // holders stopped, by index, in order
  std::vector<std::tuple<ShareBudget::Owner, std::size_t, std::size_t>> reports;
};

TEST(ShareBudget, TheOwnerHoldingTheMostIsStoppedWhicheverHolderWentOver) {
  struct Case {
    const char* name;
    // (owner, bytes) per hold, in order; the last one goes over 100.
    std::vector<std::pair<ShareBudget::Owner, std::size_t>> holds;
    ShareBudget::Owner stopped_owner;
    std::size_t held_after;
  };
  const std::vector<Case> cases = {
      {"the largest goes over", {{1, 40}, {2, 30}, {1, 80}}, 1, 30},
      {"a small one goes over", {{1, 90}, {2, 20}}, 1, 20},
      {"spread over many holders", {{1, 20}, {1, 20}, {1, 20}, {2, 35}, {1, 20}}, 1, 35},
      {"one holder alone", {{3, 101}}, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(100);
    std::vector<bool> kept;
    for (const auto& [owner, bytes] : c.holds) kept.push_back(f.add(owner).hold(bytes));
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(std::get<0>(f.reports[0]), c.stopped_owner);
    EXPECT_EQ(f.budget->held(), c.held_after);
    EXPECT_EQ(f.budget->held_by(c.stopped_owner), 0u);
    for (std::size_t i = 0; i < c.holds.size(); ++i) {
      const bool of_stopped = c.holds[i].first == c.stopped_owner;
      EXPECT_EQ(f.shares[i].stopped(), of_stopped) << i;
      // A holder learns of its stop at its next hold; the one whose hold went over, at once.
      if (i + 1 == c.holds.size()) {
        EXPECT_EQ(kept[i], !of_stopped);
      }
      EXPECT_EQ(f.shares[i].hold(1), !of_stopped) << i;
    }
  }
}

TEST(ShareBudget, StopsEveryHolderOfTheOwnerOnceAndReportsWhatItHeld) {
  Fixture f(100);
  f.add(7).hold(20);
  f.add(7);  // holds nothing yet: still one of the owner's streams
  f.add(8).hold(50);
  f.add(7).hold(20);
  EXPECT_EQ(f.stops, (std::vector<std::size_t>{}));
  EXPECT_FALSE(f.shares[0].hold(45));  // 115 in all: owner 7 holds 65
  EXPECT_EQ(f.stops, (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(f.reports, (std::vector<std::tuple<ShareBudget::Owner, std::size_t, std::size_t>>{{7, 3, 65}}));
  EXPECT_EQ(f.budget->held(), 50u);
  // A stopped holder's later holds count for nothing and stop nobody again.
  EXPECT_FALSE(f.shares[3].hold(1000));
  EXPECT_EQ(f.budget->held(), 50u);
  EXPECT_EQ(f.stops.size(), 3u);
  // A new stream of the same owner starts afresh.
  EXPECT_TRUE(f.add(7).hold(40));
  EXPECT_EQ(f.budget->held(), 90u);
}

TEST(ShareBudget, StopsOwnersUntilWithinTheLimitAndForgetsHoldersThatLeave) {
  Fixture f(100);
  f.add(1).hold(45);
  f.add(2).hold(40);
  {
    auto gone = f.budget->join(3, [] {});
    EXPECT_TRUE(gone.hold(10));
    EXPECT_EQ(f.budget->held(), 95u);
  }
  EXPECT_EQ(f.budget->held(), 85u);
  EXPECT_EQ(f.budget->holders(), 2u);
  // A hold of 200 by owner 4 stops owner 4 alone: the others fit.
  EXPECT_FALSE(f.add(4).hold(200));
  EXPECT_EQ(f.budget->held(), 85u);
  // 45 + 40 + 60: owner 5 holds the most and goes; within again.
  EXPECT_FALSE(f.add(5).hold(60));
  EXPECT_EQ(f.budget->held(), 85u);
  // Owner 2 grows to 70: 115, owner 2 goes first and that is enough.
  EXPECT_FALSE(f.shares[1].hold(70));
  EXPECT_EQ(f.budget->held(), 45u);
  EXPECT_EQ(f.reports.size(), 3u);
  // Stopped holders leave without changing the count.
  f.shares.clear();
  EXPECT_EQ(f.budget->held(), 0u);
  EXPECT_EQ(f.budget->holders(), 0u);
}

}  // namespace
