// The bounded datagram queue and its buffer recycling.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "transport/quic_datagram_queue.hpp"

namespace {

using namespace vorn::quic::detail;
using vorn::test::Bytes;
using vorn::test::pattern;

TEST(QuicDatagramQueueTest, OldestGiveWayWithinTheByteBound) {
  BufferPool pool;
  DatagramQueue q(100);
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(q.push(pattern(40, i), pool));
  // 120 bytes do not fit in 100: the oldest went.
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.bytes(), 80u);
  EXPECT_EQ(q.front(), pattern(40, 1));

  // Larger than the whole queue: refused, nothing dropped.
  EXPECT_FALSE(q.push(pattern(101), pool));
  EXPECT_EQ(q.size(), 2u);
  // Exactly the capacity: everything else goes.
  EXPECT_TRUE(q.push(pattern(100, 9), pool));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.pop(), pattern(100, 9));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.push(Bytes{}, pool));  // an empty datagram is a datagram
  EXPECT_EQ(q.size(), 1u);
  q.pop();

  // A head and a body are one datagram, bounded by their sum.
  EXPECT_FALSE(q.push(pattern(1), pattern(100), pool));
  EXPECT_TRUE(q.push(Bytes{0x40, 0x00}, pattern(98, 5), pool));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.bytes(), 100u);
  EXPECT_EQ(q.front(), vorn::test::cat({Bytes{0x40, 0x00}, pattern(98, 5)}));
}

TEST(QuicDatagramQueueTest, BuffersAreRecycled) {
  BufferPool pool;
  DatagramQueue q(10'000);
  ASSERT_TRUE(q.push(pattern(1200), pool));
  const std::uint8_t* first = q.front().data();
  q.drop_front(pool);
  EXPECT_EQ(pool.spare(), 1u);
  ASSERT_TRUE(q.push(pattern(800, 3), pool));
  EXPECT_EQ(q.front().data(), first);  // same storage, new content
  EXPECT_EQ(q.front(), pattern(800, 3));
  EXPECT_EQ(pool.spare(), 0u);

  // Large buffers are not kept, nor more than the pool holds.
  pool.recycle(Bytes(BufferPool::kMaxKeptCapacity + 1));
  EXPECT_EQ(pool.spare(), 0u);
  for (std::size_t i = 0; i < BufferPool::kMaxSpare + 5; ++i) pool.recycle(Bytes(16));
  EXPECT_EQ(pool.spare(), BufferPool::kMaxSpare);
  EXPECT_TRUE(pool.take().empty());  // handed out cleared
}

}  // namespace
