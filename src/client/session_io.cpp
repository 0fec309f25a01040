#include "client/session_io.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <utility>
#include <vector>

#include "client/uni_streams.hpp"
#include "common/log.hpp"

namespace vorn::client {

OpenSession::~OpenSession() {
  if (auto r = registry.lock()) r->remove(id);
}

namespace {

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// ---------------------------------------------------------------------------
// Writer

// An asynchronous lock with one permit for a single-threaded executor, handed
// to waiters in turn. A wait that is cancelled takes no permit.
class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // False when the wait was cancelled.
  asio::awaitable<bool> acquire() {
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    auto w = std::make_shared<Waiter>(ex_);
    waiters_.push_back(w);
    asio::error_code ec;
    co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (w->granted) co_return true;
    std::erase(waiters_, w);
    co_return false;
  }

  void release() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
    w->wake.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool granted = false;
  };

  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

struct WriterState {
  WriterState(std::shared_ptr<OpenSession> c, quic::SendStream out)
      : open(std::move(c)), commands(std::move(out)), lock(open->session.connection()->executor()) {}

  std::shared_ptr<OpenSession> open;
  quic::SendStream commands;
  AsyncLock lock;
};

// Writes `bytes` whole; a separate task so that the caller giving up cannot
// leave half a message on the stream.
asio::awaitable<void> write_message(std::shared_ptr<WriterState> state, std::vector<std::uint8_t> bytes,
                                    std::shared_ptr<Status<quic::StreamError>> out) {
  *out = co_await state->commands.write(bytes);
}

class SessionWriterImpl final : public SessionWriter {
 public:
  SessionWriterImpl(std::shared_ptr<Runtime> rt, Url uri, std::shared_ptr<OpenSession> open,
                    quic::SendStream commands)
      : rt_(std::move(rt)),
        uri_(std::move(uri)),
        session_id_(open->session.session_id()),
        datagrams_(open->session.datagrams()),
        conn_(open->session.connection()),
        uni_(std::make_unique<UniStreamPool>(conn_, session_id_)),
        state_(std::make_shared<WriterState>(std::move(open), std::move(commands))) {}

  // The I/O objects go on the runtime's thread: now when this is it, else in
  // a handler (destroyed with the io_context if that never runs again, which
  // the runtime held here keeps alive until then).
  ~SessionWriterImpl() override {
    auto release = [conn = std::move(conn_), uni = std::move(uni_), state = std::move(state_)] {};
    if (!rt_->running_here()) asio::post(rt_->io(), std::move(release));
  }

  const Url& server_uri() const override { return uri_; }
  std::uint64_t session_id() const override { return session_id_; }
  const std::shared_ptr<quic::QuicConnection>& connection() const override { return conn_; }
  UniStreamPool& uni_streams() override { return *uni_; }

  asio::awaitable<Status<IoError>> send_rpc(const Call& call) override {
    auto bytes = encode_record(call);
    if (!bytes.ok()) co_return err(std::move(bytes).error());
    std::shared_ptr<WriterState> state = state_;
    if (!co_await state->lock.acquire()) co_return err(IoError{"cancelled"});
    struct Permit {
      WriterState& s;
      ~Permit() { s.lock.release(); }
    } permit{*state};
    auto out = std::make_shared<Status<quic::StreamError>>();
    co_await asio::co_spawn(co_await asio::this_coro::executor,
                            write_message(state, std::move(bytes).value(), out),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (!out->ok()) co_return err(IoError{out->error().message()});
    co_return Unit{};
  }

  const h3::SessionDatagrams& datagrams() const override { return datagrams_; }

  Status<quic::DatagramError> send_datagram(std::span<const std::uint8_t> payload) override {
    return datagrams_.send(*conn_, payload);
  }

  Status<quic::DatagramError> send_prefixed_datagram(std::span<const std::uint8_t> datagram) override {
    return conn_->send_datagram(datagram);
  }

  quic::ConnectionStats connection_stats() const override { return conn_->stats(); }

 private:
  std::shared_ptr<Runtime> rt_;
  Url uri_;
  std::uint64_t session_id_ = 0;
  h3::SessionDatagrams datagrams_;
  std::shared_ptr<quic::QuicConnection> conn_;
  std::unique_ptr<UniStreamPool> uni_;
  std::shared_ptr<WriterState> state_;
};

// ---------------------------------------------------------------------------
// Reader

// What the reader's tasks have read, by source, each event numbered as it
// arrived: the consumer takes the oldest of the three fronts. Runtime thread only.
class EventQueue {
 public:
  enum Source : std::size_t { kRpc, kDatagram, kUni };

  explicit EventQueue(asio::io_context::executor_type ex)
      : ex_(ex), ready_(ex, asio::steady_timer::time_point::max()), space_(ex, asio::steady_timer::time_point::max()) {}

  bool done() const { return ended_ || stopped_; }
  bool ended() const { return ended_; }

  void push(Source s, WebTransportEvent e) {
    if (done()) return;
    auto& q = items_[s];
    if (s == kDatagram && q.size() >= kMaxQueuedDatagrams) q.pop_front();
    q.push_back(Item{next_seq_++, std::move(e)});
    ready_.cancel();
    if (wake_) wake_();
  }

  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  bool drained() const {
    return ended_ && std::all_of(items_.begin(), items_.end(), [](const auto& q) { return q.empty(); });
  }

  std::optional<WebTransportEvent> pop() {
    std::deque<Item>* oldest = nullptr;
    for (auto& q : items_)
      if (!q.empty() && (oldest == nullptr || q.front().seq < oldest->front().seq)) oldest = &q;
    if (oldest == nullptr) return std::nullopt;
    WebTransportEvent e = std::move(oldest->front().event);
    oldest->pop_front();
    space_.cancel();
    return e;
  }

  // Nothing more is queued; what is queued is still delivered.
  void end() {
    finish(ended_);
    if (wake_ && ex_.running_in_this_thread()) wake_();
  }
  // The reader is gone: its tasks stop.
  void stop() { finish(stopped_); }

  // Until the consumer has taken enough of `s`, or the queue is done.
  asio::awaitable<void> wait_for_space(Source s, std::size_t limit) {
    while (!done() && items_[s].size() >= limit) {
      asio::error_code ec;
      co_await space_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> wait_ready() {
    asio::error_code ec;
    co_await ready_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  struct Item {
    std::uint64_t seq = 0;
    WebTransportEvent event;
  };

  void finish(bool& flag) {
    flag = true;
    // Nobody waits on a timer outside the running io_context (say, while it is
    // destroyed together with the tasks).
    if (ex_.running_in_this_thread()) {
      ready_.cancel();
      space_.cancel();
    }
  }

  asio::io_context::executor_type ex_;
  std::array<std::deque<Item>, 3> items_;
  std::uint64_t next_seq_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  std::function<void()> wake_;
  asio::steady_timer ready_;  // the consumer waits here
  asio::steady_timer space_;  // tasks wait here while their source is at its limit
};

// Ends the queue however the command stream's task ends.
struct EndsQueue {
  EventQueue& q;
  ~EndsQueue() { q.end(); }
};

asio::awaitable<void> read_commands(std::shared_ptr<EventQueue> q, MessageReader<quic::RecvStream> reader) {
  EndsQueue ends{*q};
  for (;;) {
    co_await q->wait_for_space(EventQueue::kRpc, kMaxQueuedRpcs);
    if (q->done()) co_return;
    auto message = co_await reader.next();
    if (q->done()) co_return;
    if (!message.ok()) {
      // A framing error is not recoverable: the stream cannot be cut further.
      if (message.error().kind == msgpack::DecodeError::Kind::Io) {
        VORN_DEBUG(kLogTarget, "room stream ended: {}", message.error().message());
      } else {
        VORN_WARN(kLogTarget, "room stream unreadable: {}", message.error().message());
      }
      co_return;
    }
    if (!*message) co_return;
    q->push(EventQueue::kRpc, WebTransportEvent{WebTransportEvent::Rpc{std::move(**message)}});
  }
}

asio::awaitable<void> read_datagrams(std::shared_ptr<EventQueue> q, std::shared_ptr<quic::QuicConnection> conn) {
  for (;;) {
    auto d = co_await conn->read_datagram();
    // An error means the connection is closing; the command stream's end tells the consumer.
    if (q->done() || !d.ok()) co_return;
    q->push(EventQueue::kDatagram, WebTransportEvent{WebTransportEvent::Datagram{std::move(d).value()}});
  }
}

// Logs the first peer whose socket streams were stopped as a warning, later ones at debug level.
ShareBudget::StopReport report_partial_stops(std::uint64_t session_id) {
  return [session_id, reported = false](ShareBudget::Owner peer, std::size_t streams, std::size_t bytes) mutable {
    const auto level = std::exchange(reported, true) ? log::Level::Debug : log::Level::Warn;
    VORN_LOG_AT(level, kLogTarget,
                "stopped {} socket streams of peer {} on session {}: {} bytes of unfinished messages, {} allowed "
                "per session",
                streams, peer, session_id, bytes, kMaxPartialSocketBytes);
  };
}

asio::awaitable<void> read_uni_streams(std::shared_ptr<EventQueue> q, std::shared_ptr<OpenSession> open) {
  const std::uint64_t session_id = open->session.session_id();
  IncomingUniStreams incoming(open->session.uni_streams(),
                              ShareBudget::create(kMaxPartialSocketBytes, report_partial_stops(session_id)));
  for (;;) {
    co_await q->wait_for_space(EventQueue::kUni, kMaxQueuedUniStreams);
    if (q->done()) co_return;
    auto stream = co_await incoming.next();
    if (q->done() || !stream) co_return;
    if (stream->session_id != session_id) {
      VORN_DEBUG(kLogTarget, "dropped a uni stream of session {} on session {}", stream->session_id, session_id);
      continue;
    }
    q->push(EventQueue::kUni, WebTransportEvent{WebTransportEvent::UniStream{std::move(*stream)}});
  }
}

class SessionReaderImpl final : public SessionReader {
 public:
  SessionReaderImpl(std::shared_ptr<EventQueue> q, std::shared_ptr<OpenSession> open)
      : q_(std::move(q)), open_(std::move(open)) {}

  ~SessionReaderImpl() override {
    q_->stop();
    for (const auto& t : tasks_) t->cancel();
  }

  void add_task(std::shared_ptr<RuntimeTask> task) { tasks_.push_back(std::move(task)); }
  EventQueue& queue() { return *q_; }

  // Cancel-safe: an event is taken from the queue only by a call that returns it.
  asio::awaitable<std::optional<WebTransportEvent>> next() override {
    std::shared_ptr<EventQueue> q = q_;
    for (;;) {
      if (auto e = q->pop()) co_return e;
      if (q->ended()) co_return std::nullopt;
      co_await q->wait_ready();
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
    }
  }

  std::optional<WebTransportEvent> try_next() override { return q_->pop(); }
  bool ended() const override { return q_->drained(); }
  void set_wake(std::function<void()> wake) override { q_->set_wake(std::move(wake)); }

 private:
  std::shared_ptr<EventQueue> q_;
  std::shared_ptr<OpenSession> open_;
  std::vector<std::shared_ptr<RuntimeTask>> tasks_;
};

}  // namespace

RoomSession make_room_session(Runtime& rt, Url server_uri, std::shared_ptr<OpenSession> open,
                              quic::SendStream commands_out, MessageReader<quic::RecvStream> commands_in) {
  auto q = std::make_shared<EventQueue>(rt.executor());
  auto reader = std::make_unique<SessionReaderImpl>(q, open);
  auto start = [&](asio::awaitable<void> task) {
    auto handle = std::make_shared<RuntimeTask>(rt.executor());
    // A runtime shutting down starts nothing: the session is over before it began.
    if (!rt.spawn(std::move(task), handle)) q->end();
    reader->add_task(std::move(handle));
  };
  start(read_commands(q, std::move(commands_in)));
  start(read_datagrams(q, open->session.connection()));
  start(read_uni_streams(q, open));
  auto writer = std::make_shared<SessionWriterImpl>(rt.shared_from_this(), std::move(server_uri), std::move(open),
                                                    std::move(commands_out));
  return RoomSession{std::move(writer), std::move(reader)};
}

}  // namespace vorn::client
