// The room's shell, core and connect manager against a scripted pool: the
// status pattern, give-up rules, replay on reconnect and command handling.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "auth/token.hpp"
#include "client/connect_manager.hpp"
#include "client/room.hpp"
#include "client/as_tuple.hpp"
#include "client/room_core.hpp"
#include "common/msgpack_value.hpp"
#include "test_util.hpp"
#include "wire/datagram.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Turns a JSON claims text into a token through Token::sign_unsigned with no first argument, so
// each test can pick uid, rid, adr and aud per case.
std::string unsigned_token(const std::string& claims) {
  return Token::sign_unsigned(std::nullopt, test::ascii(claims));
}

const std::string kSfuToken =
    unsigned_token(R"({"uid":"u","cid":"c","rid":"r","adr":"127.0.0.1:1","aud":"sfu"})");

// Reader whose events the test pushes; ending it ends the session.
class ScriptedReader final : public SessionReader {
 public:
  explicit ScriptedReader(std::shared_ptr<AsyncQueue<WebTransportEvent>> q) : q_(std::move(q)) {}
  // The receive completes with an error code once the queue can deliver no more (as after
  // close_senders), and that is turned into nullopt, the end of the session.
  asio::awaitable<std::optional<WebTransportEvent>> next() override {
    auto [ec, ev] = co_await q_->async_receive(co_await asio::this_coro::executor, as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(ev);
  }
  // Non-blocking counterparts over the same queue: try_next pops what is already queued, ended
  // reports the queue drained, and set_wake hands the callback to the queue's notify hook.
  std::optional<WebTransportEvent> try_next() override { return q_->try_pop(); }
  bool ended() const override { return q_->drained(); }
  void set_wake(std::function<void()> wake) override { q_->set_notify(std::move(wake)); }

 private:
  std::shared_ptr<AsyncQueue<WebTransportEvent>> q_;
};

// Records every RPC call and datagram under `mutex`, since the room writes from the pool thread
// while the test thread reads the vectors.
class RecordingWriter final : public SessionWriter {
 public:
  explicit RecordingWriter(Url uri) : uri_(std::move(uri)) {}
  const Url& server_uri() const override { return uri_; }
  std::uint64_t session_id() const override { return 0; }
  const h3::SessionDatagrams& datagrams() const override { return datagrams_; }
  const std::shared_ptr<quic::QuicConnection>& connection() const override { return conn_; }
  // No test in this file goes through uni streams; reaching this aborts the whole test binary.
  UniStreamPool& uni_streams() override { std::abort(); }
  asio::awaitable<Status<IoError>> send_rpc(const Call& call) override {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    co_return Status<IoError>{};
  }
  // Writes the session prefix through datagrams_.start ahead of the payload, whereas
  // send_prefixed_datagram stores its bytes as given because they already carry the prefix.
  Status<quic::DatagramError> send_datagram(std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mutex);
    Bytes d;
    datagrams_.start(d);
    d.insert(d.end(), payload.begin(), payload.end());
    sent_datagrams.push_back(std::move(d));
    return {};
  }
  Status<quic::DatagramError> send_prefixed_datagram(std::span<const std::uint8_t> d) override {
    std::lock_guard lock(mutex);
    sent_datagrams.emplace_back(d.begin(), d.end());
    return {};
  }
  quic::ConnectionStats connection_stats() const override { return {}; }

  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<Bytes> sent_datagrams;

 private:
  Url uri_;
  // Built with 0, the same value session_id() reports.
  h3::SessionDatagrams datagrams_{0};
  std::shared_ptr<quic::QuicConnection> conn_;
};

// What open_session does next: open a session, fail, or never answer.
struct Script {
  // Open is the default, so an empty script, or a default Script, opens a session; `error` is read
  // only for Fail.
  enum class Kind { Open, Fail, Hang } kind = Kind::Open;
  ConnectionPoolError error{ConnectionPoolError::Closed{}};
};

// The hello the room sent, the writer to inspect what it wrote, and the queue the test pushes
// events into or closes to end the session.
struct OpenedSession {
  HelloRoom hello;
  std::shared_ptr<RecordingWriter> writer;
  std::shared_ptr<AsyncQueue<WebTransportEvent>> events;
};

// A pool on a test thread whose open_session follows a script.
class ScriptedPool final : public ConnectionPool {
 public:
  // thread_ is the last member, so by declaration order it starts only after ctx_ and work_ exist;
  // the work guard keeps ctx_.run() from returning while no work is queued.
  ScriptedPool() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~ScriptedPool() override { shutdown(); }

  std::uint32_t id() const override { return 1; }
  // io_context::get_executor is not const, so the const override has to cast.
  asio::any_io_executor executor() const override { return const_cast<asio::io_context&>(ctx_).get_executor(); }
  bool on_runtime_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  bool spawn(asio::awaitable<void> task) override {
    asio::co_spawn(ctx_, std::move(task), asio::detached);
    return true;
  }
  bool post(std::function<void()> fn) override {
    asio::post(ctx_, std::move(fn));
    return true;
  }
  // Every attempt's hello is recorded before its step is taken, so hellos() also counts attempts
  // that fail or hang; the next script step is consumed, or Open when the script is empty.
  asio::awaitable<Result<RoomSession, ConnectionPoolError>> open_session(ConnectionKey key, HelloRoom hello,
                                                                        quic::ConnectOptions) override {
    Script s;
    {
      std::lock_guard lock(mutex_);
      hellos_.push_back(hello);
      if (!script_.empty()) {
        s = script_.front();
        script_.pop_front();
      }
    }
    if (s.kind == Script::Kind::Fail) co_return err(s.error);
    if (s.kind == Script::Kind::Hang) {
      // The one-hour timer keeps the attempt pending for the whole test; shutdown stops ctx_, so
      // the coroutine never resumes and the Closed error below is not reached in these tests.
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(as_tuple(asio::use_awaitable));
      co_return err(ConnectionPoolError{ConnectionPoolError::Closed{}});
    }
    // Open path: a fresh writer and event queue per session, published under the lock so
    // session(n) can hand them to the test.
    auto writer = std::make_shared<RecordingWriter>(key.uri);
    auto events = std::make_shared<AsyncQueue<WebTransportEvent>>();
    {
      std::lock_guard lock(mutex_);
      sessions_.push_back(OpenedSession{hello, writer, events});
    }
    // Notified after the lock is released; waiters in session() recheck the count themselves.
    cv_.notify_all();
    co_return RoomSession{writer, std::make_unique<ScriptedReader>(events)};
  }
  // Drops the work guard, stops the context so pending coroutines such as a hanging open never
  // resume, then joins; TearDown and the destructor both call it, and the joinable check makes the
  // second call a no-op.
  void shutdown() override {
    work_.reset();
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool is_shut_down() const override { return false; }
  std::size_t connection_count() const override { return 0; }

  // Steps are appended and consumed first-in-first-out by every room on this pool, so a test
  // queues them before the attempt that should use them.
  void script(std::initializer_list<Script> steps) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), steps);
  }
  // Waits for the n-th opened session (1-based).
  OpenedSession session(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Sessions are counted across all rooms of the pool, so later rooms index past earlier rooms'
    // sessions; after 10 s this throws instead of blocking the test.
    if (!cv_.wait_for(lock, 10s, [&] { return sessions_.size() >= n; })) throw std::runtime_error("no session");
    return sessions_[n - 1];
  }
  std::vector<HelloRoom> hellos() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller may read it while the pool thread keeps appending.
    return hellos_;
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Script> script_;
  std::vector<OpenedSession> sessions_;
  std::vector<HelloRoom> hellos_;
  std::thread thread_;
};

// Collects what a room delivers.
struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<RoomStatus, std::string>> statuses;
  std::vector<std::string> rpcs;  // the events' names
  std::vector<DownstreamMessage::Media> media;
  std::vector<DownstreamMessage::Socket> sockets;
  bool released = false;  // every copy of the downstream is gone: nothing more can arrive

  // The guard is an empty shared_ptr with a deleter; every copy of the returned callable holds it,
  // and the deleter runs, setting `released`, only when the last copy is destroyed.
  Downstream downstream() {
    std::shared_ptr<void> guard(nullptr, [this](void*) {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      cv.notify_all();
    });
    // Each message is filed by its variant alternative; an RPC keeps only its event's name, and a
    // status keeps its status and text.
    return [this, guard](DownstreamMessage m) {
      {
        std::lock_guard lock(mutex);
        if (auto* s = std::get_if<DownstreamMessage::Status>(&m.v)) statuses.emplace_back(s->status, s->message);
        if (auto* r = std::get_if<DownstreamMessage::Rpc>(&m.v)) rpcs.emplace_back(r->event.name());
        if (auto* d = std::get_if<DownstreamMessage::Media>(&m.v)) media.push_back(*d);
        if (auto* k = std::get_if<DownstreamMessage::Socket>(&m.v)) sockets.push_back(*k);
      }
      cv.notify_all();
    };
  }
  // Waits until `n` statuses arrived and returns them.
  std::vector<std::pair<RoomStatus, std::string>> wait_statuses(std::size_t n) {
    std::unique_lock lock(mutex);
    // On timeout this returns whatever arrived, possibly fewer than n, so callers check the
    // contents rather than the wait.
    cv.wait_for(lock, 15s, [&] { return statuses.size() >= n; });
    return statuses;
  }
  bool wait_released() {
    std::unique_lock lock(mutex);
    // False when the 15 s pass with some copy of the downstream still alive.
    return cv.wait_for(lock, 15s, [&] { return released; });
  }
  std::vector<std::string> wait_rpcs(std::size_t n) {
    std::unique_lock lock(mutex);
    // Like wait_statuses, it returns what arrived even when the 10 s pass first.
    cv.wait_for(lock, 10s, [&] { return rpcs.size() >= n; });
    return rpcs;
  }
};

using S = std::pair<RoomStatus, std::string>;
constexpr auto Joining = RoomStatus::Joining;
constexpr auto Joined = RoomStatus::Joined;
constexpr auto Closed = RoomStatus::Closed;

HelloRoom hello_with(std::string token) {
  HelloRoom h;
  h.token = std::move(token);
  return h;
}

// One pool serves every room of a test; TearDown stops the pool's thread before the members are
// destroyed, so no room callback runs into a destroyed Sink.
struct RoomFixture : ::testing::Test {
  std::shared_ptr<ScriptedPool> pool = std::make_shared<ScriptedPool>();
  Sink sink;
  // Sinks of further rooms: they outlive the pool's thread, like `sink`.
  std::list<Sink> sinks;

  std::shared_ptr<Room> make_room(HelloRoom hello = hello_with(kSfuToken)) {
    // Only the downstream slot of RoomConfig is filled with something specific here; each room
    // reports into the fixture's `sink`.
    return Room::create(pool, std::move(hello), RoomConfig{std::nullopt, nullptr, sink.downstream(), {}});
  }
  void TearDown() override { pool->shutdown(); }
};

Bytes packed(const msgpack::Value& v) { return msgpack::encode_value(v); }

WebTransportEvent rpc_event(const msgpack::Value& v) { return WebTransportEvent{WebTransportEvent::Rpc{packed(v)}}; }

// An event is a one-entry map from its name to a map of fields; that name is what ends up in
// Sink::rpcs.
msgpack::Value event(std::string name, msgpack::Map fields) {
  return msgpack::Value(msgpack::Map{{msgpack::Value(std::move(name)), msgpack::Value(std::move(fields))}});
}

TEST_F(RoomFixture, JoinsThenCloseReportsTheStatusPattern) {
  auto room = make_room();
  // Waiting for the first session makes sure the statuses checked next come from a connect that
  // succeeded.
  pool->session(1);
  EXPECT_EQ(sink.wait_statuses(2), (std::vector<S>{{Joining, "initial connect"}, {Joined, ""}}));
  EXPECT_EQ(room->server_address(), "https://127.0.0.1:1");
  room->close();
  // The close text is the last of exactly three statuses: Joining, Joined, Closed.
  EXPECT_EQ(sink.wait_statuses(3).back(), S(Closed, "room closed by user request"));
  EXPECT_TRUE(room->is_closed());  // already closed when the status went out
  // Once closed, the room no longer reports a server address.
  EXPECT_EQ(room->server_address(), std::nullopt);
}

TEST_F(RoomFixture, InitialConnectGivesUpAsTheFailureKindSays) {
  // A hard failure ends the first join at once; a transient one after three runs.
  pool->script({{Script::Kind::Fail, {ConnectionPoolError::OpenRoomRejected{"full"}}}});
  auto rejected = make_room();
  EXPECT_EQ(sink.wait_statuses(2),
            (std::vector<S>{{Joining, "initial connect"}, {Closed, "open room was rejected: full"}}));
  // A rejection leads to exactly one attempt, with no retry.
  EXPECT_EQ(pool->hellos().size(), 1u);

  // `sinks` is a std::list, so this reference stays valid when more sinks are added later.
  Sink& transient_sink = sinks.emplace_back();
  pool->script({{Script::Kind::Fail, {ConnectionPoolError::Closed{}}},
                {Script::Kind::Fail, {ConnectionPoolError::Closed{}}},
                {Script::Kind::Fail, {ConnectionPoolError::Closed{}}}});
  auto transient =
      Room::create(pool, hello_with(kSfuToken), RoomConfig{std::nullopt, nullptr, transient_sink.downstream(), {}});
  // Three transient failures: the first two each report Joining with the error text, and the third
  // closes the room with the same text.
  EXPECT_EQ(transient_sink.wait_statuses(4), (std::vector<S>{{Joining, "initial connect"},
                                                             {Joining, "connection pool is closed"},
                                                             {Joining, "connection pool is closed"},
                                                             {Closed, "connection pool is closed"}}));
}

TEST_F(RoomFixture, ReconnectReplaysTheRememberedStateAndGivesUpAfterThreeRejections) {
  HelloRoom hello = hello_with(kSfuToken);
  // The "__internal" parameter is kept out of every hello sent, checked on both the first and the
  // reconnect hello; other parameters such as "x" pass through.
  hello.parameters["__internal"] = nlohmann::ordered_json{{"allow_invalid_certificates", true}};
  hello.parameters["x"] = 1;
  auto room = make_room(hello);
  auto first = pool->session(1);
  EXPECT_FALSE(first.hello.parameters.contains("__internal"));
  EXPECT_TRUE(first.hello.parameters.contains("x"));

  // The server's join event and a new token; the application's user data and masks.
  first.events->push(rpc_event(event("Joined", {{"room_id", "r1"}, {"own_peer_id", 7}, {"customer", "c"}})));
  const std::string token2 = unsigned_token(R"({"uid":"u2","cid":"c","rid":"r","adr":"127.0.0.1:1","aud":"sfu"})");
  first.events->push(rpc_event(event("NewReconnectToken", {{"token", token2}})));
  // Waiting until both event names reached the sink means the room has taken in the room id, peer
  // id and new token before the commands go out and the session ends.
  sink.wait_rpcs(2);
  room->send_rpc(R"({"ChangeSelf":{"user_data":{"name":"bot"}}})");
  room->send_rpc(R"({"SetChannelMasks":{"masks":[[0,5],[9,3]],"reset":true}})");
  auto sent = [&] {
    std::lock_guard lock(first.writer->mutex);
    return first.writer->calls.size();
  };
  // The calls reach the writer on the pool thread, so the test polls for up to 2 s (200 rounds of
  // 10 ms) before asserting both were written.
  for (int i = 0; i < 200 && sent() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sent(), 2u);
  EXPECT_EQ(room->own_peer_id(), 7u);

  pool->script({{Script::Kind::Open}});
  // Ending the first session makes the room reconnect, taking the queued Open step.
  first.events->close_senders();  // the session ends
  auto second = pool->session(2);
  // The reconnect hello carries the token from NewReconnectToken instead of the initial one, and
  // the room id from the Joined event.
  EXPECT_EQ(second.hello.token, token2);
  EXPECT_EQ(second.hello.room_id, "r1");
  // Of the masks sent, the replayed hello holds only channel 0 with mask 5.
  EXPECT_EQ(second.hello.channel_masks, (ChannelMasks{{0, ChannelMask{5}}}));
  auto packed_user_data = msgpack::encode_value(msgpack::Value(msgpack::Map{{"name", "bot"}}));
  // The user data set by ChangeSelf is replayed as its msgpack encoding.
  EXPECT_EQ(second.hello.user_data, UserData(packed_user_data));
  EXPECT_FALSE(second.hello.parameters.contains("__internal"));

  // Three rejections while reconnecting end the room.
  pool->script({{Script::Kind::Fail, {ConnectionPoolError::OpenRoomRejected{"no"}}},
                {Script::Kind::Fail, {ConnectionPoolError::OpenRoomRejected{"no"}}},
                {Script::Kind::Fail, {ConnectionPoolError::OpenRoomRejected{"no"}}}});
  second.events->close_senders();
  // Eight statuses: the first join, the reconnect, then the second loss, where two rejections
  // report Joining and the third closes the room.
  auto statuses = sink.wait_statuses(8);
  EXPECT_EQ(statuses, (std::vector<S>{{Joining, "initial connect"},
                                      {Joined, ""},
                                      {Joining, "connection lost"},
                                      {Joined, ""},
                                      {Joining, "connection lost"},
                                      {Joining, "open room was rejected: no"},
                                      {Joining, "open room was rejected: no"},
                                      {Closed, "open room was rejected: no"}}));
}

TEST_F(RoomFixture, CommandsWhileConnectingAreDroppedAndCloseDoesNotWaitForTheConnect) {
  // A hanging open keeps the room in Joining for the whole test.
  pool->script({{Script::Kind::Hang}});
  auto room = make_room();
  // The first status, Joining, is out, so the commands below are issued while the connect is
  // pending.
  sink.wait_statuses(1);
  room->send_rpc(R"({"Ping":{"id":1}})");
  // With no session, socket creation fails with NotConnected instead of waiting for the connect.
  auto socket = room->create_unreliable_socket(9, 1, 0, 0);
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().kind, SocketCreateError::Kind::NotConnected);
  auto started = std::chrono::steady_clock::now();
  room->close();
  EXPECT_EQ(sink.wait_statuses(2).back(), S(Closed, "room closed by user request"));
  // Close must finish well within 5 s although the pending open would last an hour.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(RoomFixture, SessionErrorsMakeTheRoomReconnect) {
  // Each row ends the first session in its own way; the room reconnects with that text.
  struct Case {
    std::function<void(Room&, OpenedSession&)> act;
    std::string status;
  };
  // With an empty expected text, find returns 0 for any message, so these rows check only that the
  // room goes to Joining and back to Joined.
  std::vector<Case> cases = {
      {[](Room& r, OpenedSession&) { r.send_rpc("{\"NoSuchCall\":{}}"); }, ""},
      {[](Room&, OpenedSession& s) { s.events->push(WebTransportEvent{WebTransportEvent::Rpc{{0xc1}}}); }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Sink& case_sink = sinks.emplace_back();
    auto room = Room::create(pool, hello_with(kSfuToken), RoomConfig{std::nullopt, nullptr, case_sink.downstream(), {}});
    // Session numbers run across rooms: case i opens session 2i+1 and reconnects as 2i+2, so case
    // 1 uses sessions 3 and 4.
    auto s = pool->session(2 * i + 1);
    // Joining and Joined must be in before acting, so the act hits a live session.
    case_sink.wait_statuses(2);
    cases[i].act(*room, s);
    pool->session(2 * i + 2);
    auto statuses = case_sink.wait_statuses(4);
    ASSERT_EQ(statuses.size(), 4u) << i;
    EXPECT_EQ(statuses[2].first, Joining) << i;
    EXPECT_NE(statuses[2].second.find(cases[i].status), std::string::npos) << i << ": " << statuses[2].second;
    EXPECT_EQ(statuses[3], S(Joined, "")) << i;
  }
}

TEST_F(RoomFixture, ReleasingTheRoomEndsTheRunnerWithoutAReport) {
  auto room = make_room();
  auto s = pool->session(1);
  sink.wait_statuses(2);
  std::weak_ptr<Room> weak = room;
  // Dropping the last pointer to the room must also release every copy of its downstream.
  room.reset();
  ASSERT_TRUE(sink.wait_released());
  EXPECT_TRUE(weak.expired());
  // The lock is needed because callbacks may still run on the pool thread; only the two join
  // statuses exist, so no Closed was reported.
  std::lock_guard lock(sink.mutex);
  EXPECT_EQ(sink.statuses.size(), 2u);
}

TEST_F(RoomFixture, DatagramsCarryPositionsIntoTheHelloAndPeersIntoTheDownstream) {
  auto room = make_room();
  auto s = pool->session(1);
  sink.wait_statuses(2);
  // prefix, kind 0 (media), peer 0, channels [[3, 16], [5, 32]] (x = 1.0 and 2.0)
  Bytes own = test::hex("00 00 00 92 92 03 10 92 05 20");
  // The datagram already starts with the session prefix, so it is recorded as sent unchanged, and
  // the room also notes the positions it carries.
  room->send_datagram(own);
  {
    std::lock_guard lock(s.writer->mutex);
    EXPECT_EQ(s.writer->sent_datagrams, std::vector<Bytes>{own});
  }
  auto positions = room->hello().positions;
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[0].channel.value(), 3);
  // Positions are kept in the order their channels appear, so channel 5 comes second.
  EXPECT_EQ(positions[1].x.bits, 32);
  room->send_datagram(test::hex("00 00 00 91 91 03"));  // channel 3 back at the origin: forgotten
  // Only the channel-5 position remains.
  EXPECT_EQ(room->hello().positions.size(), 1u);

  // A peer at our channel-5 position and far away on channel 3: heard on 5 only.
  s.events->push(WebTransportEvent{WebTransportEvent::Datagram{test::hex("00 00 09 92 92 03 7f 92 05 20")}});
  // An unknown kind without a media header is ignored; an unreadable datagram,
  // one cut inside its session prefix and one of another session are dropped
  // and the session stays up.
  s.events->push(WebTransportEvent{WebTransportEvent::Datagram{test::hex("00 07")}});
  s.events->push(WebTransportEvent{WebTransportEvent::Datagram{test::hex("00 01")}});
  s.events->push(WebTransportEvent{WebTransportEvent::Datagram{test::hex("40")}});
  s.events->push(WebTransportEvent{WebTransportEvent::Datagram{test::hex("01 00 09 92 92 03 7f 92 05 20")}});
  // All events go through one queue in order, so once this Ping's name reaches the sink the
  // datagrams pushed before it have been handled.
  s.events->push(rpc_event(event("Ping", {})));
  sink.wait_rpcs(1);
  std::lock_guard lock(sink.mutex);
  ASSERT_EQ(sink.media.size(), 1u);
  EXPECT_EQ(sink.media[0].sender, 9u);
  // Only the peer's channel-5 position is near ours, so the mask holds bit 5 alone.
  EXPECT_EQ(sink.media[0].channel_mask, 1u << 5);
  // No status beyond the join pair: none of the bad datagrams ended the session.
  EXPECT_EQ(sink.statuses.size(), 2u);
}

// The socket a create call made; throws when it made none.
std::shared_ptr<Socket> made(Result<std::shared_ptr<Socket>, SocketCreateError> r) {
  if (!r.ok()) throw std::runtime_error("no socket made");
  return std::move(r).value();
}

Bytes socket_datagram(SocketAddress address, std::string_view payload) {
  // The session prefix comes first, then a Socket datagram whose header carries the address bits
  // and the values 1 and 2, which show up in SocketInformation after the peer id 9.
  Bytes out{kSessionPrefix};
  ByteWriter w(out);
  const Bytes bytes = test::ascii(payload);
  test::must(Datagram{Datagram::Socket{SocketHeader{address.bits(), 1, 2}, bytes}}.serialize(w), "datagram");
  return out;
}

TEST_F(RoomFixture, SocketDatagramsReachTheDownstreamAndSocketsEndWithTheirSession) {
  auto room = make_room();
  auto s = pool->session(1);
  sink.wait_statuses(2);
  // The answer datagram addressed SocketAddress::make(9, 4, true) is delivered to this socket.
  auto own = made(room->create_unreliable_socket(9, 4, 0, 0));
  EXPECT_TRUE(own->send(test::ascii("no connection: dropped")).ok());

  // Five datagrams, three deliveries: peer 9 opens a socket on 3, peer 0 and an answer to the
  // unknown socket 5 are ignored, the answer on 4 reaches `own`, and a second datagram on 3 reuses
  // the socket 9 opened.
  for (const auto& [address, payload] : std::vector<std::pair<SocketAddress, std::string>>{
           {SocketAddress::make(9, 3), "opened by 9"},
           {SocketAddress::make(0, 3), "peer 0: ignored"},
           {SocketAddress::make(9, 5, true), "answer on no socket: ignored"},
           {SocketAddress::make(9, 4, true), "answer"},
           {SocketAddress::make(9, 3), "again"}})
    s.events->push(WebTransportEvent{WebTransportEvent::Datagram{socket_datagram(address, payload)}});
  s.events->push(rpc_event(event("Ping", {})));
  sink.wait_rpcs(1);
  std::vector<DownstreamMessage::Socket> got;
  {
    std::lock_guard lock(sink.mutex);
    got = sink.sockets;
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(test::text(got[0].message), "opened by 9");
  EXPECT_EQ(got[0].socket->information(), (SocketInformation{SocketKind::Unreliable, true, 9, 1, 2, 0}));
  EXPECT_EQ(got[1].socket, own);
  EXPECT_EQ(test::text(got[1].message), "answer");
  EXPECT_EQ(got[2].socket, got[0].socket);
  // Two sockets: `own` and the one opened by peer 9.
  EXPECT_EQ(room->socket_count(), 2u);

  // The session ends: its sockets are closed, and the next session has none.
  s.events->close_senders();
  pool->session(2);
  sink.wait_statuses(4);
  EXPECT_EQ(room->socket_count(), 0u);
  // After the session ends, both sockets answer any send with the closed error.
  for (const auto& socket : {own, got[0].socket})
    EXPECT_EQ(socket->send(test::ascii("x")).error(), SocketError::closed());
}

TEST(HearingMask, NearChannelsOrAllCarried) {
  auto ch = [](int c) { return Channel::make(static_cast<std::uint8_t>(c)).value(); };
  MediaHeader h;
  h.channels.push_back(ChannelPosition::from(Position::make(ch(3), 0, 0, 0)));
  h.channels.push_back(ChannelPosition::from(Position::make(ch(5), 10, 0, 0)));
  std::vector<Position> own = {Position::make(ch(3), 0, 0, 0), Position::make(ch(5), 0, 0, 0)};
  // Channel 3 carried at the origin matches our channel-3 position, while channel 5 at x = 10 is
  // far from ours, so only bit 3 is set.
  EXPECT_EQ(hearing_mask(h, own), 1u << 3);
  own[0] = Position::make(ch(3), 1.25, 0, 0);  // squared distance 1.5625: out of range
  // With no carried channel near any own position, the mask holds every carried channel, here 3
  // and 5.
  EXPECT_EQ(hearing_mask(h, own), (1u << 3) | (1u << 5));
  own.clear();  // no own position: compared with the origin
  // Without own positions, channel 3 at the origin is near and channel 5 at x = 10 is not.
  EXPECT_EQ(hearing_mask(h, own), 1u << 3);
}

struct ManagerCase {
  const char* name;
  std::string token;
  std::optional<std::string> gateway;
  std::string message;
};

TEST(ConnectManager, FailsWithoutNetworkWhenTheTokenLeadsNowhere) {
  std::vector<ManagerCase> cases = {
      {"unparsable", "not a token", std::nullopt, "invalid initial token"},
      {"sfu without adr", unsigned_token(R"({"uid":"u","cid":"c","rid":"r","aud":"sfu"})"), "https://g.example",
       "token got rejected"},
      {"gateway without url", unsigned_token(R"({"uid":"u","rid":"r","aud":"gateway"})"), std::nullopt,
       "token got rejected"},
  };
  asio::io_context ctx;
  // Each case runs the manager to completion on a local io_context with no pool, and the result
  // must be the listed failure text together with the values 1 and 1.
  for (const auto& c : cases) {
    std::optional<Url> gw;
    if (c.gateway) gw = parse_url(*c.gateway).value();
    ConnectManager manager(ConnectContext{{}, gw, {}}, hello_with(c.token));
    std::optional<Result<ConnectSuccess, ConnectFailure>> out;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await manager.run()); }, asio::detached);
    // restart is needed because run() returned at the end of the previous case, leaving the
    // context stopped.
    ctx.restart();
    ctx.run();
    ASSERT_TRUE(out && !out->ok()) << c.name;
    EXPECT_EQ(out->error(), (ConnectFailure{c.message, 1, 1})) << c.name;
  }
}

TEST(ConnectManager, GoesBackToTheGatewayAfterThreeSfuAttempts) {
  auto both = Token::parse(unsigned_token(R"({"uid":"u","cid":"c","rid":"r","adr":"h:1","aud":["sfu","gateway"]})"),
                           Verify{Verify::NoChecks{}})
                  .value()
                  .claims;
  auto sfu_only =
      Token::parse(unsigned_token(R"({"uid":"u","cid":"c","rid":"r","adr":"h:1","aud":"sfu"})"), Verify{Verify::NoChecks{}})
          .value()
          .claims;
  ConnectManager manager(ConnectContext{}, hello_with(kSfuToken));
  // A token for both audiences first goes to the SFU.
  EXPECT_TRUE(manager.should_contact_sfu(both));
  // Three attempts (there is no pool, so each fails with "closed").
  asio::io_context ctx;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { (void)co_await manager.run(); }, asio::detached);
    // Each run is started and finished in turn, so attempts() grows by one per loop.
    ctx.restart();
    ctx.run();
  }
  EXPECT_EQ(manager.attempts(), 3u);
  // After three attempts the same token turns to the gateway, while an SFU-only token still goes
  // to the SFU.
  EXPECT_FALSE(manager.should_contact_sfu(both));
  EXPECT_TRUE(manager.should_contact_sfu(sfu_only));
}

}  // namespace
}  // namespace vorn::client
