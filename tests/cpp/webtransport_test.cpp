// WebTransport sessions end to end on loopback: against scripted aioquic peers
// (tests/cpp/peers/h3_peer.py) for every misbehaviour, and against the
// reference room server for sessions, datagrams and streams between peers.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/message_reader.hpp"
#include "client/session.hpp"
#include "client/session_path.hpp"
#include "client/uni_streams.hpp"
#include "common/log.hpp"
#include "common/msgpack.hpp"
#include "peers/peer_process.hpp"
#include "peers/room_server.hpp"
#include "peers/script_peer.hpp"
#include "test_util.hpp"
#include "transport/deadline.hpp"
#include "transport/h3_streams.hpp"
#include "transport/webtransport.hpp"
#include "wire/datagram.hpp"
#include "wire/hello.hpp"
#include "wire/socket_address.hpp"

namespace {

using namespace vorn;
using namespace vorn::h3;
using namespace vorn::test;
using asio::awaitable;
using ConnPtr = std::shared_ptr<quic::QuicConnection>;
using namespace std::chrono_literals;

// `op` within `limit`, or the test fails.
template <class T>
awaitable<T> within(awaitable<T> op, std::chrono::seconds limit = 20s) {
  // Awaits the operation under transport::with_deadline and turns a missed deadline into an
  // exception, so a hung peer fails the test after `limit` (20 s unless given) instead of stalling
  // the run; on success the inner value is moved out unchanged.
  auto r = co_await transport::with_deadline(std::move(op), limit);
  if (!r) throw std::runtime_error("timed out");
  co_return std::move(*r);
}

// Waits until the background tasks are back to `baseline` (they end once their
// connection has closed); returns the count seen last.
awaitable<std::size_t> tasks_settled(std::size_t baseline) {
  // Polls every 10 ms for at most 500 rounds, so it gives up after about 5 s and returns whatever
  // count it saw last; the caller's EXPECT_EQ against `baseline` then reports any task still
  // running.
  for (int i = 0; i < 500 && running_background_tasks() > baseline; ++i) co_await sleep_for(10ms);
  co_return running_background_tasks();
}

// The next server uni stream with its hello read. One IncomingUniStreams per
// session: the streams whose hellos it is reading go with it.
awaitable<std::optional<client::IncomingUniStream>> next_uni(client::IncomingUniStreams& in) {
  // Wrapping next() in a coroutine of its own gives within() an awaitable<T> to race against its
  // deadline.
  co_return co_await in.next();
}

// Collects every chunk of a uni stream after its hello until read_chunk yields an empty optional,
// which marks the end of the stream; a read error fails through must().
awaitable<Bytes> read_all(MessageReader<UniStream>& reader) {
  Bytes out;
  for (;;) {
    auto chunk = must(co_await reader.read_chunk(), "read");
    if (!chunk) co_return out;
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
}

// Serializes a hello into a fresh buffer; the encode result is discarded, so the test builds its
// streams from whatever bytes encode wrote.
Bytes encode_hello(const UniHello& h) {
  Bytes out;
  ByteWriter w(out);
  (void)h.encode(w);
  return out;
}

// ---------------------------------------------------------------------------
// Datagram prefix

// The prefix is the request stream's quarter stream ID in its shortest form.
TEST(SessionDatagrams, PrefixIsTheQuarterStreamId) {
  // Each case pairs a request stream ID with the expected prefix. Stream 256 has quarter ID 64,
  // which is past the 1-byte limit of 63, so it takes the 2-byte form 40 40. Stream 65536 has
  // quarter ID 16384, past the 2-byte limit of 16383, so it takes the 4-byte form 80 00 40 00.
  // 4·(2^30−1) yields the largest 4-byte value, and 4·2^30 is the first value that needs 8 bytes.
  struct Case {
    std::uint64_t request_stream;
    const char* prefix;
  };
  const Case cases[] = {
      {0, "00"},
      {4, "01"},
      {252, "3f"},
      {256, "40 40"},
      {65532, "7f ff"},
      {65536, "80 00 40 00"},
      {4 * ((std::uint64_t{1} << 30) - 1), "bf ff ff ff"},
      {std::uint64_t{4} << 30, "c0 00 00 00 40 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_stream);
    const SessionDatagrams datagrams(session_id_from_stream_id(c.request_stream));
    const Bytes prefix = hex(c.prefix);
    // The leading ee byte shows that start() appends the prefix after existing content and does
    // not overwrite the buffer.
    Bytes out = hex("ee");  // written behind what the buffer holds
    datagrams.start(out);
    EXPECT_EQ(out, cat({hex("ee"), prefix}));
    // datagram_size adds the prefix length to the payload size; stream 256 with 3 payload bytes
    // gives 2 + 3 = 5.
    EXPECT_EQ(datagrams.datagram_size(3), prefix.size() + 3);
    const Bytes whole = cat({prefix, hex("aa bb")});
    auto payload = datagrams.payload(whole);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload->data(), whole.data() + prefix.size());  // a view, not a copy
    EXPECT_EQ(payload->size(), 2u);
  }
}

// A session of ID 1 accepts any encoding of its own prefix, including the longer 2-byte and 8-byte
// forms. Any other ID becomes OtherSession carrying the decoded ID, so 80 00 40 00 reports 0x4000.
// Input cut off inside the prefix, or empty input, becomes Malformed with ID 0.
TEST(SessionDatagrams, OnlyTheSessionsOwnReachIt) {
  using Kind = DatagramDrop::Kind;
  const SessionDatagrams datagrams(1);
  struct Case {
    const char* in;
    Result<Bytes, DatagramDrop> payload;
  };
  const Case cases[] = {
      {"01 aa bb", hex("aa bb")},
      {"01", Bytes{}},
      {"40 01 aa", hex("aa")},                         // a longer form of the same ID
      {"c0 00 00 00 00 00 00 01 aa", hex("aa")},
      {"00 aa", err(DatagramDrop{Kind::OtherSession, 0})},
      {"02", err(DatagramDrop{Kind::OtherSession, 2})},
      {"80 00 40 00 aa", err(DatagramDrop{Kind::OtherSession, 0x4000})},
      {"", err(DatagramDrop{Kind::Malformed, 0})},
      {"40", err(DatagramDrop{Kind::Malformed, 0})},      // cut inside the prefix
      {"80 00 01", err(DatagramDrop{Kind::Malformed, 0})},
      {"c0 00 00 00 00 00 00", err(DatagramDrop{Kind::Malformed, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Bytes in = hex(c.in);
    auto got = datagrams.payload(in);
    // Success and failure must agree before value() or error() is read, because reading the wrong
    // side of a Result is not checked here.
    ASSERT_EQ(got.ok(), c.payload.ok());
    if (got.ok()) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), c.payload.value());
    } else {
      EXPECT_EQ(got.error(), c.payload.error());
    }
  }
}

// Any session's prefix, as the host writes it in front of a voice datagram.
TEST(SessionDatagrams, SplitTakesThePrefixOfAnySession) {
  // prefix holds the expected prefix length, and nullopt means split_datagram must refuse the
  // input. The first two bits of the first byte select a length of 1, 2, 4 or 8 bytes; 40 02
  // therefore needs two bytes, and a lone 40 is too short.
  struct Case {
    const char* in;
    std::optional<std::size_t> prefix;
    std::uint64_t session_id = 0;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"00 01", 1, 0},
      {"3f", 1, 63},
      {"40 01 02", 2, 1},
      {"40", std::nullopt},
      {"80 00 00 01 00", 4, 1},
      {"c0 00 00 00 00 00 00 01", 8, 1},
      {"c0 00 00 00 00 00 00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Bytes in = hex(c.in);
    auto parts = split_datagram(in);
    ASSERT_EQ(parts.has_value(), c.prefix.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->session_id, c.session_id);
    // Prefix and payload must be views into the input itself, starting at its first byte and
    // directly after the prefix.
    EXPECT_EQ(parts->prefix.data(), in.data());
    EXPECT_EQ(parts->prefix.size(), *c.prefix);
    EXPECT_EQ(parts->payload.data(), in.data() + *c.prefix);
    EXPECT_EQ(parts->payload.size(), in.size() - *c.prefix);
  }
}

// ---------------------------------------------------------------------------
// Scripted peer

const vorn::test::ScriptInfo& h3_peer() {
  // The function-local static starts one h3_peer.py process on first use and shares it across
  // every WebTransportPeer test for the rest of the run.
  static ScriptPeer peer("h3_peer.py", {});
  return peer.info();
}

class WebTransportPeer : public ::testing::Test {
 protected:
  // The capture sink records Trace and above, so tests can check for the log lines the client
  // writes when it rejects peer behaviour.
  void SetUp() override {
    log::set_sink(log_, log::Level::Trace);
    start(h3_peer());
  }
  // Detaching the sink keeps later tests from writing into this fixture's capture after it is
  // gone.
  void TearDown() override { log::set_sink(nullptr, log::Level::Off); }

  // Skips unless the peer of `info` runs; else trusts its CA and notes the background tasks.
  void start(const vorn::test::ScriptInfo& info) {
    // The skip happens before the ready JSON is read, so a missing interpreter or peer never
    // reaches the at("port") lookups.
    if (!info.skip_reason.empty()) VORN_SKIP_WITHOUT(info.skip_reason);
    port_ = info.ready.at("port").get<std::uint16_t>();
    trust_.emplace(info.ready.at("ca").get<std::string>());
    // The baseline is taken before any session opens, so tasks_settled can later confirm that
    // every task started by the test has ended.
    baseline_ = running_background_tasks();
  }

  // A session whose request names `scenario` as its path.
  awaitable<Result<WebTransportSession, client::ConnectError>> open(asio::any_io_executor ex, std::string scenario) {
    // The scenario becomes the URL path, and the scripted peer picks its behaviour from that path,
    // e.g. "/echo" or "/status/404".
    auto path = must(client::build_path("https://localhost" + scenario, "2.1.0", client::ApiVersion::V2), "build_path");
    co_return co_await client::open_room_session(ex, "localhost", port_, path, {});
  }

  // Sends one command on a session bidi stream and returns the answer.
  static awaitable<std::string> command(WebTransportSession& s, const std::string& line) {
    // The peer reads a line of the form "!<command>\n" on a fresh session bidi stream. finish()
    // marks the end of the request so the peer answers, and the answer is read to the end with a
    // cap of 1 MiB.
    auto stream = must(co_await open_webtransport_bidi_stream(*s.connection(), s.session_id()), "open bidi");
    must(co_await stream.send.write(ascii("!" + line + "\n")), "write");
    must(stream.send.finish(), "finish");
    co_return text(must(co_await stream.recv.read_to_end(1 << 20), "read"));
  }

  // Drives the acceptor of `s` until the connection accepts no more streams.
  static void drain_uni_streams(asio::any_io_executor ex, WebTransportSession& s) {
    // The detached loop keeps accepting incoming uni streams while the test awaits other work, and
    // it ends when next() yields an empty optional. It captures `s` by reference, so the session
    // has to outlive the loop.
    asio::co_spawn(
        ex,
        [&s]() -> awaitable<void> {
          while (co_await s.uni_streams().next()) {
          }
        },
        asio::detached);
  }

  std::uint16_t port_ = 0;
  std::size_t baseline_ = 0;
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::optional<vorn::test::TrustOnly> trust_;
};

TEST_F(WebTransportPeer, SessionCarriesStreamsAndDatagrams) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    auto session = must(co_await within(open(ex, "/echo")), "open");
    // The first session of a connection sits on request stream 0, so its ID is 0 and its datagram
    // prefix is the single byte 00.
    EXPECT_EQ(session.session_id(), 0u);
    ConnPtr conn = session.connection();
    client::IncomingUniStreams hellos(session.uni_streams());

    // The peer saw exactly our control stream preamble.
    EXPECT_EQ(co_await within(command(session, "control")), "0004170801330180ffd27701ab60374201c0000000c671706a01");

    // Datagrams pass unchanged, session prefix included.
    const Bytes dgram = {0x00, 'p', 'i', 'n', 'g'};
    // The datagram goes through the raw connection with its 00 prefix already in place, so the
    // echo must come back byte for byte, prefix included.
    must(conn->send_datagram(dgram), "send_datagram");
    EXPECT_EQ(must(co_await within(conn->read_datagram()), "read_datagram"), dgram);

    // A session bidi stream: header first, then our bytes come back.
    auto bidi = must(co_await open_webtransport_bidi_stream(*conn, session.session_id()), "open bidi");
    const Bytes big = pattern(300'000);
    must(co_await bidi.send.write(big), "write");
    must(bidi.send.finish(), "finish");
    EXPECT_EQ(must(co_await within(bidi.recv.read_to_end(1 << 20)), "read"), big);

    // A session uni stream with a hello comes back as a server uni stream,
    // hello decoded and the reader positioned after it.
    const UniHello hello{{0x22, 3, 4}};
    auto uni = must(co_await open_webtransport_uni_stream(*conn, session.session_id()), "open uni");
    Bytes content = encode_hello(hello);
    // The payload is 500 000 bytes with a pattern seed different from the bidi test, so any mix-up
    // between the two streams shows up as a mismatch.
    const Bytes payload = pattern(500'000, 7);
    content.insert(content.end(), payload.begin(), payload.end());
    must(co_await uni.write(content), "write");
    must(uni.finish(), "finish");
    {
      auto in = co_await within(next_uni(hellos));
      EXPECT_TRUE(in.has_value());
      if (in) {
        EXPECT_EQ(in->session_id, 0u);
        EXPECT_EQ(in->hello, hello);
        // While `in` is held, the tracker counts one open stream; leaving the block drops it and
        // the count returns to 0.
        EXPECT_EQ(session.uni_streams().tracker()->grant().open(), 1u);
        EXPECT_EQ(co_await within(read_all(in->reader)), payload);
      }
    }
    EXPECT_EQ(session.uni_streams().tracker()->grant().open(), 0u);

    // Ten held at once raise the grant to 30; dropping all ten lowers it to 10.
    for (int i = 0; i < 10; ++i) {
      // Each of the ten streams carries a distinct hello address from 0 to 9 and no payload.
      auto s = must(co_await open_webtransport_uni_stream(*conn, session.session_id()), "open uni");
      must(co_await s.write(encode_hello(UniHello{{static_cast<std::uint64_t>(i), 0, 0}})), "write");
      must(s.finish(), "finish");
    }
    // Streams count from their acceptance, before their hellos are read.
    std::vector<client::IncomingUniStream> held;
    for (int i = 0; i < 10; ++i) {
      auto in = co_await within(next_uni(hellos));
      if (!in) break;
      held.push_back(std::move(*in));
    }
    EXPECT_EQ(held.size(), 10u);
    // With ten streams held the grant is 30. Dropping nine of them leaves it at 30, and it falls
    // back to 10 only once the last one is released.
    EXPECT_EQ(conn->max_concurrent_uni_streams(), 30u);
    while (held.size() > 1) {
      held.pop_back();
      EXPECT_EQ(conn->max_concurrent_uni_streams(), 30u);
    }
    held.clear();
    EXPECT_EQ(conn->max_concurrent_uni_streams(), 10u);
    EXPECT_FALSE(conn->close_reason().has_value());

    // Closing ends every background task of the session.
    EXPECT_GE(running_background_tasks(), baseline_ + 4);
    session.close(0, "");
    EXPECT_EQ(co_await tasks_settled(baseline_), baseline_);
    co_return true;
  });
}

TEST_F(WebTransportPeer, ResponseStatuses) {
  struct Case {
    const char* path;
    std::optional<std::string> error;  // nullopt: the session opens
  };
  // Each case opens its own session; error holds the exact message expected from ConnectError.
  // "/status/501" turns into an API-version message rather than a status number, and
  // "/status/none" and "/status/data" both turn into "444".
  const std::vector<Case> cases = {
      {"/status/404", "\"404\""},
      {"/status/201", "\"201\""},
      {"/status/501", "server does not support api version"},
      {"/status/none", "\"444\""},
      {"/status/data", "\"444\""},
      {"/status/extra", std::nullopt},
  };
  for (const auto& c : cases) {
    run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
      auto r = co_await within(open(ex, c.path));
      EXPECT_EQ(r.ok(), !c.error.has_value()) << c.path;
      if (!r.ok() && c.error) {
        // Status failures must be the Session alternative of ConnectError, not a transport or TLS
        // error.
        EXPECT_TRUE(std::holds_alternative<client::ConnectError::Session>(r.error().error)) << c.path;
        EXPECT_EQ(r.error().message(), *c.error) << c.path;
      }
      co_return true;
    });
  }
}

TEST_F(WebTransportPeer, ControlStreamVerdicts) {
  struct Case {
    const char* path;
    // close holds the expected code and reason for a connection the client itself closes; log is
    // an Error line that has to be captured, and an empty log is not checked.
    std::optional<std::pair<std::uint64_t, std::string>> close;  // nullopt: stays open
    std::string log;
  };
  const std::vector<Case> cases = {
      {"/control/goaway", {{0x105, "received unknown frame in control stream"}},
       "received unknown frame of type 0x07 in control stream"},
      {"/control/second", {{0x103, "multiple control streams per connection"}}, ""},
      {"/control/no-datagram", {{0x10a, "datagrams must be enabled"}},
       "rejected connection because of invalid settings: datagrams must be enabled"},
      {"/control/reserved-first", {{0x109, "first frame must be a valid settings frame"}}, ""},
      {"/control/end", {{0x104, "control stream closed"}}, ""},
      {"/control/garbage", {{0x105, "received unknown frame in control stream"}}, ""},
      {"/control/draft-datagram", std::nullopt, ""},
      {"/echo", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
      auto session = must(co_await within(open(ex, c.path)), c.path);
      ConnPtr conn = session.connection();
      if (c.close) {
        // The loop awaits uni streams until next() yields nothing, which happens once the
        // connection has closed. After that, close_reason() is set.
        client::IncomingUniStreams hellos(session.uni_streams());
        while (co_await within(next_uni(hellos))) {
        }
        auto reason = conn->close_reason();
        EXPECT_TRUE(reason.has_value()) << c.path;
        if (reason) {
          // LocallyClosed shows that the client, not the peer, ended the connection over what it
          // found on the peer's control stream.
          EXPECT_EQ(reason->kind, quic::ConnectionError::Kind::LocallyClosed) << c.path;
          EXPECT_EQ(reason->code, c.close->first) << c.path;
          EXPECT_EQ(reason->reason, c.close->second) << c.path;
        }
        if (!c.log.empty()) {
          EXPECT_TRUE(log_->has(log::Level::Error, c.log)) << c.path;
        }
      } else {
        drain_uni_streams(ex, session);
        // The peer's settings and a reserved frame after them have been read by
        // the time a round trip has passed.
        for (int i = 0; i < 3; ++i) EXPECT_EQ((co_await within(command(session, "control"))).size(), 52u);
        EXPECT_FALSE(conn->close_reason().has_value()) << c.path;
        EXPECT_TRUE(log_->has(log::Level::Debug, "received Settings")) << c.path;
      }
      session.close(0, "");
      // tasks_settled runs for every case, so a verdict path that leaves a task behind fails the
      // case named in the message.
      EXPECT_EQ(co_await tasks_settled(baseline_), baseline_) << c.path;
      co_return true;
    });
  }
}

// Waits for streams raced against a short timer, as a task that also waits for
// other things would: a stream whose header (or hello) is half read when the
// timer wins is kept and comes with a later call, so every stream arrives once.
TEST_F(WebTransportPeer, RacedWaitsLoseNoStream) {
  using namespace asio::experimental::awaitable_operators;
  // The count has to match the number of streams the peer trickles for "/uni/trickle".
  constexpr int kStreams = 20;  // TRICKLED_STREAMS of the peer
  for (const bool with_hello : {false, true}) {
    SCOPED_TRACE(with_hello ? "hello streams" : "raw streams");
    run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
      auto session = must(co_await within(open(ex, "/uni/trickle")), "open");
      client::IncomingUniStreams hellos(session.uni_streams());
      std::vector<int> seen(kStreams, 0);
      int timer_won = 0;
      // Every stream has to arrive before the loop ends. Timer wins are capped at 5000 so that a
      // lost stream ends the loop instead of spinning forever.
      for (int got = 0; got < kStreams && timer_won < 5000;) {
        // The 2 ms timer keeps winning races while a stream's header or hello is only half read.
        // This checks that a cancelled next() keeps partial progress for the following call.
        asio::steady_timer timer(ex, 2ms);
        std::string content;
        if (with_hello) {
          auto raced = co_await (hellos.next() || timer.async_wait(asio::use_awaitable));
          if (raced.index() == 1) {
            ++timer_won;
            continue;
          }
          auto& in = std::get<0>(raced);
          if (!in) break;
          EXPECT_LT(in->hello.socket.address, static_cast<std::uint64_t>(kStreams));
          content = text(co_await within(read_all(in->reader)));
          content = std::to_string(in->hello.socket.address) + " " + content;
        } else {
          auto raced = co_await (session.uni_streams().next() || timer.async_wait(asio::use_awaitable));
          if (raced.index() == 1) {
            ++timer_won;
            continue;
          }
          auto& in = std::get<0>(raced);
          if (!in) break;
          EXPECT_EQ(in->session_id, session.session_id());
          // Raw streams come without a hello read; wrapping them in a MessageReader reads all of
          // their bytes as content.
          MessageReader<UniStream> reader(std::move(in->stream));
          content = text(co_await within(read_all(reader)));
        }
        ++got;
        const auto at = content.rfind("stream ");
        if (at == std::string::npos) {
          ADD_FAILURE() << "unexpected content " << content;
          continue;
        }
        // The index follows the last "stream " marker in the content, 7 characters after where the
        // marker starts.
        const int index = std::stoi(content.substr(at + 7));
        if (index >= 0 && index < kStreams) ++seen[index];
        if (with_hello) {
          EXPECT_EQ(content.substr(0, content.find(' ')), std::to_string(index));
        }
      }
      // At least one timer win is needed, or the run never exercised a cancelled wait and the
      // check proves nothing.
      EXPECT_GT(timer_won, 0);
      // Every index must be seen exactly once: a 0 means a stream was lost, a 2 means one was
      // delivered twice.
      EXPECT_EQ(seen, std::vector<int>(kStreams, 1));
      co_return true;
    });
  }
}

TEST_F(WebTransportPeer, PeerUniStreamsByType) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    auto session = must(co_await within(open(ex, "/uni/streams")), "open");
    client::IncomingUniStreams hellos(session.uni_streams());
    // Push, reserved and QPACK streams are handled on the way; the stream with
    // a bad hello is skipped; the next one is delivered.
    auto in = co_await within(next_uni(hellos));
    EXPECT_TRUE(in.has_value());
    if (in) {
      // Address 5 is the first stream with a valid hello; every earlier one is handled on the way
      // or skipped.
      EXPECT_EQ(in->hello.socket.address, 5u);
      EXPECT_EQ(text(co_await within(read_all(in->reader))), "first payload");
    }
    EXPECT_TRUE(log_->has(log::Level::Warn,
                          "reading hello for new uni stream failed; invalid MessagePack data: reserved marker 0xc1"));
    EXPECT_TRUE(log_->has(log::Level::Error, "h3 push not implemented"));
    EXPECT_TRUE(log_->has(log::Level::Error, "failed reading stream type: "));

    drain_uni_streams(ex, session);
    // "report 3" asks the peer for its event log as JSON, and only the entries of kind stop are
    // collected by label and code.
    auto report = nlohmann::json::parse(co_await within(command(session, "report 3")));
    std::map<std::string, std::uint64_t> stops;
    for (const auto& e : report)
      if (e.at("kind") == "stop") stops[e.at("label").get<std::string>()] = e.at("code").get<std::uint64_t>();
    // Each of the three peer streams the client does not use has to be stopped with its own code,
    // and no other stream may be stopped.
    EXPECT_EQ(stops, (std::map<std::string, std::uint64_t>{
                         {"uni:push", 0x103}, {"uni:reserved", 0x103}, {"uni:qpack-encoder", 0x102}}));
    EXPECT_TRUE(log_->has(log::Level::Error, "received data on a stream, that was only kept open"));
    // None of these stream types may close the connection; they are handled one stream at a time.
    EXPECT_FALSE(session.connection()->close_reason().has_value());
    session.close(0, "");
    EXPECT_EQ(co_await tasks_settled(baseline_), baseline_);
    co_return true;
  });
}

// Streams stalled inside their stream type, their session ID and their hello
// hold up no later stream; each still counts as open until the connection ends.
TEST_F(WebTransportPeer, StalledStreamsHoldUpNoOther) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    auto session = must(co_await within(open(ex, "/uni/stalled")), "open");
    {
      client::IncomingUniStreams hellos(session.uni_streams());
      auto in = co_await within(next_uni(hellos));
      EXPECT_TRUE(in.has_value());
      if (in) {
        EXPECT_EQ(in->hello.socket.address, 5u);
        EXPECT_EQ(text(co_await within(read_all(in->reader))), "after the stalled ones");
      }
      // This count is taken while `in` is still held in this block, and the stalled streams are
      // counted as open alongside it.
      EXPECT_EQ(session.uni_streams().tracker()->grant().open(), 5u);
    }
    EXPECT_FALSE(session.connection()->close_reason().has_value());
    session.close(0, "");
    EXPECT_EQ(co_await tasks_settled(baseline_), baseline_);
    co_return true;
  });
}

TEST_F(WebTransportPeer, ServerOpenedBidiStreamsAreRefused) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    auto session = must(co_await within(open(ex, "/bidi/streams")), "open");
    // The peer's report lists, for each bidi stream it opened, the events it saw: fin, reset or
    // stop with a code, and reply with a status.
    auto report = nlohmann::json::parse(co_await within(command(session, "report 12")));
    std::map<std::string, std::vector<std::string>> seen;
    for (const auto& e : report) {
      std::string what = e.at("kind").get<std::string>();
      // Codes print in hex with a 0x prefix and statuses are appended, giving entries such as
      // "reply 501" or "stop 0x100".
      if (e.contains("code")) what += fmt::format(" {:#x}", e.at("code").get<std::uint64_t>());
      if (e.contains("status")) what += " " + e.at("status").get<std::string>();
      seen[e.at("label").get<std::string>()].push_back(what);
    }
    using V = std::vector<std::string>;
    // Each label is a different kind of stream the server opened; every one has to be refused in
    // its own way while the connection stays up.
    EXPECT_EQ(seen["foreign-session"], (V{"reset 0x10b", "stop 0x0"}));
    EXPECT_EQ(seen["own-session"], (V{"fin", "stop 0x0"}));
    EXPECT_EQ(seen["connect"], (V{"fin", "reply 501", "stop 0x100"}));
    EXPECT_EQ(seen["get"], (V{"fin", "reply 421", "stop 0x100"}));
    EXPECT_EQ(seen["data-first"], (V{"fin", "stop 0x10d"}));
    EXPECT_TRUE(log_->has(log::Level::Error, "webtransport request for invalid session id"));
    EXPECT_TRUE(log_->has(log::Level::Error, "did not receive an initial headers frame on new request"));
    EXPECT_FALSE(session.connection()->close_reason().has_value());
    co_return true;
  });
}

TEST_F(WebTransportPeer, EndOfRequestStreamClosesConnection) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    auto session = must(co_await within(open(ex, "/finish")), "open");
    // A finish by the peer on the session's request stream makes the client close the whole
    // connection. closed() resolves with that local close.
    auto reason = co_await within(session.connection()->closed());
    EXPECT_EQ(reason.kind, quic::ConnectionError::Kind::LocallyClosed);
    EXPECT_EQ(reason.code, 0x100u);
    EXPECT_EQ(reason.reason, "webtransport session was closed");
    EXPECT_TRUE(log_->has(log::Level::Error, "received additional data on web transport session stream"));
    co_return true;
  });
}

TEST_F(WebTransportPeer, GarbageEverywhereNeitherCrashesNorLeaks) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    auto session = must(co_await within(open(ex, "/garbage")), "open");
    ConnPtr conn = session.connection();
    client::IncomingUniStreams hellos(session.uni_streams());
    std::vector<std::uint64_t> addresses;
    // Every hello that decodes is recorded; the garbage streams in between are dropped without
    // ending the loop.
    while (auto in = co_await within(next_uni(hellos))) {
      addresses.push_back(in->hello.socket.address);
      if (in->hello.socket.address == 9) {
        EXPECT_EQ(text(co_await within(read_all(in->reader))), "after garbage");
      }
    }
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), 9u), addresses.end());
    // The control stream garbage ends it all.
    EXPECT_TRUE(conn->close_reason().has_value());
    if (conn->close_reason()) {
      EXPECT_EQ(conn->close_reason()->code, 0x105u);
    }
    session.close(0, "");
    EXPECT_EQ(co_await tasks_settled(baseline_), baseline_);
    co_return true;
  });
}

// ---------------------------------------------------------------------------
// Reference server

// The name of an externally tagged event, and the reader positioned at its value.
std::string event_name(msgpack::Reader& r) {
  // A bare string, either fixstr (0xa0 to 0xbf) or str8 (0xd9), is a variant without data and is
  // itself the name. Anything else is read as a map whose first key is the name. On a failed read
  // the name comes back empty.
  auto m = r.peek_marker();
  if (m.ok() && ((*m & 0xe0) == 0xa0 || *m == 0xd9)) return std::string(r.read_str().value_or(std::string_view{}));
  if (!r.read_map_len().ok()) return {};
  return std::string(r.read_str().value_or(std::string_view{}));
}

// Returns the peer ID only for a Joined event, by walking its fields and skipping values until the
// own_peer_id key. An unreadable ID becomes 0, and a missing one becomes nullopt.
std::optional<std::uint32_t> own_peer_id(const Bytes& event) {
  msgpack::Reader r(event);
  if (event_name(r) != "Joined") return std::nullopt;
  auto n = r.read_map_len();
  if (!n.ok()) return std::nullopt;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto key = r.read_str();
    if (!key.ok()) return std::nullopt;
    if (*key == "own_peer_id") return r.read_int<std::uint32_t>().value_or(0);
    if (!r.skip().ok()) return std::nullopt;
  }
  return std::nullopt;
}

// One joined room member: its session, the two halves of its room bidi stream kept apart, and the
// peer ID the server gave it.
struct Member {
  WebTransportSession session;
  // Both halves of the stream are optional because they only exist once join() has opened the
  // stream and moved them in.
  std::optional<MessageReader<quic::RecvStream>> events;
  std::optional<quic::SendStream> commands;
  std::uint32_t peer_id = 0;
};

class WebTransportServer : public WebTransportPeer {
 protected:
  // This replaces the base SetUp, so no log sink is set here. The inherited TearDown still
  // detaches the sink.
  void SetUp() override { start(room_server()); }

  // Opens a session and joins the room with the user's token.
  awaitable<Member> join(asio::any_io_executor ex, const std::string& user) {
    // Tokens are looked up by user name in the room server's ready JSON; at() throws for an
    // unknown user.
    const std::string token = room_server().ready.at("tokens").at(user).get<std::string>();
    auto path = must(client::build_path(fmt::format("https://127.0.0.1:{}", port_), "2.1.0", client::ApiVersion::V2), "path");
    auto opened = co_await within(client::open_room_session(ex, "127.0.0.1", port_, path, {}));
    Member m{must(std::move(opened), "open"), {}, {}, 0};
    auto room = must(co_await open_webtransport_bidi_stream(*m.session.connection(), m.session.session_id()), "bidi");
    Bytes hello;
    // The hello is the map {"Room": {"token": <token>}}, the same externally tagged form that
    // event_name reads.
    ByteWriter w(hello);
    (void)msgpack::write_map_len(w, 1);
    (void)msgpack::write_str(w, "Room");
    (void)msgpack::write_map_len(w, 1);
    (void)msgpack::write_str(w, "token");
    (void)msgpack::write_str(w, token);
    must(co_await room.send.write(hello), "write hello");
    m.commands.emplace(std::move(room.send));
    m.events.emplace(std::move(room.recv));
    // The server's first answer has to be Ok. Events before Joined are skipped until one of them
    // carries the member's own peer ID.
    auto answer = must(co_await within(m.events->next()), "answer");
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      msgpack::Reader r(*answer);
      EXPECT_EQ(event_name(r), "Ok");
    }
    for (;;) {
      auto event = must(co_await within(m.events->next()), "event");
      if (!event) throw std::runtime_error("room stream ended before Joined");
      if (auto id = own_peer_id(*event)) {
        m.peer_id = *id;
        break;
      }
    }
    co_return m;
  }
};

TEST_F(WebTransportServer, PeersExchangeDatagramsAndStreams) {
  run_coro([&](asio::any_io_executor ex) -> awaitable<bool> {
    // The members are optionals so that reset() can end both sessions at a chosen point before
    // checking the task count.
    std::optional<Member> alice_m(co_await join(ex, "alice"));
    std::optional<Member> bob_m(co_await join(ex, "bob"));
    Member& alice = *alice_m;
    Member& bob = *bob_m;
    EXPECT_NE(alice.peer_id, bob.peer_id);
    ConnPtr a = alice.session.connection();
    ConnPtr b = bob.session.connection();

    // A media datagram from alice reaches bob stamped with alice's peer ID,
    // each session's prefix written and checked by the session.
    Bytes media;
    ByteWriter w(media);
    must(Datagram{Datagram::Media{MediaHeader{}}}.serialize(w), "serialize");
    Bytes got;
    // Datagrams can be lost, so the send is retried up to 50 times with a 200 ms wait each. If
    // every try fails, `got` stays empty and the payload check below fails.
    for (int attempt = 0; attempt < 50 && got.empty(); ++attempt) {
      must(alice.session.send_datagram(media), "send_datagram");
      // Bob reads from the raw connection, so `got` still carries bob's session prefix, which
      // payload() strips and checks next.
      auto r = co_await transport::with_deadline(b->read_datagram(), 200ms);
      if (r && r->ok()) got = std::move(**r);
    }
    auto received = bob.session.datagrams().payload(got);
    EXPECT_TRUE(received.ok());
    if (received.ok()) {
      auto parsed = Datagram::parse(*received);
      EXPECT_TRUE(parsed.ok() && parsed->media_header() != nullptr);
      if (parsed.ok() && parsed->media_header() != nullptr) {
        EXPECT_EQ(parsed->media_header()->peer_id, alice.peer_id);
      }
    }

    // A socket stream from alice to bob: the server rewrites the hello's
    // address to name alice; the bytes after it arrive unchanged.
    auto out = must(co_await open_webtransport_uni_stream(*a, alice.session.session_id()), "open uni");
    // The hello names bob with label 1; the server has to rewrite the address to name alice and
    // pass priority 2 and label 3 through unchanged.
    Bytes content = encode_hello(UniHello{{SocketAddress::make(bob.peer_id, 1).bits(), 2, 3}});
    const Bytes payload = pattern(400'000, 3);
    content.insert(content.end(), payload.begin(), payload.end());
    must(co_await out.write(content), "write");
    must(out.finish(), "finish");
    client::IncomingUniStreams bob_hellos(bob.session.uni_streams());
    auto in = co_await within(next_uni(bob_hellos));
    EXPECT_TRUE(in.has_value());
    if (in) {
      EXPECT_EQ(in->session_id, bob.session.session_id());
      EXPECT_EQ(SocketAddress(in->hello.socket.address).remote_peer_id(), alice.peer_id);
      EXPECT_EQ(in->hello.socket.priority, 2);
      EXPECT_EQ(in->hello.socket.label, 3);
      EXPECT_EQ(co_await within(read_all(in->reader)), payload);
    }
    // Releasing bob's stream here returns its grant before the rest of the test.
    in.reset();

    // A second bidi stream of the session is refused by the server.
    auto extra = must(co_await open_webtransport_bidi_stream(*a, alice.session.session_id()), "open bidi");
    must(co_await extra.send.write(ascii("x")), "write");
    // The refusal shows up as a failed read on the extra stream, not as a closed connection for
    // either member.
    auto refused = co_await within(extra.recv.read_chunk());
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(a->close_reason().has_value());
    EXPECT_FALSE(b->close_reason().has_value());

    // Dropping both members ends their sessions, after which every background task they started
    // has to end.
    alice_m.reset();
    bob_m.reset();
    EXPECT_EQ(co_await tasks_settled(baseline_), baseline_);
    co_return true;
  });
}

}  // namespace
