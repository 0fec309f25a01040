// End-to-end tests of the QUIC connection against the scripted aioquic peer on loopback.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "peers/peer_process.hpp"
#include "test_util.hpp"
#include "transport/quic_connect.hpp"

namespace {

using namespace vorn::quic;
using asio::awaitable;
using asio::ip::udp;
using namespace vorn::test;
using ConnPtr = std::shared_ptr<QuicConnection>;

// Sends one command line on a new stream and returns the peer's reply.
awaitable<std::string> command(QuicConnection& c, const std::string& line) {
  // Finishing the send side marks the end of the command for the peer. The reply is read until the
  // peer finishes its side, capped at 1 << 20 = 1,048,576 bytes.
  auto s = must(co_await c.open_bidi(), "open_bidi");
  must(co_await s.send.write(ascii(line + "\n")), "write");
  must(s.send.finish(), "finish");
  co_return text(must(co_await s.recv.read_to_end(1 << 20), "read"));
}

// Runs tests against the scripted peer from the EchoPeerTest fixture. peer_->quic maps server
// names such as right, wrong, expired, lossy and right6 to their QUIC ports.
class QuicPeerTest : public vorn::test::EchoPeerTest {
 protected:
  // at() throws std::out_of_range for a name the peer did not report, which is why RacingAttempts
  // checks count("right6") first.
  std::uint16_t port(const std::string& name) const { return peer_->quic.at(name); }
  // Dials "localhost", with default ConnectOptions unless others are passed.
  static awaitable<ConnPtr> connect(asio::any_io_executor ex, std::uint16_t port, ConnectOptions opts = {}) {
    co_return must(co_await quic_connect(ex, "localhost", port, opts), "connect");
  }

  // Connects and closes again; returns the failure, if any.
  static std::optional<ConnectError> try_connect(std::uint16_t port, ConnectOptions opts = {},
                                                 std::string host = "localhost") {
    // run_coro drives the coroutine and hands back its result. A successful connection is closed
    // at once with code 0 and an empty reason, so only the outcome of the handshake is reported.
    return run_coro([&](asio::any_io_executor ex) -> awaitable<std::optional<ConnectError>> {
      auto r = co_await quic_connect(ex, host, port, opts);
      if (!r.ok()) co_return std::move(r).error();
      (*r)->close(0, "");
      co_return std::nullopt;
    });
  }
};

// Covers one 300,000-byte bidi echo, one uni stream that comes back on a uni stream the peer
// opens, and datagrams at and just over max_datagram_size.
TEST_F(QuicPeerTest, EchoesStreamsAndDatagrams) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    ConnPtr conn = co_await connect(ex, port("right"));
    EXPECT_TRUE(conn->established());
    EXPECT_EQ(conn->remote_endpoint().address().to_string(), "127.0.0.1");

    const auto data = pattern(300'000);
    auto s = must(co_await conn->open_bidi(), "open_bidi");
    must(co_await s.send.write(data), "write");
    must(s.send.finish(), "finish");
    EXPECT_EQ(must(co_await s.recv.read_to_end(1 << 20), "read"), data);

    auto out = must(co_await conn->open_uni(), "open_uni");
    must(co_await out.write(ascii("uni payload")), "write");
    must(out.finish(), "finish");
    auto in = must(co_await conn->accept_uni(), "accept_uni");
    EXPECT_EQ(text(must(co_await in.read_to_end(1024), "read")), "uni payload");

    // value_or(0) turns a missing size into 0. That fails the >= 1100 check and makes the oversize
    // buffer 1 byte long.
    auto max = conn->max_datagram_size();
    EXPECT_TRUE(max.has_value());
    EXPECT_GE(max.value_or(0), 1100u);
    must(conn->send_datagram(ascii("ping")), "send_datagram");
    EXPECT_EQ(text(must(co_await conn->read_datagram(), "read_datagram")), "ping");
    // One byte over the advertised maximum must be refused locally as TooLarge.
    std::vector<std::uint8_t> too_big(max.value_or(0) + 1);
    auto refused = conn->send_datagram(too_big);
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().kind, DatagramError::Kind::TooLarge);
    }

    const ConnectionStats st = conn->stats();
    EXPECT_GT(st.udp_tx_datagrams, 0u);
    EXPECT_GT(st.udp_rx_datagrams, 0u);
    // Each direction carried the 300,000-byte payload, so the UDP byte counts, which include
    // packet overhead, must be larger.
    EXPECT_GT(st.udp_tx_bytes, 300'000u);
    EXPECT_GT(st.udp_rx_bytes, 300'000u);
    EXPECT_GT(st.cwnd, 0u);
    EXPECT_GT(st.rtt_ms(), 0.0);
    EXPECT_GE(st.udp_tx_loss(), 0.0);
    co_return true;
  });
}

// A second thread calls send_datagram, max_datagram_size and stats while the executor thread
// carries a 500,000-byte echo. That thread only counts outcomes it did not expect, and the count
// is checked after the join.
TEST_F(QuicPeerTest, DatagramsAndStatsFromAnotherThread) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    ConnPtr conn = co_await connect(ex, port("right"));
    const std::size_t max = conn->max_datagram_size().value_or(0);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<int> unexpected{0};
    std::thread other([&] {
      const std::vector<std::uint8_t> too_big(65536);  // above any path's limit
      while (!stop.load()) {
        auto r = conn->send_datagram(ascii("from thread"));
        if (r.ok()) {
          ++sent;
        } else {
          ++unexpected;
        }
        auto big = conn->send_datagram(too_big);
        if (big.ok() || big.error().kind != DatagramError::Kind::TooLarge) ++unexpected;
        if (conn->max_datagram_size().value_or(0) < max) ++unexpected;  // path MTU discovery may raise it
        const ConnectionStats st = conn->stats();
        // A connection cannot lose more packets than it sent, so lost_packets above
        // udp_tx_datagrams would mean an inconsistent snapshot.
        if (st.udp_tx_datagrams < st.lost_packets) ++unexpected;
        // The 200 µs pause keeps the loop from flooding the path with datagrams.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // The executor moves stream data meanwhile and sees the echoes.
    const auto data = pattern(500'000);
    auto s = must(co_await conn->open_bidi(), "open_bidi");
    must(co_await s.send.write(data), "write");
    must(s.send.finish(), "finish");
    EXPECT_TRUE(must(co_await s.recv.read_to_end(1 << 20), "read") == data);
    // Waits for an echo of one of the thread's datagrams, which all carry the same text.
    EXPECT_EQ(text(must(co_await conn->read_datagram(), "read_datagram")), "from thread");
    // stop is set and the thread joined before sent and unexpected are read, so their totals are
    // final.
    stop = true;
    other.join();
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(conn->stats().udp_rx_bytes, 500'000u);

    // After the close other threads are refused at once.
    conn->close(0, "");
    std::optional<DatagramError> refused;
    // Starts at 1 rather than empty, so the check below shows that the other thread really stored
    // std::nullopt.
    std::optional<std::size_t> max_after = 1;
    std::thread([&] {
      auto r = conn->send_datagram(ascii("late"));
      if (!r.ok()) refused = r.error();
      max_after = conn->max_datagram_size();
    }).join();
    EXPECT_TRUE(refused && refused->kind == DatagramError::Kind::ConnectionLost);
    EXPECT_EQ(max_after, std::nullopt);
    co_return true;
  });
}

// !big 5000 makes the peer send 5,000 bytes, so a 100-byte limit on read_to_end fails with TooLong
// while the send side stays open. The !limits reply afterwards proves the connection still carries
// new streams.
TEST_F(QuicPeerTest, ReadToEndBeyondLimitIsTooLong) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    ConnPtr conn = co_await connect(ex, port("right"));
    auto s = must(co_await conn->open_bidi(), "open_bidi");
    must(co_await s.send.write(ascii("!big 5000\n")), "write");
    auto r = co_await s.recv.read_to_end(100);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, StreamError::Kind::TooLong);
      EXPECT_EQ(r.error().message(), "stream data exceeds 100 bytes");
    }
    // The connection carries on.
    EXPECT_EQ(co_await command(*conn, "!limits"), "20 100");
    co_return true;
  });
}

TEST_F(QuicPeerTest, BulkTransfersBeyondWindowsBothWays) {
  using namespace asio::experimental::awaitable_operators;
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    ConnPtr conn = co_await connect(ex, port("right"));

    // 5 MB from the peer: four times the stream receive window, so credit must be extended.
    auto big = must(co_await conn->open_bidi(), "open_bidi");
    must(co_await big.send.write(ascii("!big 5000000\n")), "write");
    // Reads in pieces of up to 64 KiB, and read_some returning 0 marks the end of the stream.
    std::vector<std::uint8_t> buf(65536);
    std::size_t total = 0;
    bool same = true;
    for (;;) {
      std::size_t n = must(co_await big.recv.read_some(buf), "read_some");
      if (n == 0) break;
      // total + i is the byte's offset in the whole stream. For example, if the first read
      // returned 65,536 bytes, the next byte must be 65,536 % 251 = 25.
      for (std::size_t i = 0; i < n; ++i) same = same && buf[i] == static_cast<std::uint8_t>((total + i) % 251);
      total += n;
    }
    EXPECT_EQ(total, 5'000'000u);
    EXPECT_TRUE(same);

    // 12 MB echoed: more than the 10 MB send window, written while reading.
    const auto data = pattern(12'000'000);
    auto echo = must(co_await conn->open_bidi(), "open_bidi");
    // Writes twelve 1,000,000-byte slices, then finishes.
    auto writer = [&]() -> awaitable<bool> {
      for (std::size_t off = 0; off < data.size(); off += 1'000'000)
        must(co_await echo.send.write(std::span(data).subspan(off, 1'000'000)), "write");
      must(echo.send.finish(), "finish");
      co_return true;
    };
    auto reader = [&]() -> awaitable<std::vector<std::uint8_t>> {
      // 20,000,000 leaves room above the 12,000,000 bytes expected.
      co_return must(co_await echo.recv.read_to_end(20'000'000), "read");
    };
    // operator&& runs writer and reader together and waits for both, so echoed bytes are drained
    // while later slices are still being written. The result holds both values.
    auto [wrote, back] = co_await (writer() && reader());
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(back == data);
    co_return true;
  });
}

// Each case names a server certificate, the two ConnectOptions flags and the host. failure holds
// the text expected after the fixed TLS error prefix.
TEST_F(QuicPeerTest, CertificateChecks) {
  struct Case {
    const char* server;
    bool allow_invalid_certificates;
    bool allow_invalid_hostnames;
    const char* failure;  // nullptr: connects
    const char* host = "localhost";
  };
  // Skipping certificate checks accepts all three servers. Skipping only hostname checks accepts
  // the wrong name but still rejects the expired certificate.
  const Case cases[] = {
      {"right", false, false, nullptr},
      // an IP literal is checked against the certificate's IP addresses
      {"right", false, false, nullptr, "127.0.0.1"},
      {"wrong", false, false, "certificate not valid for the server name", "127.0.0.1"},
      {"wrong", false, false, "certificate not valid for the server name"},
      {"expired", false, false, "certificate expired"},
      {"right", false, true, nullptr},
      {"wrong", false, true, nullptr},
      {"expired", false, true, "certificate expired"},
      {"right", true, false, nullptr},
      {"wrong", true, false, nullptr},
      {"expired", true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.server << " host=" << c.host << " certs=" << c.allow_invalid_certificates
                                    << " names=" << c.allow_invalid_hostnames);
    // The braced pair gives ConnectOptions the two flags in this order.
    auto r = try_connect(port(c.server), {c.allow_invalid_certificates, c.allow_invalid_hostnames}, c.host);
    if (c.failure == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, that is when r holds
      // an error, so r-> has a value there.
      EXPECT_FALSE(r.has_value()) << r->message();
    } else {
      // ASSERT_TRUE returns from the test on failure, so r is never dereferenced empty below.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->kind, ConnectError::Kind::TlsHandshake);
      EXPECT_EQ(r->message(), std::string("failed to secure connection because invalid peer certificate: ") + c.failure);
    }
  }
}

// Trust in the test CA comes only from certificate locations in the environment. With
// SSL_CERT_FILE cleared the handshake fails with unknown issuer, and pointing SSL_CERT_DIR at a
// directory holding the CA lets it succeed.
TEST_F(QuicPeerTest, TrustComesFromEnvironmentOrSystemStore) {
  {
    // The system store does not know the test CA.
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    auto r = try_connect(port("right"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, ConnectError::Kind::TlsHandshake);
    EXPECT_NE(r->message().find("unknown issuer"), std::string::npos) << r->message();
  }
  {
    // The CA is copied into a directory under the peer's working directory, and overwrite_existing
    // lets the copy succeed when the file is already there.
    const auto dir = std::filesystem::path(peer_->dir) / "trust-dir";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(peer_->ca, dir / "ca.pem", std::filesystem::copy_options::overwrite_existing);
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv cdir("SSL_CERT_DIR", dir.string());
    auto r = try_connect(port("right"));
    EXPECT_FALSE(r.has_value()) << r->message();
  }
}

// Covers resets and STOP_SENDING in both directions, each with its application error code.
TEST_F(QuicPeerTest, StreamResetAndStopCodes) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    ConnPtr conn = co_await connect(ex, port("right"));

    // The peer resets its sending side.
    auto a = must(co_await conn->open_bidi(), "open_bidi");
    must(co_await a.send.write(ascii("!reset 77\n")), "write");
    auto ra = co_await a.recv.read_to_end(1024);
    EXPECT_FALSE(ra.ok());
    if (!ra.ok()) {
      EXPECT_EQ(ra.error().kind, StreamError::Kind::Reset);
      EXPECT_EQ(ra.error().code, 77u);
    }

    // The peer asks us to stop sending.
    auto b = must(co_await conn->open_bidi(), "open_bidi");
    must(co_await b.send.write(ascii("!stop 78\n")), "write");
    // stopped() resolves with the peer's STOP_SENDING code, and any later write fails as Stopped
    // with that code.
    EXPECT_EQ(must(co_await b.send.stopped(), "stopped"), std::optional<std::uint64_t>(78));
    auto wb = co_await b.send.write(ascii("more"));
    EXPECT_FALSE(wb.ok());
    if (!wb.ok()) {
      EXPECT_EQ(wb.error(), (StreamError{StreamError::Kind::Stopped, 78, std::nullopt}));
    }

    // Our reset and stop reach the peer with their codes.
    auto c = must(co_await conn->open_bidi(), "open_bidi");
    must(co_await c.send.write(ascii("hello")), "write");
    must(c.send.reset(91), "reset");
    auto d = must(co_await conn->open_bidi(), "open_bidi");
    must(co_await d.send.write(ascii("x")), "write");
    must(d.recv.stop(92), "stop");
    // The peer's event log is JSON, and entries are matched whole by kind, stream id and code.
    // Both halves of a bidi stream share one id, so d.send.id() names the stream stopped on its
    // receive side.
    const nlohmann::json want_reset = {{"kind", "reset"}, {"stream", c.send.id()}, {"code", 91}};
    const nlohmann::json want_stop = {{"kind", "stop"}, {"stream", d.send.id()}, {"code", 92}};
    bool seen = false;
    // Polls at most 600 times, 50 ms apart, about 30 s in all, until both events show up.
    for (int i = 0; i < 600 && !seen; ++i) {
      auto events = nlohmann::json::parse(co_await command(*conn, "!stream_events"));
      seen = std::find(events.begin(), events.end(), want_reset) != events.end() &&
             std::find(events.begin(), events.end(), want_stop) != events.end();
      if (!seen) co_await sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen);
    co_return true;
  });
}

TEST_F(QuicPeerTest, ApplicationCloseBothWays) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    // Ours, with code and reason, as the peer saw it.
    ConnPtr conn = co_await connect(ex, port("right"));
    // Closes with code 0x1234 (4,660) and a reason. closed() then reports LocallyClosed, and no
    // new stream can be opened.
    conn->close(0x1234, "bye now");
    const ConnectionError local = co_await conn->closed();
    EXPECT_EQ(local.kind, ConnectionError::Kind::LocallyClosed);
    auto after = co_await conn->open_bidi();
    EXPECT_FALSE(after.ok());

    // A second connection asks the peer for the closes it recorded, since the first can no longer
    // carry commands.
    ConnPtr probe = co_await connect(ex, port("right"));
    const nlohmann::json want = {{"code", 0x1234}, {"reason", "bye now"}};
    bool seen = false;
    for (int i = 0; i < 600 && !seen; ++i) {  // the peer reports a close only after its closing period
      auto closes = nlohmann::json::parse(co_await command(*probe, "!closes"));
      seen = std::find(closes.begin(), closes.end(), want) != closes.end();
      if (!seen) co_await sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen);

    // The peer's, seen by a pending read and by closed().
    auto pending = must(co_await probe->open_bidi(), "open_bidi");
    // This stream is never finished, so its receive side stays open until the connection ends.
    must(co_await pending.send.write(ascii("waiting")), "write");
    auto s = must(co_await probe->open_bidi(), "open_bidi");
    // Makes the peer close the whole connection with code 42 and that reason, which closed() on
    // probe reports as PeerApplicationClose.
    must(co_await s.send.write(ascii("!close 42 server going away\n")), "write");
    const ConnectionError remote = co_await probe->closed();
    EXPECT_EQ(remote, (ConnectionError{ConnectionError::Kind::PeerApplicationClose, 42, "server going away"}));
    EXPECT_EQ(remote.message(), "closed by peer: server going away (code 42)");
    std::vector<std::uint8_t> buf(64);
    // Bytes of the echoed "waiting" are skipped. The first read that yields no data must be the
    // ConnectionLost error, and a clean end of stream fails the expectation.
    for (;;) {  // the echo may have arrived first
      auto r = co_await pending.recv.read_some(buf);
      if (r.ok() && *r > 0) continue;
      EXPECT_FALSE(r.ok());
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind, StreamError::Kind::ConnectionLost);
      }
      break;
    }
    co_return true;
  });
}

TEST_F(QuicPeerTest, PeerUniStreamLimitFollowsHeldStreams) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    ConnPtr conn = co_await connect(ex, port("right"));
    // !uni 30 has the peer open 30 uni streams, each carrying one byte equal to its index. With 20
    // held and none released, !limits reports 20, and raising the local limit to 30 lets the other
    // 10 through.
    EXPECT_EQ(co_await command(*conn, "!uni 30"), "ok");
    std::vector<RecvStream> held;
    for (int i = 0; i < 20; ++i) held.push_back(must(co_await conn->accept_uni(), "accept_uni"));
    EXPECT_EQ(co_await command(*conn, "!limits"), "20 100");

    conn->set_max_concurrent_uni_streams(30);
    for (int i = 20; i < 30; ++i) {
      held.push_back(must(co_await conn->accept_uni(), "accept_uni"));
      auto content = must(co_await held.back().read_to_end(16), "read");
      EXPECT_EQ(content, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
    }
    EXPECT_EQ(co_await command(*conn, "!limits"), "30 100");

    // Releasing the streams gives the peer new credit; lowering the limit takes
    // effect as credit is not renewed.
    conn->set_max_concurrent_uni_streams(10);
    held.clear();
    // After lowering the limit to 10 and releasing all 30 streams, the credit is 30 used plus 10
    // concurrent, which gives 40.
    EXPECT_EQ(co_await command(*conn, "!limits"), "40 100");
    co_return true;
  });
}

TEST_F(QuicPeerTest, AcceptsServerOpenedBidiStream) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    ConnPtr conn = co_await connect(ex, port("right"));
    EXPECT_EQ(co_await command(*conn, "!bidi"), "ok");
    auto s = must(co_await conn->accept_bidi(), "accept_bidi");
    std::string greeting;
    std::vector<std::uint8_t> buf(64);
    // The peer sends the 17-byte greeting without finishing, then echoes what it receives. The
    // loop collects all 17 bytes because read_some can return part of them, so read_to_end below
    // sees only the echo.
    while (greeting.size() < 17) {
      std::size_t n = must(co_await s.recv.read_some(buf), "read");
      if (n == 0) break;
      greeting.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(greeting, "hello from server");
    must(co_await s.send.write(ascii("abc")), "write");
    must(s.send.finish(), "finish");
    EXPECT_EQ(text(must(co_await s.recv.read_to_end(64), "read")), "abc");
    co_return true;
  });
}

TEST_F(QuicPeerTest, GarbageDatagramsAreIgnored) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    ConnPtr conn = co_await connect(ex, port("right"));
    // The peer sends 300 datagrams that the connection cannot decode. They count in
    // udp_rx_datagrams but neither close the connection nor disturb the stream.
    EXPECT_EQ(co_await command(*conn, "!garbage 300"), "ok");
    auto s = must(co_await conn->open_bidi(), "open_bidi");
    must(co_await s.send.write(ascii("still alive")), "write");
    must(s.send.finish(), "finish");
    EXPECT_EQ(text(must(co_await s.recv.read_to_end(64), "read")), "still alive");
    EXPECT_TRUE(conn->established());
    EXPECT_GE(conn->stats().udp_rx_datagrams, 300u);
    co_return true;
  });
}

TEST_F(QuicPeerTest, LossAndCongestionAreCounted) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    // This peer drops every 8th packet it receives.
    ConnPtr conn = co_await connect(ex, port("lossy"));
    // Uses a read limit of 4,000,000 as headroom over the 2,000,000 bytes echoed.
    const auto data = pattern(2'000'000);
    auto s = must(co_await conn->open_bidi(), "open_bidi");
    must(co_await s.send.write(data), "write");
    must(s.send.finish(), "finish");
    EXPECT_TRUE(must(co_await s.recv.read_to_end(4'000'000), "read") == data);
    const ConnectionStats st = conn->stats();
    EXPECT_GT(st.lost_packets, 0u);
    EXPECT_LT(st.lost_packets, st.udp_tx_datagrams);
    EXPECT_GT(st.udp_tx_loss(), 0.0);
    EXPECT_GT(st.congestion_events, 0u);
    // An ssthresh below UINT64_MAX shows that the congestion controller has set a threshold.
    EXPECT_LT(st.ssthresh, UINT64_MAX);
    co_return true;
  });
}

TEST_F(QuicPeerTest, RacingAttempts) {
  using namespace asio::experimental::awaitable_operators;
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    // Nothing answers on 127.0.0.1; the IPv6 attempt started 50 ms later wins.
    if (peer_->quic.count("right6") != 0) {
      const std::uint16_t p6 = port("right6");
      std::vector<udp::endpoint> addrs{udp::endpoint(asio::ip::make_address("127.0.0.1"), p6),
                                       udp::endpoint(asio::ip::make_address("::1"), p6)};
      ConnPtr conn = must(co_await quic_connect_addresses(ex, "localhost", addrs, ConnectOptions{}), "connect");
      EXPECT_EQ(conn->remote_endpoint().address().to_string(), "::1");
    }

    // When every attempt fails, the last failure is returned.
    const udp::endpoint wrong(asio::ip::make_address("127.0.0.1"), port("wrong"));
    // Both attempts reach the server whose certificate does not match localhost, so both fail in
    // the TLS handshake.
    const std::vector<udp::endpoint> twice{wrong, wrong};
    auto failed = co_await quic_connect_addresses(ex, "localhost", twice, ConnectOptions{});
    EXPECT_FALSE(failed.ok());
    if (!failed.ok()) {
      EXPECT_EQ(failed.error().kind, ConnectError::Kind::TlsHandshake);
    }

    // A server's rejection ends attempts at addresses that stay silent (as "localhost"
    // resolving to an unserved ::1 does) instead of waiting for their timeout.
    udp::socket silent(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The socket is bound to port 0, so the system picks a free port, and it is never read, so
    // packets sent to it get no reply.
    const std::vector<udp::endpoint> silent_first{silent.local_endpoint(), wrong};
    auto rejected = co_await quic_connect_addresses(ex, "localhost", silent_first, ConnectOptions{});
    EXPECT_FALSE(rejected.ok());
    if (!rejected.ok()) {
      EXPECT_EQ(rejected.error().message(),
                "failed to secure connection because invalid peer certificate: certificate not valid for the server name");
    }

    // An empty list fails at once.
    auto none = co_await quic_connect_addresses(ex, "localhost", std::vector<udp::endpoint>{}, ConnectOptions{});
    EXPECT_FALSE(none.ok());
    if (!none.ok()) {
      EXPECT_EQ(none.error().message(), "network unreachable");
    }

    // A caller's deadline abandons attempts that never get an answer.
    asio::steady_timer deadline(ex, std::chrono::milliseconds(300));
    const std::vector<udp::endpoint> silent_only{silent.local_endpoint()};
    auto attempt = [&]() -> awaitable<std::optional<vorn::Result<ConnPtr, ConnectError>>> {
      co_return co_await quic_connect_addresses(ex, "localhost", silent_only, ConnectOptions{});
    };
    // operator|| completes with whichever side finishes first and cancels the other. Index 1 means
    // the 300 ms timer beat an attempt at the silent address.
    auto raced = co_await (attempt() || deadline.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    co_return true;
  });
}

}  // namespace
