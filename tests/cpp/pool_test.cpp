// The connection pool end to end against the reference room server
// (tests/cpp/peers/room_server_peer.py): sessions and their events, the
// registry, abandoned and pending connects, and shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/pool.hpp"
#include "common/msgpack_value.hpp"
#include "peers/peer_process.hpp"
#include "peers/room_server.hpp"
#include "peers/script_peer.hpp"
#include "test_util.hpp"
#include "transport/deadline.hpp"
#include "transport/webtransport.hpp"
#include "wire/datagram.hpp"
#include "wire/hello.hpp"
#include "wire/socket_address.hpp"

namespace {

using namespace vorn;
using namespace vorn::client;
using namespace vorn::test;
using asio::awaitable;
using namespace std::chrono_literals;

// A UDP port on loopback that takes packets and never answers: a connect to
// it stays pending.
class BlackHole {
 public:
  // Binding with a zero port lets the kernel pick a free one, and `getsockname` reads back which
  // port it chose.
  BlackHole() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The checks short-circuit, so a failed `socket` never reaches `bind` and a failed `bind`
    // skips `getsockname`.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot bind a UDP socket");
    port_ = ntohs(addr.sin_port);
  }
  ~BlackHole() { close(fd_); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  std::uint16_t port() const { return port_; }
  // `MSG_PEEK` leaves the datagram queued, so repeated calls keep reporting it. On the
  // non-blocking socket an empty queue returns -1 at once, which reads as false.
  bool received_any() const {
    // A larger datagram is truncated by the peek, but `recv` still returns a positive count.
    char buf[2048];
    return recv(fd_, buf, sizeof buf, MSG_PEEK) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// `op` within `limit`, or the test fails.
template <class T>
awaitable<T> within(awaitable<T> op, std::chrono::seconds limit = 20s) {
  // An empty result means the deadline passed first. The throw makes the awaiting coroutine fail,
  // and through `on_pool` the failure reaches the test thread.
  auto r = co_await transport::with_deadline(std::move(op), limit);
  if (!r) throw std::runtime_error("timed out");
  co_return std::move(*r);
}

// The name of an externally tagged event and its fields.
struct Event {
  std::string name;
  msgpack::Value fields;
};

// Expects a map with exactly one string key. Anything else yields an `Event` with an empty name,
// which no caller asks for, so `until_event` skips it.
Event decode_event(const Bytes& bytes) {
  auto v = must(msgpack::decode_value(bytes), "event");
  const auto* map = v.get_if<msgpack::Map>();
  if (map == nullptr || map->size() != 1 || !map->front().first.is<std::string>()) return {};
  return {*map->front().first.get_if<std::string>(), map->front().second};
}

// `UINT64_MAX` marks a missing or non-unsigned field, so a comparison against an expected id fails
// instead of reading a bad value.
std::uint64_t field_uint(const Event& e, std::string_view key) {
  const msgpack::Value* v = e.fields.find(key);
  return v != nullptr && v->is<std::uint64_t>() ? *v->get_if<std::uint64_t>() : UINT64_MAX;
}

// Events of `reader` until a command-stream event named `name`; the others are skipped.
awaitable<Event> until_event(SessionReader& reader, std::string_view name) {
  // Skipped events are consumed and lost. A test that needs a datagram or a stream must read it
  // itself rather than through this loop.
  for (;;) {
    auto e = co_await within(reader.next());
    // An empty event means the reader's session has ended.
    if (!e) throw std::runtime_error("session ended before " + std::string(name));
    if (const auto* rpc = std::get_if<WebTransportEvent::Rpc>(&e->v)) {
      Event ev = decode_event(rpc->message);
      if (ev.name == name) co_return ev;
    }
  }
}

// Polls every 10 ms, so a 10 s limit allows about 1000 checks. It returns quietly on timeout, and
// callers check the condition again afterwards.
awaitable<void> wait_for(std::function<bool()> done, std::chrono::milliseconds limit = 10s) {
  for (auto waited = 0ms; !done() && waited < limit; waited += 10ms) co_await sleep_for(10ms);
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The room server's ready record supplies the port, the CA and the per-user tokens. Without a
    // server the test is skipped.
    const ScriptInfo& info = room_server();
    if (!info.skip_reason.empty()) VORN_SKIP_WITHOUT(info.skip_reason);
    port_ = info.ready.at("port").get<std::uint16_t>();
    // Kept for the whole test, so that connections to the server's certificate are accepted.
    trust_.emplace(info.ready.at("ca").get<std::string>());
    pool_ = must(ConnectionPool::create(), "create");
  }
  void TearDown() override {
    // Stops the pool before the next test. `pool_` stays empty if `SetUp` skipped first.
    if (pool_) pool_->shutdown();
  }

  static ConnectionKey key(std::uint16_t port) {
    // Alice and bob get the same key, yet the first test expects two connections, so sessions with
    // one key do not share a connection.
    return {"customer", must(parse_url("https://127.0.0.1:" + std::to_string(port)), "url")};
  }
  static HelloRoom hello(const std::string& user) {
    HelloRoom h;
    h.token = room_server().ready.at("tokens").at(user).get<std::string>();
    return h;
  }
  // Each open is bounded by the 20 s of `within`. A timeout throws rather than returning an error.
  awaitable<Result<RoomSession, ConnectionPoolError>> open(const std::string& user) {
    co_return co_await within(pool_->open_session(key(port_), hello(user), {}));
  }
  // The error of opening a session for `user`, or "opened".
  awaitable<std::string> open_error(const std::string& user, ConnectionPoolError* out = nullptr) {
    auto r = co_await open(user);
    if (r.ok()) co_return "opened";
    // The error is copied out only on failure, so `out` keeps its old value when the session
    // opens.
    if (out != nullptr) *out = r.error();
    co_return r.error().message();
  }

  // Runs the coroutine made by `make()` as a task of the pool and returns its value.
  template <class F>
  auto on_pool(F make) {
    using T = typename decltype(make())::value_type;
    // Shared so that the promise lives as long as the coroutine frame that fills it.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // `make` and the promise are coroutine parameters, not captures, so they are copied into the
    // frame. The lambda object holding captures is gone once `task(...)` returns.
    auto task = [](F make, std::shared_ptr<std::promise<T>> p) -> awaitable<void> {
      try {
        // Any exception from the test body, including "timed out", is stored and rethrown by
        // `future.get()` on the test thread.
        p->set_value(co_await make());
      } catch (...) {
        p->set_exception(std::current_exception());
      }
    };
    // `spawn` returns false once the pool is shut down, as `ShutDownPoolRefusesEverything` shows.
    if (!pool_->spawn(task(std::move(make), promise))) throw std::runtime_error("the pool refused the task");
    // Blocks the test thread for up to 60 s while the body runs on the pool's executor.
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the task did not finish");
    return future.get();
  }

  std::uint16_t port_ = 0;
  std::optional<TrustOnly> trust_;
  std::shared_ptr<ConnectionPool> pool_;
};

// ---------------------------------------------------------------------------
// Sessions

TEST_F(PoolTest, SessionsCarryCallsEventsDatagramsAndStreams) {
  on_pool([&]() -> awaitable<bool> {
    std::optional<RoomSession> alice(must(co_await open("alice"), "alice"));
    // Waits for alice's `Joined` before opening bob, and takes her peer id from it.
    const auto alice_id = static_cast<PeerId>(field_uint(co_await until_event(*alice->reader, "Joined"), "own_peer_id"));
    std::optional<RoomSession> bob(must(co_await open("bob"), "bob"));
    const auto bob_id = static_cast<PeerId>(field_uint(co_await until_event(*bob->reader, "Joined"), "own_peer_id"));
    // One connection per session, both in the registry.
    EXPECT_EQ(pool_->connection_count(), 2u);
    // Same key for both users, but a separate connection for each session.
    EXPECT_NE(alice->writer->connection(), bob->writer->connection());
    EXPECT_EQ(alice->writer->server_uri(), key(port_).uri);
    // The uni-stream opener belongs to the session's own connection and session id.
    EXPECT_EQ(alice->writer->uni_streams().connection(), alice->writer->connection());
    EXPECT_EQ(alice->writer->uni_streams().session_id(), alice->writer->session_id());

    // Calls sent at once, each larger than what the connection buffers,
    // still reach the server whole and in turn.
    constexpr int kMessages = 12;
    std::vector<Status<IoError>> sent(kMessages, err(IoError{"not sent"}));
    std::atomic<int> pending = kMessages;
    for (int i = 0; i < kMessages; ++i) {
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&, i]() -> awaitable<void> {
            Call call{Call::SendMessage{{bob_id}, pattern(900'000, static_cast<std::uint8_t>(i))}};
            sent[i] = co_await alice->writer->send_rpc(call);
            --pending;
          },
          asio::detached);
    }
    std::map<std::uint8_t, bool> intact;
    // Ends after twelve distinct first bytes. A repeated key just overwrites its entry.
    while (intact.size() < kMessages) {
      Event e = co_await until_event(*bob->reader, "MessageReceived");
      // Only a binary `message` field counts. Any other type gives a null and the test throws.
      const auto* bin = e.fields.find("message") != nullptr ? e.fields.find("message")->get_if<msgpack::Bin>() : nullptr;
      if (bin == nullptr || bin->bytes.empty()) throw std::runtime_error("message without bytes");
      intact[bin->bytes[0]] = bin->bytes == pattern(900'000, bin->bytes[0]);
    }
    // A send may report completion after bob already holds the message, so the results are read
    // only once every task is done.
    co_await wait_for([&] { return pending == 0; });
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_TRUE(sent[i].ok()) << i;
      EXPECT_TRUE(intact[static_cast<std::uint8_t>(i)]) << i;
    }
    Call ping{Call::Ping{7}};
    must(co_await alice->writer->send_rpc(ping), "ping");
    // The id given to `Ping` comes back in `Pong`.
    EXPECT_EQ(field_uint(co_await until_event(*alice->reader, "Pong"), "id"), 7u);

    // A datagram and a socket stream from bob reach alice's reader. Waits for
    // the datagram are cut short and retried: nothing is lost to them.
    Bytes payload;
    ByteWriter w(payload);
    // Serialized once and resent as is on every attempt.
    must(Datagram{Datagram::Media{MediaHeader{}}}.serialize(w), "datagram");
    bool got_datagram = false;
    // Datagrams may be dropped, so up to 50 are sent, each followed by waits of 100 ms until one
    // arrives or a wait times out.
    for (int attempt = 0; attempt < 50 && !got_datagram; ++attempt) {
      must(bob->writer->send_datagram(payload), "send_datagram");
      // The outer optional is empty on timeout, which ends the inner loop and resends. An empty
      // inner value means the session ended. Other events read here are discarded.
      while (auto e = co_await transport::with_deadline(alice->reader->next(), 100ms)) {
        if (!*e) throw std::runtime_error("alice's session ended");
        if (const auto* d = std::get_if<WebTransportEvent::Datagram>(&(*e)->v)) {
          // Behind alice's own session prefix.
          EXPECT_TRUE(alice->writer->datagrams().payload(d->payload).ok());
          got_datagram = true;
          break;
        }
      }
    }
    EXPECT_TRUE(got_datagram);
    // The counter shows at least one datagram left bob's connection.
    EXPECT_GT(bob->writer->connection_stats().udp_tx_datagrams, 0u);

    // Opened with the transport API directly on bob's connection, inside bob's session.
    auto out = must(co_await h3::open_webtransport_uni_stream(*bob->writer->connection(), bob->writer->session_id()),
                    "open uni");
    Bytes content;
    ByteWriter cw(content);
    must(UniHello{{SocketAddress::make(alice_id, 5).bits(), 1, 2}}.encode(cw), "hello");
    must(co_await out.write(content), "write");
    // Finishing ends bob's side, so the whole hello is sent.
    must(out.finish(), "finish");
    std::optional<WebTransportEvent> uni;
    while (!uni) {
      auto e = co_await within(alice->reader->next());
      if (!e) throw std::runtime_error("alice's session ended");
      if (std::holds_alternative<WebTransportEvent::UniStream>(e->v)) uni = std::move(e);
    }
    const auto& in = std::get<WebTransportEvent::UniStream>(uni->v).stream;
    EXPECT_EQ(in.session_id, alice->writer->session_id());
    EXPECT_EQ(SocketAddress(in.hello.socket.address).remote_peer_id(), bob_id);
    EXPECT_EQ(in.hello.socket.label, 2);
    uni.reset();

    // Dropping both halves closes the session: the registry forgets it and
    // the server tells alice that bob left.
    bob.reset();
    EXPECT_EQ(field_uint(co_await until_event(*alice->reader, "PeerLeft"), "peer_id"), bob_id);
    // `wait_for` does not fail by itself, so the count is checked again below.
    co_await wait_for([&] { return pool_->connection_count() == 1; });
    EXPECT_EQ(pool_->connection_count(), 1u);
    co_return true;
  });
}

TEST_F(PoolTest, FailedHellosKeepNoConnection) {
  struct Case {
    nlohmann::json control;
    std::string message;
  };
  // An empty `message` marks the case where the server sends no answer and an `InvalidServerHello`
  // is expected.
  const std::vector<Case> cases = {
      {{{"reject", "room is closed: ünïcode ✓"}}, "open room was rejected: room is closed: ünïcode ✓"},
      {{{"next_hello", "silent"}}, ""},
  };
  for (const auto& c : cases) {
    // Sets how the room server answers the next hello.
    ASSERT_TRUE(room_server_control(c.control)) << c.control.dump();
    ConnectionPoolError error;
    // `on_pool` waits for the task, so `error` is written before it is read below.
    const std::string message = on_pool([&]() -> awaitable<std::string> { co_return co_await open_error("alice", &error); });
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
      EXPECT_TRUE(std::holds_alternative<ConnectionPoolError::OpenRoomRejected>(error.error));
    } else {
      // The command stream ended without an answer.
      const auto* invalid = std::get_if<ConnectionPoolError::InvalidServerHello>(&error.error);
      ASSERT_NE(invalid, nullptr) << message;
      EXPECT_EQ(invalid->inner.kind, msgpack::DecodeError::Kind::UnexpectedEof);
    }
    // A failed hello leaves no connection in the registry.
    EXPECT_EQ(pool_->connection_count(), 0u);
  }
}

TEST_F(PoolTest, UniStreamsOfAnotherSessionAreNeverDelivered) {
  ASSERT_TRUE(room_server_control({{"next_hello", "foreign_uni"}}));
  // Yields the address of the first uni stream the session delivers.
  const std::uint64_t address = on_pool([&]() -> awaitable<std::uint64_t> {
    auto s = must(co_await open("alice"), "alice");
    // The server opens the foreign stream first.
    for (;;) {
      auto e = co_await within(s.reader->next());
      if (!e) throw std::runtime_error("session ended");
      if (auto* uni = std::get_if<WebTransportEvent::UniStream>(&e->v)) co_return uni->stream.hello.socket.address;
    }
  });
  // The stream opened first did not reach the reader, and the first stream delivered carries
  // address 2.
  EXPECT_EQ(address, 2u);
}

// ---------------------------------------------------------------------------
// Connecting, abandoning, shutting down

TEST_F(PoolTest, AbandonedOpenLeavesNoEntry) {
  // Packets to the hole get no answer, so the connect cannot finish.
  BlackHole hole;
  const std::size_t left = on_pool([&]() -> awaitable<std::size_t> {
    // The 300 ms deadline abandons `open_session` while it is still connecting.
    auto r = co_await transport::with_deadline(pool_->open_session(key(hole.port()), hello("alice"), {}), 300ms);
    EXPECT_FALSE(r.has_value());
    // Well before the connect's own 10 s deadline: giving up ended it.
    co_await wait_for([&] { return pool_->connection_count() == 0; }, 5s);
    co_return pool_->connection_count();
  });
  // Shows the connect really sent packets before it was abandoned.
  EXPECT_TRUE(hole.received_any());
  EXPECT_EQ(left, 0u);
}

TEST_F(PoolTest, ShutdownAbortsPendingConnectsAndTasks) {
  BlackHole hole;
  // A waiting open_session that is not a task of the pool, so that only the
  // connect is cancelled.
  std::promise<std::string> opened;
  // `post` runs the lambda on the pool's thread. The `co_spawn` there starts the open outside
  // `spawn`, so shutdown can end it only by aborting its connect.
  ASSERT_TRUE(pool_->post([&] {
    asio::co_spawn(
        pool_->executor(),
        [&]() -> awaitable<void> {
          auto r = co_await pool_->open_session(key(hole.port()), hello("alice"), {});
          opened.set_value(r.ok() ? "opened" : r.error().message());
        },
        asio::detached);
  }));
  // A task that would wait an hour; what its frame's destructor may still do.
  std::atomic<bool> task_cancelled = false;
  // -1 means the frame was never destroyed. 1 and 0 mean `post` was accepted or refused during
  // that destruction.
  std::atomic<int> post_from_destructor = -1;
  struct OnDestroy {
    std::function<void()> fn;
    ~OnDestroy() { fn(); }
  };
  ASSERT_TRUE(pool_->spawn([](ConnectionPool& pool, std::atomic<bool>& cancelled, std::atomic<int>& posted) -> awaitable<void> {
    // Lives in the coroutine frame, so `fn` runs when shutdown destroys the frame.
    OnDestroy d{[&] { posted = pool.post([] {}) ? 1 : 0; }};
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // True only when the hour-long wait ended through cancellation.
    cancelled = ec == asio::error::operation_aborted;
  }(*pool_, task_cancelled, post_from_destructor)));

  // Polls for up to 10 s until the connect is registered and has reached the hole.
  for (int i = 0; i < 1000 && !(pool_->connection_count() == 1 && hole.received_any()); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool_->connection_count(), 1u);
  pool_->shutdown();

  auto result = opened.get_future();
  // Ready at once: `shutdown` returned only after the aborted connect had answered its caller.
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  // Not the connect's own "timed out": shutdown aborted it.
  EXPECT_EQ(result.get(), "connection pool is closed");
  EXPECT_TRUE(task_cancelled);
  // A `post` made while the task's frame was destroyed was refused, so the pool counts as shut
  // down before its tasks are destroyed.
  EXPECT_EQ(post_from_destructor, 0);
  EXPECT_EQ(pool_->connection_count(), 0u);
}

TEST_F(PoolTest, ShutDownPoolRefusesEverything) {
  pool_->shutdown();
  // A second shutdown is allowed and changes nothing.
  pool_->shutdown();
  EXPECT_TRUE(pool_->is_shut_down());
  EXPECT_FALSE(pool_->spawn([]() -> awaitable<void> { co_return; }()));
  EXPECT_FALSE(pool_->post([] {}));

  BlackHole hole;
  // Runs outside the pool, which now refuses tasks.
  const std::string message = run_coro([&](asio::any_io_executor) -> awaitable<std::string> {
    auto r = co_await pool_->open_session(key(hole.port()), hello("alice"), {});
    co_return r.ok() ? "opened" : r.error().message();
  });
  EXPECT_EQ(message, "connection pool is closed");
  // The refusal comes before any packet is sent.
  EXPECT_FALSE(hole.received_any());
}

TEST_F(PoolTest, RunsOnItsOwnNamedThread) {
  // The test thread is not the pool's runtime thread.
  EXPECT_FALSE(pool_->on_runtime_thread());
  std::promise<std::pair<std::string, bool>> seen;
  ASSERT_TRUE(pool_->post([&] {
    // Room for the 15 characters Linux keeps plus the terminator.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.set_value({name, pool_->on_runtime_thread()});
  }));
  auto [name, on_runtime] = seen.get_future().get();
  // Linux keeps the first 15 characters of a thread's name.
  EXPECT_EQ(name, std::string("vorn connection pool").substr(0, 15));
  EXPECT_TRUE(on_runtime);
  auto other = must(ConnectionPool::create(), "create");
  // Each pool gets its own id.
  EXPECT_NE(other->id(), pool_->id());
  // `next_id()` returns a value above the newest pool's id.
  EXPECT_GT(next_id(), other->id());
}

TEST_F(PoolTest, OwnThreadNeitherWaitsForNorJoinsItself) {
  // A shutdown called on the pool's thread starts it without waiting.
  std::promise<void> called;
  ASSERT_TRUE(pool_->post([&] {
    // Called on the pool's own thread. It must return without waiting for that thread, or the
    // posted task would wait on itself.
    pool_->shutdown();
    called.set_value();
  }));
  called.get_future().get();
  EXPECT_TRUE(pool_->is_shut_down());
  // A later shutdown from the test thread also returns.
  pool_->shutdown();

  // The last reference may go on the pool's thread.
  auto other = must(ConnectionPool::create(), "create");
  std::weak_ptr<ConnectionPool> weak = other;
  std::promise<void> released;
  auto wait = released.get_future().share();
  // `keep` holds a second reference and blocks the pool's thread until released. After
  // `other.reset()` it is the last reference, so the pool is released on its own thread and must
  // not join that thread.
  ASSERT_TRUE(other->post([keep = other, wait] { wait.wait(); }));
  other.reset();
  released.set_value();
  // Polls for up to 5 s until the pool has been destroyed.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
