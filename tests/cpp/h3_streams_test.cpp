// Decision logic of the HTTP/3 stream shells, without a network: the grant of
// concurrent WebTransport streams, the verdicts on the peer's control stream
// and the answers to server-opened bidirectional streams.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "client/session_path.hpp"
#include "common/log.hpp"
#include "test_util.hpp"
#include "transport/deadline.hpp"
#include "transport/h3_streams.hpp"
#include "transport/webtransport.hpp"

namespace {

using namespace vorn;
using namespace vorn::h3;
using namespace vorn::test;

// Routes logging to a capture sink at Debug level for each test and detaches it afterwards. Tests
// call take() to discard earlier entries or to read what a single step logged.
class H3StreamLog : public ::testing::Test {
 protected:
  void SetUp() override { log::set_sink(sink_, log::Level::Debug); }
  void TearDown() override { log::set_sink(nullptr, log::Level::Off); }
  std::shared_ptr<LogCapture> sink_ = std::make_shared<LogCapture>();
};

// Nine opens announce nothing (nullopt), and the tenth raises the limit to 30. Nine releases keep
// 30, and the tenth lowers it to 10.
TEST(H3StreamGrant, RaisesAtTheTenthAndLowersAfterAllTen) {
  UniStreamGrant g;
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(g.on_open(), std::nullopt) << i;
  EXPECT_EQ(g.on_open(), 30u);
  EXPECT_EQ(g.limit(), 30u);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(g.on_release(), std::nullopt) << i;
  EXPECT_EQ(g.on_release(), 10u);
  EXPECT_EQ(g.open(), 0u);
  // A release without an open stream changes nothing.
  EXPECT_EQ(g.on_release(), std::nullopt);
  EXPECT_EQ(g.limit(), 10u);
  // From 10 the first open stream raises the grant again.
  EXPECT_EQ(g.on_open(), 20u);
}

// A random walk of opens and releases checks after every step that the limit is at least open+10
// (or kMaxLimit, if lower), stays below open+30, and never passes kMaxLimit. For example, with 5
// open, any limit from 15 to 34 is accepted.
TEST(H3StreamGrant, AlwaysLeavesRoomUpToTheCapAndStaysBounded) {
  std::mt19937 rng(5);
  UniStreamGrant g;
  std::uint32_t highest = 0;
  for (int step = 0; step < 100000; ++step) {
    // Releases happen only while something is open, and opens stop at 500, so the walk also spends
    // time above the cap.
    if (g.open() > 0 && rng() % 2 == 0) {
      (void)g.on_release();
    } else if (g.open() < 500) {
      (void)g.on_open();
    }
    ASSERT_GE(g.limit(), std::min(g.open() + 10, UniStreamGrant::kMaxLimit));
    ASSERT_LT(g.limit(), g.open() + 30);
    ASSERT_LE(g.limit(), UniStreamGrant::kMaxLimit);
    highest = std::max(highest, g.open());
  }
  EXPECT_GT(highest, UniStreamGrant::kMaxLimit);  // the walk went past the cap
}

TEST(H3StreamGrant, StopsGrowingAtTheCapAndShrinksAsBefore) {
  UniStreamGrant g;
  std::vector<std::uint32_t> raised;
  for (std::uint32_t i = 0; i < 3 * UniStreamGrant::kMaxLimit; ++i)
    if (auto limit = g.on_open()) raised.push_back(*limit);
  EXPECT_EQ(raised.back(), UniStreamGrant::kMaxLimit);
  EXPECT_EQ(g.limit(), UniStreamGrant::kMaxLimit);
  // Releasing the streams held beyond the cap changes nothing; below it the rule lowers the grant.
  while (g.open() > UniStreamGrant::kMaxLimit - 29) EXPECT_EQ(g.on_release(), std::nullopt);
  EXPECT_EQ(g.on_release(), UniStreamGrant::kMaxLimit - 20);
  // The cap must equal the QUIC connection's limit on remote unidirectional streams.
  EXPECT_EQ(quic::QuicConnection::kMaxRemoteUniStreams, UniStreamGrant::kMaxLimit);
}

// Builds a settings frame with only the two datagram fields set.
Frame settings_frame(std::uint64_t dgram, std::uint64_t draft) {
  Settings s;
  s.h3_datagram = dgram;
  s.h3_datagram_draft4 = draft;
  return Frame(s);
}

// The first control-stream frame passes only as a decoded Settings frame that enables datagrams
// through either field set to 1; a value of 2 counts as disabled. Any other frame, decode error or
// end of stream closes with one shared verdict. peer_settings must be present exactly when no
// verdict is returned.
TEST_F(H3StreamLog, ControlFirstFrame) {
  struct Case {
    const char* name;
    ReadOutcome first;
    std::optional<ConnectionClose> verdict;
    std::vector<std::pair<log::Level, std::string>> logs;
  };
  const ConnectionClose bad_first{0x109, "first frame must be a valid settings frame"};
  const std::vector<Case> cases = {
      {"reserved frame", Frame(ReservedFrame{0x21, {1}}), bad_first, {}},
      {"data frame", Frame(DataFrame{{1}}), bad_first, {}},
      {"end of stream", EndOfStream{}, bad_first, {}},
      {"bad settings", FrameError::of_settings(SettingsError::repeated(0x33)), bad_first, {}},
      {"unknown frame", FrameError::unknown_frame(7), bad_first, {}},
      {"no datagrams",
       settings_frame(0, 0),
       ConnectionClose{0x10a, "datagrams must be enabled"},
       {{log::Level::Debug, "received " + Settings{}.debug_string()},
        {log::Level::Error, "rejected connection because of invalid settings: datagrams must be enabled"}}},
      {"datagram value 2", settings_frame(2, 0), ConnectionClose{0x10a, "datagrams must be enabled"}, {}},
      {"draft datagrams only", settings_frame(0, 1), std::nullopt, {}},
      {"datagrams", settings_frame(1, 0), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    ControlStreamCheck check;
    EXPECT_EQ(check.on_read(c.first), c.verdict) << c.name;
    EXPECT_EQ(check.peer_settings().has_value(), !c.verdict.has_value()) << c.name;
    auto logs = sink_->take();
    // Logs are compared only for cases that list them; an empty list leaves logging unchecked.
    if (!c.logs.empty()) {
      EXPECT_EQ(logs, c.logs) << c.name;
    }
  }
}

// After valid settings, reserved frames are ignored and unknown types close the connection with
// their type logged in hex. Other known frames, including a second settings frame, are forbidden.
// Decode errors close as unexpected, and end of stream closes it as well.
TEST_F(H3StreamLog, ControlAfterSettings) {
  struct Case {
    const char* name;
    ReadOutcome next;
    std::optional<ConnectionClose> verdict;
    std::string log;
  };
  const ConnectionClose forbidden{0x105, "received forbidden frame in control stream"};
  HeaderSection section;
  section.pseudo.status = "200";
  const std::vector<Case> cases = {
      {"reserved frame", Frame(ReservedFrame{0x40, {}}), std::nullopt, ""},
      {"goaway", FrameError::unknown_frame(0x07), ConnectionClose{0x105, "received unknown frame in control stream"},
       "received unknown frame of type 0x07 in control stream"},
      {"max push id", FrameError::unknown_frame(0x0d), ConnectionClose{0x105, "received unknown frame in control stream"},
       "received unknown frame of type 0x0d in control stream"},
      {"data", Frame(DataFrame{{}}), forbidden, "received unexpected " + Frame(DataFrame{{}}).debug_string() + " in control stream"},
      {"headers", Frame(HeadersFrame(section)), forbidden, ""},
      {"second settings", settings_frame(1, 0), forbidden, ""},
      {"webtransport stream", Frame(WebTransportStreamFrame{0}), forbidden, ""},
      {"cut frame", FrameError::incomplete(9), ConnectionClose{0x106, "unexpected error"},
       "unexpected error in control: not enough data in buffer"},
      {"oversized frame", FrameError::too_large(1 << 21, 1 << 20), ConnectionClose{0x106, "unexpected error"}, ""},
      {"end of stream", EndOfStream{}, ConnectionClose{0x104, "control stream closed"}, ""},
  };
  for (const auto& c : cases) {
    ControlStreamCheck check;
    // Each case starts from accepted settings with their logs discarded, so only the next frame's
    // logging is compared.
    ASSERT_EQ(check.on_read(settings_frame(1, 1)), std::nullopt);
    (void)sink_->take();
    EXPECT_EQ(check.on_read(c.next), c.verdict) << c.name;
    auto logs = sink_->take();
    // A case with log text must produce exactly that one error line. Cases without text are
    // checked for silence only when they pass or end the stream; other closes leave logging
    // unchecked.
    if (!c.log.empty()) {
      ASSERT_EQ(logs.size(), 1u) << c.name;
      EXPECT_EQ(logs[0], std::make_pair(log::Level::Error, c.log)) << c.name;
    } else if (!c.verdict || c.verdict->code == 0x104) {
      EXPECT_TRUE(logs.empty()) << c.name;
    }
  }
}

// Builds a request section with fixed scheme and authority and the given method, protocol and
// path.
HeaderSection request(std::string method, std::optional<std::string> protocol, std::string path) {
  HeaderSection s;
  s.pseudo.method = std::move(method);
  s.pseudo.scheme = "https";
  s.pseudo.authority = "example.test";
  s.pseudo.path = std::move(path);
  s.pseudo.protocol = std::move(protocol);
  return s;
}

// With 0 as the second argument, a stream frame for session 0 is released and one for session 1 is
// reset. Read failures and initial frames that are neither HEADERS nor a stream frame are stopped
// with an error log. HEADERS go to the client judge, whose status becomes the Reply: 421 for GET,
// 501 for a valid CONNECT, 400 for a bad version.
TEST_F(H3StreamLog, ServerBidiAnswers) {
  using Kind = BidiStreamAnswer::Kind;
  struct Case {
    const char* name;
    ReadOutcome first;
    BidiStreamAnswer answer;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"ends before a frame", EndOfStream{}, {Kind::Stop, 0x10d, {}}, "failed reading a full frame in h3 request stream"},
      {"ends inside a frame", FrameError::incomplete(5), {Kind::Stop, 0x10d, {}},
       "failed reading a full frame in h3 request stream"},
      {"undecodable", FrameError::unknown_frame(2), {Kind::Stop, 0x10d, {}},
       "failed reading a full frame in h3 request stream"},
      {"foreign session", Frame(WebTransportStreamFrame{1}), {Kind::Reset, 0x10b, {}},
       "webtransport request for invalid session id"},
      {"own session", Frame(WebTransportStreamFrame{0}), {Kind::Release, 0, {}}, ""},
      {"get", Frame(HeadersFrame(request("GET", std::nullopt, "/"))), {Kind::Reply, 0x100, "421"}, ""},
      {"connect with query",
       Frame(HeadersFrame(request("CONNECT", "webtransport", "/room?api-version=v2&version=2.1.0&uid=x"))),
       {Kind::Reply, 0x100, "501"},
       ""},
      {"connect with bad version", Frame(HeadersFrame(request("CONNECT", "webtransport", "/room?version=banana"))),
       {Kind::Reply, 0x100, "400"}, ""},
      {"data first", Frame(DataFrame{{1, 2}}), {Kind::Stop, 0x10d, {}},
       "did not receive an initial headers frame on new request"},
      {"settings first", settings_frame(1, 0), {Kind::Stop, 0x10d, {}},
       "did not receive an initial headers frame on new request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_server_bidi_stream(c.first, 0, vorn::client::judge_server_request), c.answer) << c.name;
    auto logs = sink_->take();
    // Each case must log exactly its listed error line, or nothing at all.
    if (c.log.empty()) {
      EXPECT_TRUE(logs.empty()) << c.name;
    } else {
      ASSERT_EQ(logs.size(), 1u) << c.name;
      EXPECT_EQ(logs[0], std::make_pair(log::Level::Error, c.log)) << c.name;
    }
  }
  // The transport's own judge knows no query: every WebTransport request gets "501".
  EXPECT_EQ(refuse_request(request("CONNECT", "webtransport", "/room?version=banana").pseudo, HeaderMap{}), "501");
  EXPECT_EQ(refuse_request(request("GET", std::nullopt, "/").pseudo, HeaderMap{}), "421");
}

// Waits up to `d`; an operation that honours cancellation like the QUIC waits.
asio::awaitable<Result<int, std::string>> wait_for(std::chrono::milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  // redirect_error stores a cancellation in ec rather than throwing, so a cancelled wait returns
  // an error result.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err(std::string("cancelled"));
  co_return value;
}

// The 1 ms wait under a 10 s deadline yields its value 7. The hour-long wait under 20 ms yields an
// empty optional, and done shows that control resumed after it.
TEST(H3StreamDeadline, ResultOrTimeoutAndTheLoserIsCancelled) {
  using namespace std::chrono_literals;
  asio::io_context io;
  std::optional<Result<int, std::string>> fast, slow;
  bool done = false;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        fast = co_await transport::with_deadline(wait_for(1ms, 7), 10s);
        slow = co_await transport::with_deadline(wait_for(1h, 8), 20ms);
        done = true;
      },
      asio::detached);
  // run_for bounds the run at 30 s, so a deadline that never fires cannot hang the test.
  io.run_for(30s);
  EXPECT_TRUE(done);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->value_or(0), 7);
  EXPECT_FALSE(slow.has_value());
  // The hour-long wait was cancelled rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
