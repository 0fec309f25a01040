// Bounds on what a program has not read: the unread queue (oldest droppable
// item dropped, kept items never, drops reported once per window), the byte
// budget that holds producers back, and the coroutine wait on it.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "client/budget_wait.hpp"
#include "common/byte_budget.hpp"
#include "common/unread_queue.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

struct Item {
  int id = 0;
  std::size_t size = 1;
  bool droppable = true;
};
struct ItemTraits {
  static std::size_t size(const Item& i) { return i.size; }
  static bool droppable(const Item& i) { return i.droppable; }
};
using Queue = UnreadQueue<Item, ItemTraits>;

std::vector<int> drain(Queue& q) {
  std::vector<int> out;
  while (auto e = q.pop()) out.push_back(e->item.id);
  return out;
}

// ---------------------------------------------------------------------------
// Unread queue

TEST(UnreadQueue, AFullDatagramQueueKeepsTheNewest4096AndReportsOncePerWindow) {
  Queue q({4096, 0});
  const auto t0 = Queue::Clock::now();
  std::vector<std::optional<std::uint64_t>> reports;
  for (int i = 0; i < 5000; ++i) reports.push_back(q.push(Item{i}, t0 + std::chrono::milliseconds(i)));
  EXPECT_EQ(q.size(), 4096u);
  // The first drop is reported at once; the others of the window wait.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(reports[i], i == 4096 ? std::optional<std::uint64_t>(1) : std::nullopt) << i;

  // After the window the next drop reports every drop since the last report.
  EXPECT_EQ(q.push(Item{5000}, t0 + 4096ms + Queue::kWarnInterval - 1ms), std::nullopt);
  EXPECT_EQ(q.push(Item{5001}, t0 + 4096ms + Queue::kWarnInterval), std::optional<std::uint64_t>(905));
  EXPECT_EQ(q.push(Item{5002}, t0 + 4096ms + Queue::kWarnInterval), std::nullopt);

  std::vector<int> expected;
  for (int i = 5003 - 4096; i < 5003; ++i) expected.push_back(i);
  EXPECT_EQ(drain(q), expected);
  // Room again: nothing more is dropped; the drop not reported yet goes with
  // the next push after the window.
  EXPECT_EQ(q.push(Item{1}, t0 + 1h), std::optional<std::uint64_t>(1));
  EXPECT_EQ(q.push(Item{2}, t0 + 2h), std::nullopt);
  EXPECT_EQ(drain(q), (std::vector<int>{1, 2}));
}

TEST(UnreadQueue, PastTheByteLimitOnlyDroppableItemsGoAndTheBudgetFollows) {
  auto budget = ByteBudget::create(100);
  Queue q({0, 100}, budget);
  const auto now = Queue::Clock::now();
  struct Step {
    Item item;
    std::vector<int> kept;  // after the push, oldest first
  };
  const Step steps[] = {
      {{1, 40, true}, {1}},
      {{2, 50, false}, {1, 2}},
      // 130 bytes: the oldest droppable item goes.
      {{3, 40, true}, {2, 3}},
      // Kept items stay past the limit; so does the newest item.
      {{4, 60, false}, {2, 4}},
      {{5, 10, true}, {2, 4, 5}},
      {{6, 500, false}, {2, 4, 6}},
      {{7, 1, true}, {2, 4, 6, 7}},
  };
  for (const auto& s : steps) {
    (void)q.push(s.item, now);
    std::vector<int> kept;
    std::size_t bytes = 0;
    std::vector<Queue::Entry> taken;
    while (auto e = q.pop()) {
      kept.push_back(e->item.id);
      bytes += e->item.size;
      taken.push_back(std::move(*e));
    }
    EXPECT_EQ(budget->held(), 0u);
    for (auto& e : taken) q.put_back(std::move(e));
    EXPECT_EQ(kept, s.kept) << "after item " << s.item.id;
    EXPECT_EQ(q.bytes(), bytes);
    EXPECT_EQ(budget->held(), bytes);
  }
  EXPECT_TRUE(budget->over());
  (void)q.pop();  // 2: 50 bytes
  (void)q.pop();  // 4: 60 bytes
  EXPECT_TRUE(budget->over());
  (void)q.pop();  // 6: 500 bytes
  EXPECT_FALSE(budget->over());
  EXPECT_EQ(budget->held(), 1u);
}

TEST(UnreadQueue, EntriesPutBackReturnToTheirPlaceInEitherOrder) {
  for (bool reversed : {false, true}) {
    Queue q({0, 0});
    const auto now = Queue::Clock::now();
    for (int i = 0; i < 6; ++i) (void)q.push(Item{i, 1, i % 2 == 0}, now);
    std::vector<Queue::Entry> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(std::move(*q.pop()));
    if (reversed) std::reverse(taken.begin(), taken.end());
    for (auto& e : taken) q.put_back(std::move(e));
    EXPECT_EQ(drain(q), (std::vector<int>{0, 1, 2, 3, 4, 5})) << reversed;
  }
}

// ---------------------------------------------------------------------------
// Byte budget

TEST(ByteBudget, AWakeUpRunsOnceWhenTheBudgetGetsWithinItsLimitOrCloses) {
  auto budget = ByteBudget::create(10);
  int woken = 0;
  EXPECT_FALSE(budget->wait([&] { ++woken; }).has_value()) << "within the limit: nothing to wait for";
  budget->charge(10);
  EXPECT_FALSE(budget->over());
  budget->charge(1);
  auto wait = budget->wait([&] { ++woken; });
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(budget->waiting(), 1u);
  budget->charge(5);
  budget->release(5);
  EXPECT_EQ(woken, 0) << "still over";
  budget->release(1);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(budget->waiting(), 0u);
  budget->charge(1);
  budget->release(1);
  EXPECT_EQ(woken, 1) << "a wake-up runs once";

  // A wake-up dropped before it ran is never run.
  budget->charge(1);
  {
    auto dropped = budget->wait([&] { ++woken; });
    ASSERT_TRUE(dropped.has_value());
  }
  EXPECT_EQ(budget->waiting(), 0u);
  budget->release(1);
  EXPECT_EQ(woken, 1);

  // Closing wakes every waiter; a closed budget is never over.
  budget->charge(100);
  auto a = budget->wait([&] { ++woken; });
  auto b = budget->wait([&] { ++woken; });
  budget->close();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(budget->over());
  budget->charge(100);
  EXPECT_FALSE(budget->wait([&] { ++woken; }).has_value());
}

// An io_context on its own thread, like a pool's runtime.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runtime() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST(BudgetWait, AProducerHeldBackByAnotherThreadIsNeverLeftWaiting) {
  // Each round the producer goes over the limit and waits; the consumer
  // releases from its own thread at any moment. A lost wake-up hangs a round.
  constexpr int kRounds = 2000;
  auto budget = ByteBudget::create(4);
  Runtime rt;
  std::atomic<bool> done{false};
  std::promise<void> finished;
  asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          budget->charge(5);
          (void)co_await client::wait_within(*budget);
          EXPECT_FALSE(budget->over());
        }
        done = true;
      },
      [&](std::exception_ptr) { finished.set_value(); });
  std::thread consumer([&] {
    while (!done) {
      if (budget->held() > 0) budget->release(budget->held());
      std::this_thread::yield();
    }
  });
  auto status = finished.get_future().wait_for(120s);
  done = true;
  consumer.join();
  ASSERT_EQ(status, std::future_status::ready) << "the producer stayed waiting";
  EXPECT_EQ(budget->waiting(), 0u);
}

TEST(BudgetWait, AWaiterThatIsCancelledOrDestroyedLeavesNothingBehind) {
  auto budget = ByteBudget::create(0);
  budget->charge(1);
  {
    // Cancelled: the wait returns and its wake-up is taken back.
    Runtime rt;
    asio::cancellation_signal cancel;
    std::promise<bool> result;
    asio::co_spawn(
        rt.io(), [&]() -> asio::awaitable<void> { result.set_value(co_await client::wait_within(*budget)); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    while (budget->waiting() == 0) std::this_thread::yield();
    asio::post(rt.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_EQ(budget->waiting(), 0u);
  }
  {
    // Destroyed with its io_context while waiting: nothing is left in the
    // budget, and a release afterwards reaches no executor.
    auto rt = std::make_unique<Runtime>();
    asio::co_spawn(rt->io(), [&]() -> asio::awaitable<void> { (void)co_await client::wait_within(*budget); },
                   asio::detached);
    while (budget->waiting() == 0) std::this_thread::yield();
    rt.reset();
    EXPECT_EQ(budget->waiting(), 0u);
    budget->release(1);
    budget->close();
  }
}

TEST(BudgetWait, ClosingTheBudgetLetsEveryWaiterGo) {
  auto budget = ByteBudget::create(0);
  budget->charge(1);
  Runtime rt;
  constexpr int kWaiters = 3;
  std::atomic<int> left{0};
  std::promise<void> all;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
          (void)co_await client::wait_within(*budget);
          if (++left == kWaiters) all.set_value();
        },
        asio::detached);
  }
  while (budget->waiting() < kWaiters) std::this_thread::yield();
  budget->close();
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(budget->held(), 1u);
}

}  // namespace
}  // namespace vorn
