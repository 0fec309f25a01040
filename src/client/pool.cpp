#include "client/pool.hpp"

#include <pthread.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "client/message_reader.hpp"
#include "client/pool_runtime.hpp"
#include "client/session.hpp"
#include "client/session_io.hpp"
#include "client/session_path.hpp"
#include "common/log.hpp"
#include "transport/webtransport.hpp"

namespace vorn::client {

std::uint32_t next_id() {
  static std::atomic<std::uint32_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {

asio::awaitable<Result<quic::SendStream, quic::StreamError>> open_uni(std::shared_ptr<quic::QuicConnection> conn,
                                                                     std::uint64_t session_id) {
  if (!conn) co_return err(quic::StreamError{quic::StreamError::Kind::ClosedStream, std::nullopt, std::nullopt});
  co_return co_await h3::open_webtransport_uni_stream(*conn, session_id);
}

}  // namespace

asio::awaitable<Result<quic::SendStream, quic::StreamError>> UniStreamPool::open() const {
  return open_uni(conn_, session_id_);
}

namespace {

using E = ConnectionPoolError;

constexpr std::string_view kThreadName = "vorn connection pool";
// How long the runtime keeps running at shutdown for its cancelled tasks to end.
constexpr std::chrono::seconds kShutdownGrace{1};

Err<E> closed() { return err(E{E::Closed{}}); }

void name_this_thread() {
  // Linux keeps at most 15 characters of a thread's name.
  if (pthread_setname_np(pthread_self(), std::string(kThreadName).c_str()) == ERANGE)
    pthread_setname_np(pthread_self(), std::string(kThreadName.substr(0, 15)).c_str());
}

// The session to `uri`: its request path, the connection and the WebTransport request.
asio::awaitable<Result<h3::WebTransportSession, E>> open_webtransport_session(const Url& uri,
                                                                              quic::ConnectOptions options) {
  auto path = build_path(uri.to_string(), kLibraryVersion, ApiVersion::V2);
  if (!path.ok()) co_return err(E{E::Connect{ConnectError{std::move(path).error()}}});
  auto session = co_await open_room_session(co_await asio::this_coro::executor, uri.host,
                                            uri.port.value_or(kDefaultMediaPort), std::move(path).value(), options);
  if (!session.ok()) co_return err(E{E::Connect{std::move(session).error()}});
  co_return std::move(session).value();
}

// A connect task's outcome, for the open_session call waiting on it.
struct ConnectAttempt {
  explicit ConnectAttempt(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}

  std::optional<Result<h3::WebTransportSession, E>> result;
  bool abandoned = false;  // the caller is gone
  asio::steady_timer done;  // cancelled once `result` is set
};

// Connects and moves the registry entry on: Established on success, removed
// otherwise (a session nobody waits for any more is dropped, which closes it).
asio::awaitable<void> run_connect(std::shared_ptr<ConnectAttempt> attempt, std::shared_ptr<ConnectionRegistry> registry,
                                  std::uint32_t id, Url uri, quic::ConnectOptions options) {
  std::optional<Result<h3::WebTransportSession, E>> out;
  try {
    out.emplace(co_await open_webtransport_session(uri, options));
  } catch (const std::exception& e) {
    VORN_DEBUG(kLogTarget, "connecting to {} ended: {}", uri.authority(), e.what());
  }
  // Cancelled means the pool is shutting down or the caller gave up.
  if (!out || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    out.emplace(closed());
  if (out->ok() && !attempt->abandoned) {
    if (!registry->establish(id, out->value().connection())) out.emplace(closed());
  } else {
    registry->remove(id);
  }
  if (attempt->abandoned) co_return;
  attempt->result = std::move(out);
  attempt->done.cancel();
}

class PoolImpl final : public ConnectionPool {
 public:
  PoolImpl(std::uint32_t id, std::shared_ptr<Runtime> rt, std::thread thread)
      : id_(id), rt_(std::move(rt)), thread_id_(thread.get_id()), thread_(std::move(thread)) {}

  ~PoolImpl() override {
    begin_shutdown();
    std::lock_guard lock(join_mutex_);
    if (!thread_.joinable()) return;
    // The last reference may go on the pool's own thread: it then ends by itself.
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  std::uint32_t id() const override { return id_; }
  asio::any_io_executor executor() const override { return rt_->executor(); }
  bool on_runtime_thread() const override { return std::this_thread::get_id() == thread_id_; }

  bool spawn(asio::awaitable<void> task) override { return rt_->spawn(std::move(task)); }
  bool post(std::function<void()> fn) override { return rt_->post(std::move(fn)); }

  asio::awaitable<Result<RoomSession, ConnectionPoolError>> open_session(ConnectionKey key, HelloRoom hello,
                                                                        quic::ConnectOptions options) override;

  void shutdown() override {
    if (on_runtime_thread()) {
      VORN_ERROR(kLogTarget, "connection pool {} shut down on its own thread; not waiting for it", id_);
      begin_shutdown();
      return;
    }
    begin_shutdown();
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  bool is_shut_down() const override { return registry_->taken(); }
  std::size_t connection_count() const override { return registry_->size(); }

 private:
  // Refuses new work, takes the registry and has the runtime close what is
  // open, cancel every task and stop. Idempotent; does not wait.
  void begin_shutdown() {
    rt_->close();
    auto entries = registry_->take();
    if (!entries) return;
    // Queued although the runtime refuses posts from now on.
    asio::post(rt_->io(), [rt = rt_.get(), entries = std::move(*entries)] {
      for (const auto& [cid, entry] : entries) {
        if (const auto* e = std::get_if<ConnectionRegistry::Established>(&entry)) {
          if (auto conn = e->connection.lock()) conn->close(0, "bye");
        } else {
          std::get<ConnectionRegistry::Pending>(entry).task->cancel();
        }
      }
      rt->cancel_all();
      rt->io().stop();
    });
  }

  std::uint32_t id_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  std::thread::id thread_id_;
  std::mutex join_mutex_;
  std::thread thread_;
};

// Runs on the runtime; holds no reference to the pool (the runtime it runs on
// outlives its frame), so that an abandoned call keeps nothing alive.
asio::awaitable<Result<RoomSession, ConnectionPoolError>> PoolImpl::open_session(ConnectionKey key, HelloRoom hello,
                                                                                quic::ConnectOptions options) {
  Runtime& rt = *rt_;
  std::shared_ptr<ConnectionRegistry> registry = registry_;
  if (registry->taken()) co_return closed();
  auto hello_bytes = encode_record(BidiHello{std::move(hello)});
  if (!hello_bytes.ok()) co_return err(E{E::InvalidServerHello{msgpack::DecodeError::io(hello_bytes.error().message())}});

  const std::uint32_t id = next_id();
  VORN_DEBUG(kLogTarget, "opening session {} of customer {} to {}", id, key.customer, key.uri.to_string());
  auto attempt = std::make_shared<ConnectAttempt>(rt.executor());
  auto task = std::make_shared<RuntimeTask>(rt.executor());
  if (!registry->add_pending(id, task)) co_return closed();
  if (!rt.spawn(run_connect(attempt, registry, id, key.uri, options), task)) {
    registry->remove(id);
    co_return closed();
  }
  // A call given up before the connect ended takes the connect task with it.
  struct Abandon {
    ConnectAttempt& attempt;
    RuntimeTask& task;
    ~Abandon() {
      if (attempt.result) return;
      attempt.abandoned = true;
      task.cancel();
    }
  } abandon{*attempt, *task};
  while (!attempt->result) {
    asio::error_code ec;
    co_await attempt->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!attempt->result &&
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return closed();
  }
  auto connected = std::move(*attempt->result);
  if (!connected.ok()) co_return err(std::move(connected).error());
  // From here on dropping `open` forgets the entry and closes the connection.
  auto open = std::make_shared<OpenSession>(std::move(connected).value(), registry, id);

  auto stream = co_await h3::open_webtransport_bidi_stream(*open->session.connection(), open->session.session_id());
  // Once shut down the connection was closed under the steps below: their errors tell nothing.
  if (registry->taken()) co_return closed();
  if (!stream.ok()) co_return err(E{E::OpenBiDi{std::move(stream).error()}});
  auto written = co_await stream->send.write(hello_bytes.value());
  if (registry->taken()) co_return closed();
  if (!written.ok()) co_return err(E{E::OpenBiDi{std::move(written).error()}});

  MessageReader<quic::RecvStream> commands(std::move(stream->recv));
  auto answer = co_await commands.next();
  if (registry->taken()) co_return closed();
  if (!answer.ok()) co_return err(E{E::InvalidServerHello{std::move(answer).error()}});
  if (!*answer) co_return err(E{E::InvalidServerHello{msgpack::DecodeError::unexpected_eof()}});
  auto response = BidiHelloResponse::decode(**answer);
  if (!response.ok()) co_return err(E{E::InvalidServerHello{std::move(response).error()}});
  if (const auto* rejected = std::get_if<BidiHelloResponse::Rejected>(&response->v))
    co_return err(E{E::OpenRoomRejected{rejected->message}});
  co_return make_room_session(rt, std::move(key.uri), std::move(open), std::move(stream->send), std::move(commands));
}

}  // namespace

Result<std::shared_ptr<ConnectionPool>, IoError> ConnectionPool::create() {
  auto rt = std::make_shared<Runtime>();
  std::thread thread;
  try {
    thread = std::thread([rt]() mutable {
      name_this_thread();
      rt->run(kShutdownGrace);
      // The io_context goes with the last holder of the runtime: here, unless a
      // session writer still holds it.
      rt.reset();
    });
  } catch (const std::system_error&) {
    return err(IoError{"connection pool thread died during startup"});
  }
  return std::shared_ptr<ConnectionPool>(std::make_shared<PoolImpl>(next_id(), std::move(rt), std::move(thread)));
}

}  // namespace vorn::client
