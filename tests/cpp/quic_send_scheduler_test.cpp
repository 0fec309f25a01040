// Which stream fills the next packet: datagrams first, then priority, then turns.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "transport/quic_send_scheduler.hpp"

namespace {

using namespace vorn::quic::detail;
using Kind = SendScheduler::Pick::Kind;

// Streams with `packets` packets' worth of bytes each (one byte stands for one packet).
struct Fixture {
  std::deque<StreamState> streams;
  SendScheduler sched;

  StreamState& add(std::int32_t priority, std::uint64_t packets) {
    auto& st = streams.emplace_back(static_cast<std::int64_t>(streams.size() * 4), true);
    st.priority = priority;
    st.tx_end = packets;
    sched.mark_ready(st);
    return st;
  }
  int index(const StreamState* st) const {
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (&streams[i] == st) return static_cast<int>(i);
    return -1;
  }
  // Fills packets, each with one packet's worth of the stream offered, until none is left.
  std::vector<int> drain() {
    std::vector<int> order;
    for (auto pick = sched.next(false); pick.kind == Kind::Stream; pick = sched.next(false)) {
      order.push_back(index(pick.stream));
      pick.stream->on_sent(1, false);
      sched.packet_done(pick.stream);
    }
    return order;
  }
};

TEST(QuicSendSchedulerTest, HigherPriorityFirstThenTurns) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> priorities;
    std::vector<std::uint64_t> packets;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"equal priorities take turns", {0, 0, 0}, {2, 2, 2}, {0, 1, 2, 0, 1, 2}},
      {"higher priority goes first", {0, 5, 0}, {2, 2, 2}, {1, 1, 0, 2, 0, 2}},
      {"turns within the higher priority", {1, 0, 1}, {1, 3, 2}, {0, 2, 2, 1, 1, 1}},
      {"negative below the default", {-3, 0}, {2, 1}, {1, 0, 0}},
      {"a dry stream drops out", {0, 0, 0}, {1, 3, 1}, {0, 1, 2, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (std::size_t i = 0; i < c.priorities.size(); ++i) f.add(c.priorities[i], c.packets[i]);
    EXPECT_EQ(f.drain(), c.order);
    EXPECT_TRUE(f.sched.queue().empty());
  }
}

TEST(QuicSendSchedulerTest, DatagramsFirstAndStreamsSharingAPacket) {
  Fixture f;
  StreamState& a = f.add(0, 3);
  StreamState& b = f.add(0, 3);
  EXPECT_EQ(f.sched.next(true).kind, Kind::Datagram);
  f.sched.datagram_refused();  // the next datagram does not fit this packet
  auto pick = f.sched.next(true);
  ASSERT_EQ(pick.kind, Kind::Stream);
  EXPECT_EQ(pick.stream, &a);
  // `a` had less than the packet holds: `b` fills the rest and goes behind `a`.
  f.sched.stream_exhausted();
  EXPECT_EQ(f.sched.next(true).stream, &b);
  f.sched.packet_done(&b);
  EXPECT_EQ(f.sched.next(true).kind, Kind::Datagram);  // a new packet: datagrams again
  EXPECT_EQ(f.sched.next(false).stream, &a);
  EXPECT_EQ(f.sched.queue(), (std::vector<StreamState*>{&a, &b}));

  // Nothing queued: only control frames.
  f.sched.remove(a);
  f.sched.remove(b);
  EXPECT_FALSE(a.in_ready);
  EXPECT_EQ(f.sched.next(false).kind, Kind::Control);
}

TEST(QuicSendSchedulerTest, PriorityChangesAnyTime) {
  Fixture f;
  StreamState& a = f.add(0, 5);
  StreamState& b = f.add(0, 5);
  StreamState& c = f.add(0, 5);
  f.sched.set_priority(c, 2);  // queued: moves ahead
  EXPECT_EQ(f.sched.queue(), (std::vector<StreamState*>{&c, &a, &b}));
  f.sched.set_priority(c, 0);  // back behind the others of its priority
  EXPECT_EQ(f.sched.queue(), (std::vector<StreamState*>{&a, &b, &c}));

  // Set before it has anything to send: taken into account when it is queued.
  StreamState idle(12, true);
  f.sched.set_priority(idle, 1);
  EXPECT_FALSE(idle.in_ready);
  idle.tx_end = 1;
  f.sched.mark_ready(idle);
  EXPECT_EQ(f.sched.queue().front(), &idle);
  f.sched.mark_ready(idle);  // already queued
  EXPECT_EQ(f.sched.queue().size(), 4u);
}

}  // namespace
