#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "peers/peer_process.hpp"
#include "test_util.hpp"
#include "transport/quic_connect.hpp"
#include "transport/udp_batch.hpp"

namespace {

using vorn::quic::receive_batch;
using vorn::quic::TxBatch;
using vorn::quic::UdpSendCalls;
using vorn::test::Bytes;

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

Bytes datagram(std::size_t size, std::size_t seq) {
  Bytes d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(seq * 31 + i);
  return d;
}

std::vector<Bytes> drain(int fd, std::size_t slot) {
  std::vector<Bytes> got;
  Bytes buf(slot * 8);
  std::size_t sizes[8];
  for (;;) {
    const long n = receive_batch(fd, buf, slot, sizes);
    if (n <= 0) return got;
    for (long i = 0; i < n; ++i) got.emplace_back(buf.begin() + i * slot, buf.begin() + i * slot + sizes[i]);
  }
}

// How the fake kernel answers one call: fail with `error`, or take the first
// `take` messages of a sendmmsg (all when negative; a segmented send is one message).
struct Answer {
  int error = 0;
  long take = -1;
};
Answer fail(int e) { return {e, -1}; }
Answer take(long n) { return {0, n}; }

// Stands in for the kernel's send calls. Records the datagrams each call offered
// (a segmented send split at its segment size) and those it took; with `forward`
// what it takes goes on to the real socket.
struct FakeKernel : UdpSendCalls {
  // Answers call number `index` ('G' segmented, 'M' sendmmsg) of `n` datagrams.
  std::function<Answer(char kind, std::size_t index, std::size_t n)> rule;
  bool forward = false;

  std::string calls;               // kind of each call, in order
  std::vector<Bytes> first_offer;  // each distinct datagram, in the order first offered
  std::vector<Bytes> taken;        // what the kernel accepted, in order
  std::size_t blocked = 0;         // calls answered EAGAIN / ENOBUFS / nothing taken
  std::size_t partial = 0;         // sendmmsg calls that took some but not all

  long sendmsg(int fd, const msghdr& msg, int flags) override {
    std::size_t segment = 0;
    auto& m = const_cast<msghdr&>(msg);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm != nullptr; cm = CMSG_NXTHDR(&m, cm))
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_SEGMENT) {
        std::uint16_t s;
        std::memcpy(&s, CMSG_DATA(cm), sizeof(s));
        segment = s;
      }
    const Bytes all = joined(msg);
    std::vector<Bytes> dgrams;
    for (std::size_t at = 0; at < all.size(); at += segment)
      dgrams.emplace_back(all.begin() + static_cast<long>(at),
                          all.begin() + static_cast<long>(std::min(all.size(), at + segment)));
    const Answer a = answer('G', dgrams);
    if (a.error != 0) return -a.error;
    if (a.take == 0) return 0;
    if (forward && ::sendmsg(fd, &msg, flags) < 0) return -errno;
    took(dgrams, dgrams.size());
    return static_cast<long>(all.size());
  }

  long sendmmsg(int fd, mmsghdr* msgs, unsigned n, int flags) override {
    std::vector<Bytes> dgrams;
    for (unsigned i = 0; i < n; ++i) dgrams.push_back(joined(msgs[i].msg_hdr));
    const Answer a = answer('M', dgrams);
    if (a.error != 0) return -a.error;
    long k = a.take < 0 ? static_cast<long>(n) : std::min<long>(a.take, n);
    if (k > 0 && forward) {
      k = ::sendmmsg(fd, msgs, static_cast<unsigned>(k), flags);
      if (k < 0) return -errno;
    }
    if (k > 0 && k < static_cast<long>(n)) ++partial;
    took(dgrams, static_cast<std::size_t>(k));
    return k;
  }

 private:
  std::unordered_set<std::string> seen_;

  static Bytes joined(const msghdr& m) {
    Bytes out;
    for (std::size_t i = 0; i < m.msg_iovlen; ++i) {
      const auto* p = static_cast<const std::uint8_t*>(m.msg_iov[i].iov_base);
      out.insert(out.end(), p, p + m.msg_iov[i].iov_len);
    }
    return out;
  }
  Answer answer(char kind, const std::vector<Bytes>& dgrams) {
    for (const auto& d : dgrams)
      if (seen_.emplace(d.begin(), d.end()).second) first_offer.push_back(d);
    const Answer a = rule ? rule(kind, calls.size(), dgrams.size()) : Answer{};
    calls += kind;
    if (a.error == EAGAIN || a.error == ENOBUFS || (a.error == 0 && a.take == 0)) ++blocked;
    return a;
  }
  void took(const std::vector<Bytes>& dgrams, std::size_t k) {
    taken.insert(taken.end(), dgrams.begin(), dgrams.begin() + static_cast<long>(k));
  }
};

// Answers the first calls from `script`, then takes everything.
std::function<Answer(char, std::size_t, std::size_t)> scripted(std::vector<Answer> script) {
  return [script = std::move(script)](char, std::size_t index, std::size_t) {
    return index < script.size() ? script[index] : Answer{};
  };
}

// Runs of equal sizes (segmented), a shorter tail, sizes that change every
// datagram, and more than one segmented send's worth all arrive whole and in
// order, from the kernel with segmented sends and from one that refuses them.
TEST(UdpBatch, DatagramsArriveWholeAndInOrder) {
  const std::vector<std::vector<std::size_t>> cases = {
      {1200},
      {1200, 1200, 1200, 300},
      {100, 1452, 1452, 40, 40, 1200},
      std::vector<std::size_t>(64, 1452),
      {1452, 1452, 1452, 1452, 1452, 1452, 1453},
  };
  for (const bool refuse_gso : {false, true}) {
    for (const auto& sizes : cases) {
      Pair p;
      TxBatch batch(2048);
      FakeKernel kernel;
      kernel.forward = true;
      kernel.rule = [&](char kind, std::size_t, std::size_t) { return refuse_gso && kind == 'G' ? fail(EIO) : Answer{}; };
      if (refuse_gso) batch.set_send_calls(&kernel);
      std::vector<Bytes> sent;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(datagram(sizes[i], i));
        batch.append(sent.back());
      }
      const auto flushed = batch.flush(p.tx);
      const std::string what = std::string(refuse_gso ? "without" : "with") + " segmented sends, case of " +
                               std::to_string(sizes.size()) + " datagrams";
      EXPECT_FALSE(flushed.blocked) << what;
      EXPECT_EQ(flushed.datagrams, sizes.size()) << what;
      EXPECT_TRUE(batch.empty()) << what;
      EXPECT_EQ(drain(p.rx, 2048), sent) << what;
      // Once refused, the rest of the batch goes out with one sendmmsg.
      if (refuse_gso && sizes.size() > 1) {
        EXPECT_EQ(kernel.calls.substr(kernel.calls.find('G')), "GM") << what;
      }
    }
  }
}

// Sends the kernel refuses, blocks or cuts short: every datagram goes out once,
// in the order appended (new ones after those kept back), except one dropped per
// hard refusal; a full socket ends the flush after one call; a refused segmented
// send moves this and every later batch to sendmmsg.
TEST(UdpBatch, KeepsOrderThroughBlockedRefusedAndPartialSends) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<Answer> script;  // answers to the first calls; later calls take everything
    std::string calls;           // the calls expected, the second batch's last
    std::vector<std::size_t> dropped = {};
    bool gso_after = true;
  };
  const std::vector<std::size_t> run = {1200, 1200, 1200, 300, 100};  // segmented run, then one alone
  const std::vector<Case> cases = {
      {"everything taken", run, {}, "GMG"},
      {"segmented send would block", run, {fail(EAGAIN)}, "GGGG"},
      {"segmented send finds no buffers", run, {fail(ENOBUFS)}, "GGGG"},
      {"sendmmsg would block", run, {{}, fail(EAGAIN)}, "GMGG"},
      {"sendmmsg takes nothing", run, {{}, take(0)}, "GMGG"},
      {"blocked twice in a row", run, {fail(EAGAIN), fail(EAGAIN)}, "GGGGMG"},
      {"segmented send refused (EIO)", run, {fail(EIO)}, "GMM", {}, false},
      {"segmented send refused (EINVAL)", run, {fail(EINVAL)}, "GMM", {}, false},
      {"segmented send refused (ENOPROTOOPT)", run, {fail(ENOPROTOOPT)}, "GMM", {}, false},
      {"segmented send refused (EOPNOTSUPP)", run, {fail(EOPNOTSUPP)}, "GMM", {}, false},
      {"refused, then cut short, then blocked", run, {fail(EIO), take(2), fail(EAGAIN)}, "GMMMM", {}, false},
      {"refused, then cut short twice", run, {fail(EIO), take(1), take(2)}, "GMMMM", {}, false},
      {"segmented send fails otherwise", run, {fail(ECONNREFUSED)}, "GGMG", {0}},
      {"sendmmsg fails otherwise", {100, 1200}, {fail(EPERM)}, "MMG", {0}},
  };
  for (const auto& c : cases) {
    FakeKernel kernel;
    kernel.rule = scripted(c.script);
    TxBatch batch(2048);
    batch.set_send_calls(&kernel);
    std::vector<Bytes> expected;
    std::size_t seq = 0;
    auto add = [&](std::size_t size) {
      const Bytes d = datagram(size, seq);
      if (std::find(c.dropped.begin(), c.dropped.end(), seq) == c.dropped.end()) expected.push_back(d);
      batch.append(d);
      ++seq;
    };
    for (const std::size_t s : c.sizes) add(s);
    std::size_t sent = 0, blocked = 0;
    for (int round = 0; round < 10 && !batch.empty(); ++round) {
      const auto f = batch.flush(-1);
      sent += f.datagrams;
      if (f.blocked) {
        ++blocked;
        add(50);  // written while the socket was full
      }
    }
    // A later batch with a run of equal sizes.
    for (int i = 0; i < 3; ++i) add(1200);
    sent += batch.flush(-1).datagrams;
    EXPECT_TRUE(batch.empty()) << c.name;
    EXPECT_EQ(kernel.taken, expected) << c.name;
    EXPECT_EQ(sent, expected.size()) << c.name;
    EXPECT_EQ(blocked, kernel.blocked) << c.name;
    EXPECT_EQ(kernel.calls, c.calls) << c.name;
    EXPECT_EQ(batch.gso_enabled(), c.gso_after) << c.name;
  }
}

TEST(UdpBatch, LongerThanTheSlotIsReportedEmpty) {
  Pair p;
  TxBatch batch(4096);
  batch.append(datagram(3000, 0));
  batch.append(datagram(10, 1));
  batch.flush(p.tx);
  Bytes buf(2048 * 2);
  std::size_t sizes[2];
  ASSERT_EQ(receive_batch(p.rx, buf, 2048, sizes), 2);
  EXPECT_EQ(sizes[0], 0u);
  EXPECT_EQ(sizes[1], 10u);
  EXPECT_EQ(receive_batch(p.rx, buf, 2048, sizes), 0);
}

// A QUIC connection whose socket often has no room, cuts sends short, and (in one
// round) refuses segmented sends: a bulk echo completes, every packet the
// connection wrote reaches the socket exactly once and in order, and a refused
// segmented send is never tried again.
class UdpSendPathTest : public vorn::test::EchoPeerTest {};

TEST_F(UdpSendPathTest, ConnectionResumesAfterBlockedRefusedAndPartialSends) {
  using namespace vorn::quic;
  using namespace vorn::test;
  for (const bool refuse_gso : {false, true}) {
    SCOPED_TRACE(refuse_gso ? "segmented sends refused" : "segmented sends taken");
    FakeKernel kernel;  // outlives the connection, which run_coro's io_context ends
    kernel.forward = true;
    bool calm = false;
    kernel.rule = [&](char kind, std::size_t index, std::size_t n) -> Answer {
      if (calm) return {};
      if (refuse_gso && kind == 'G') return fail(EIO);
      if (index % 5 == 4) return fail(EAGAIN);
      if (kind == 'M' && n > 1 && index % 3 == 0) return take(static_cast<long>(n / 2));
      return {};
    };
    const std::uint16_t port = peer_->quic.at("right");
    run_coro([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
      auto conn = must(co_await quic_connect(ex, "localhost", port, {}), "connect");
      conn->set_send_calls(&kernel);
      const Bytes data = pattern(400'000);
      auto s = must(co_await conn->open_bidi(), "open_bidi");
      must(co_await s.send.write(data), "write");
      must(s.send.finish(), "finish");
      EXPECT_EQ(must(co_await s.recv.read_to_end(1 << 20), "read"), data);

      // With the socket taking everything again, one more round trip leaves
      // nothing kept back: all offered has been taken.
      calm = true;
      auto t = must(co_await conn->open_bidi(), "open_bidi");
      must(co_await t.send.write(ascii("last")), "write");
      must(t.send.finish(), "finish");
      EXPECT_EQ(text(must(co_await t.recv.read_to_end(1024), "read")), "last");
      EXPECT_EQ(kernel.taken.size(), kernel.first_offer.size());
      EXPECT_TRUE(kernel.taken == kernel.first_offer) << "packets lost, repeated or reordered";
      EXPECT_GT(kernel.blocked, 0u);
      if (refuse_gso) {
        EXPECT_EQ(std::count(kernel.calls.begin(), kernel.calls.end(), 'G'), 1);
        EXPECT_GT(kernel.partial, 0u);  // sendmmsg carries more than one datagram only without segmented sends
      } else {
        EXPECT_GT(std::count(kernel.calls.begin(), kernel.calls.end(), 'G'), 0);
      }
      conn->close(0, "");
      co_return true;
    });
  }
}

}  // namespace
