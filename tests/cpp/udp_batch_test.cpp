#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "transport/udp_batch.hpp"

namespace {

using vorn::quic::receive_batch;
using vorn::quic::TxBatch;

// A connected pair of non-blocking UDP sockets on 127.0.0.1.
struct Pair {
  int tx = -1, rx = -1;
  Pair() {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(tx, reinterpret_cast<sockaddr*>(&a), len);
  }
  ~Pair() {
    ::close(tx);
    ::close(rx);
  }
};

std::vector<std::uint8_t> datagram(std::size_t size, std::size_t seq) {
  std::vector<std::uint8_t> d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(seq * 31 + i);
  return d;
}

std::vector<std::vector<std::uint8_t>> drain(int fd, std::size_t slot) {
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::uint8_t> buf(slot * 8);
  std::size_t sizes[8];
  for (;;) {
    const long n = receive_batch(fd, buf, slot, sizes);
    if (n <= 0) return got;
    for (long i = 0; i < n; ++i)
      got.emplace_back(buf.begin() + i * slot, buf.begin() + i * slot + sizes[i]);
  }
}

// Runs of equal sizes (segmented), a shorter tail, sizes that change every
// datagram, and more than one segmented send's worth all arrive whole and in order.
TEST(UdpBatch, DatagramsArriveWholeAndInOrder) {
  const std::vector<std::vector<std::size_t>> cases = {
      {1200},
      {1200, 1200, 1200, 300},
      {100, 1452, 1452, 40, 40, 1200},
      std::vector<std::size_t>(64, 1452),
      {1452, 1452, 1452, 1452, 1452, 1452, 1453},
  };
  for (const auto& sizes : cases) {
    Pair p;
    TxBatch batch(2048);
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      sent.push_back(datagram(sizes[i], i));
      batch.append(sent.back());
    }
    const auto flushed = batch.flush(p.tx);
    EXPECT_FALSE(flushed.blocked);
    EXPECT_EQ(flushed.datagrams, sizes.size());
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(drain(p.rx, 2048), sent) << "case of " << sizes.size() << " datagrams";
  }
}

TEST(UdpBatch, LongerThanTheSlotIsReportedEmpty) {
  Pair p;
  TxBatch batch(4096);
  batch.append(datagram(3000, 0));
  batch.append(datagram(10, 1));
  batch.flush(p.tx);
  std::vector<std::uint8_t> buf(2048 * 2);
  std::size_t sizes[2];
  ASSERT_EQ(receive_batch(p.rx, buf, 2048, sizes), 2);
  EXPECT_EQ(sizes[0], 0u);
  EXPECT_EQ(sizes[1], 10u);
  EXPECT_EQ(receive_batch(p.rx, buf, 2048, sizes), 0);
}

}  // namespace
