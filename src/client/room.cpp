#include "client/room.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/as_tuple.hpp"
#include "client/connect_manager.hpp"
#include "client/socket_reader.hpp"
#include "client/uni_streams.hpp"
#include "client/wakeup.hpp"
#include "common/log.hpp"

namespace vorn::client {

namespace {

using Clock = RoomCore::Clock;
using AttemptResult = Result<ConnectSuccess, ConnectFailure>;

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// One connect attempt beside the runner: it leaves its result here and wakes
// the runner. The attempt's task holds it, so the signal outlives the task.
struct Attempt {
  asio::cancellation_signal stop;
  std::optional<AttemptResult> result;
  std::string token;  // what the room should hold afterwards
  bool ended = false;  // its task has finished
};

asio::awaitable<void> run_attempt(std::shared_ptr<ConnectManager> manager, std::shared_ptr<Attempt> attempt,
                                  std::function<void()> wake) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto result = co_await manager->run();
  attempt->token = manager->token();
  attempt->result = std::move(result);
  attempt->ended = true;
  wake();
}

}  // namespace

// The shell of a room: feeds its core what the queue, the session, the
// attempt and the clock bring, and carries out what the core returns. Holds
// the room weakly except while it connects; the session's reader and the
// attempt are its own.
class RoomRunner {
 public:
  RoomRunner(std::weak_ptr<Room> room, std::shared_ptr<Room::Queue> queue, asio::any_io_executor ex)
      : weak_(std::move(room)), queue_(std::move(queue)), ex_(ex), wakeup_(std::make_shared<Wakeup>(ex)) {
    queue_->set_notify(wakeup_->notifier());
  }
  ~RoomRunner() {
    queue_->set_notify(nullptr);
    drop_session();
    cancel_attempt();
  }

  asio::awaitable<void> run() {
    co_await run_rounds();
    // An attempt that was cancelled still unwinds on the runtime: its task is
    // waited for, so that nothing of it is left to the runtime's teardown.
    cancel_attempt();
    co_await attempts_ended();
  }

 private:
  // Until every attempt started has ended; cancellation of the runner does not cut the wait short.
  asio::awaitable<void> attempts_ended() {
    for (;;) {
      std::erase_if(attempts_, [](const auto& a) { return a->ended; });
      if (attempts_.empty()) co_return;
      asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), as_tuple(asio::use_awaitable)));
    }
  }

  asio::awaitable<void> run_rounds() {
    {
      auto room = weak_.lock();
      if (!room) co_return;
      room->with_core([](RoomCore& c) { c.start(Clock::now()); });
    }
    std::vector<RoomOutput> outputs;
    for (;;) {
      if (cancelled(co_await asio::this_coro::cancellation_state)) break;
      Round round;
      {
        auto room = weak_.lock();
        if (!room) co_return;  // released: nobody to report to
        round = feed(*room, outputs);
        // While it connects, the room is kept: its attempt works for it.
        keep_alive_ = round.connecting ? room : nullptr;
      }
      if (round.stream) accept_stream(std::move(*round.stream));
      if (co_await carry_out(outputs)) co_return;
      if (!round.busy) co_await wakeup_->wait_until(round.deadline.value_or(Clock::time_point::max()));
    }
    // The pool stops: the session ends without a report.
    if (auto room = weak_.lock()) {
      room->with_core([&](RoomCore& c) {
        c.handle_stopped();
        while (auto out = c.poll()) outputs.push_back(std::move(*out));
      });
    }
    (void)co_await carry_out(outputs);
    VORN_DEBUG(kLogTarget, "room stopped with its connection pool");
  }

  // Session events handed to the core per round, so that commands and the
  // attempt are looked at in between.
  static constexpr int kEventsPerRound = 64;
  // Outputs whose buffer stays allocated between rounds.
  static constexpr std::size_t kKeptOutputs = 8;

  struct Round {
    bool busy = false;  // something came in: look again before waiting
    bool connecting = false;
    std::optional<Clock::time_point> deadline;
    std::optional<IncomingUniStream> stream;  // a peer's socket stream, taken outside the lock
  };

  // Under one lock: a finished attempt, one command, the session's events
  // (up to a socket stream) and the time go to the core; what it asks for
  // is appended to `outputs`.
  Round feed(Room& room, std::vector<RoomOutput>& outputs) {
    const auto now = Clock::now();
    Round round;
    std::optional<RoomMessage> command = queue_->try_pop();
    room.with_core([&](RoomCore& c) {
      if (attempt_ && attempt_->result) {
        round.busy = true;
        take_attempt(c, now);
      }
      if (command) {
        round.busy = true;
        c.handle_command(std::move(*command), now);
      }
      for (int i = 0; session_ && i < kEventsPerRound; ++i) {
        std::optional<WebTransportEvent> event = session_->reader->try_next();
        if (!event) {
          if (session_->reader->ended()) {
            round.busy = true;
            c.handle_session_lost(RoomError{RoomError::ConnectionLost{}}, now);
          }
          break;
        }
        round.busy = true;
        if (auto* rpc = std::get_if<WebTransportEvent::Rpc>(&event->v)) {
          c.handle_message(rpc->message, now);
        } else if (auto* d = std::get_if<WebTransportEvent::Datagram>(&event->v)) {
          c.handle_datagram(d->payload);
        } else {
          round.stream = std::move(std::get<WebTransportEvent::UniStream>(event->v).stream);
          break;
        }
        if (c.finished()) break;
      }
      c.handle_timeout(now);
      while (auto out = c.poll()) outputs.push_back(std::move(*out));
      round.connecting = c.connecting();
      round.deadline = c.deadline();
    });
    return round;
  }

  void take_attempt(RoomCore& c, Clock::time_point now) {
    auto attempt = std::exchange(attempt_, nullptr);
    c.handle_token(std::move(attempt->token));
    if (!attempt->result->ok()) {
      c.handle_connect_failed(std::move(*attempt->result).error(), now);
      return;
    }
    RoomSession opened = std::move(std::move(*attempt->result).value().session);
    c.handle_connected(SessionLink{opened.writer, opened.writer->datagrams(), weak_}, now);
    // A session the core did not take (the room closed meanwhile) is dropped here.
    if (c.writer() != opened.writer) return;
    manager_.reset();  // its cycle is over
    session_ = std::move(opened);
    session_->reader->set_wake(wakeup_->notifier());
  }

  // A peer's socket stream: its socket is looked up or made, and its reader started.
  void accept_stream(IncomingUniStream stream) {
    auto room = weak_.lock();
    if (!room) return;
    const HelloSocket& hello = stream.hello.socket;
    auto socket = room->with_core([&](RoomCore& c) {
      return c.incoming_socket(SocketKind::Reliable, hello.address, hello.priority, hello.label);
    });
    auto pool = room->pool().lock();
    if (!socket || !pool) {
      // Dropping the stream stops it.
      VORN_DEBUG(kLogTarget, "ignored uni stream of session {}", stream.session_id);
      return;
    }
    pool->spawn(read_socket_stream(weak_, std::move(socket), std::move(stream)));
  }

  // Carries out what the core asked for, emptying `outputs`; true once the room has ended.
  asio::awaitable<bool> carry_out(std::vector<RoomOutput>& outputs) {
    bool finished = false;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      RoomOutput& out = outputs[i];
      if (auto* send = std::get_if<RoomOutput::Send>(&out.v)) {
        if (!session_) continue;
        auto writer = session_->writer;
        auto sent = co_await writer->send_rpc(send->call);
        if (!sent.ok()) {
          if (auto room = weak_.lock()) {
            room->with_core([&](RoomCore& c) {
              c.handle_session_lost(RoomError{RoomError::Encode{std::move(sent).error()}}, Clock::now());
              while (auto more = c.poll()) outputs.push_back(std::move(*more));
            });
          }
        }
        continue;
      }
      auto room = weak_.lock();
      if (!room) {
        outputs.clear();
        co_return true;
      }
      if (auto* connect = std::get_if<RoomOutput::Connect>(&out.v)) {
        if (connect->new_cycle || !manager_) {
          manager_ = std::make_shared<ConnectManager>(
              ConnectContext{room->pool(), room->gateway_url(), room->http_client()}, std::move(connect->hello));
        } else {
          manager_->set_hello(std::move(connect->hello));
        }
        start_attempt();
      } else if (std::holds_alternative<RoomOutput::CancelConnect>(out.v)) {
        // What follows (the room's end) is reported once the attempt has
        // unwound; cancelled, it ends at once.
        room.reset();
        cancel_attempt();
        co_await attempts_ended();
      } else if (std::holds_alternative<RoomOutput::EndSession>(out.v)) {
        drop_session();
      } else if (auto* release = std::get_if<RoomOutput::Release>(&out.v)) {
        if (release->close)
          for (const auto& s : release->sockets) s->close();
      } else if (auto* deliver = std::get_if<RoomOutput::Deliver>(&out.v)) {
        room->emit(std::move(deliver->message));
      } else if (std::holds_alternative<RoomOutput::Finished>(out.v)) {
        // Closed before it is reported, so that whoever sees the status also sees is_closed().
        queue_->close_receiver();
        keep_alive_.reset();
        finished = true;
      }
    }
    outputs.clear();
    // A burst (a join into a full room) leaves a large buffer behind: an idle room keeps a small one.
    if (outputs.capacity() > kKeptOutputs) outputs = {};
    co_return finished;
  }

  void start_attempt() {
    attempt_ = std::make_shared<Attempt>();
    attempts_.push_back(attempt_);
    asio::co_spawn(ex_, run_attempt(manager_, attempt_, wakeup_->notifier()),
                   asio::bind_cancellation_slot(attempt_->stop.slot(), [keep = attempt_](std::exception_ptr e) {
                     keep->ended = true;
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       VORN_ERROR(kLogTarget, "connect attempt failed: {}", x.what());
                     }
                   }));
  }

  void cancel_attempt() {
    // The attempt holds its manager and its result slot; it ends soon after
    // this, and the runner waits for it before it ends itself.
    if (attempt_) attempt_->stop.emit(asio::cancellation_type::terminal);
    attempt_.reset();
  }

  void drop_session() {
    if (!session_) return;
    session_->reader->set_wake(nullptr);
    session_.reset();
  }

  std::weak_ptr<Room> weak_;
  std::shared_ptr<Room::Queue> queue_;
  asio::any_io_executor ex_;
  std::shared_ptr<Wakeup> wakeup_;
  std::shared_ptr<Room> keep_alive_;
  std::optional<RoomSession> session_;
  std::shared_ptr<ConnectManager> manager_;
  std::shared_ptr<Attempt> attempt_;
  std::vector<std::shared_ptr<Attempt>> attempts_;  // started and not seen to end
};

namespace {

asio::awaitable<void> run_room(std::weak_ptr<Room> weak, std::shared_ptr<Room::Queue> queue) {
  // From here on, commands to an ended runner are dropped.
  struct CloseReceiver {
    std::shared_ptr<Room::Queue> queue;
    ~CloseReceiver() { queue->close_receiver(); }
  } close_receiver{queue};
  co_await asio::this_coro::throw_if_cancelled(false);
  RoomRunner runner(std::move(weak), queue, co_await asio::this_coro::executor);
  co_await runner.run();
}

}  // namespace

Room::Room(const std::shared_ptr<ConnectionPool>& pool, HelloRoom hello, RoomConfig config)
    : reference_id_(next_id()),
      pool_(pool),
      config_(std::move(config)),
      queue_(std::make_shared<Queue>()),
      core_(reference_id_, std::move(hello), config_.hooks ? config_.hooks : std::make_shared<NoFilter>(),
            Clock::now(), {}, config_.cipher) {}

std::shared_ptr<Room> Room::create(const std::shared_ptr<ConnectionPool>& pool, HelloRoom hello, RoomConfig config) {
  std::shared_ptr<Room> room(new Room(pool, std::move(hello), std::move(config)));
  if (!pool || !pool->spawn(run_room(room, room->queue_))) room->queue_->close_receiver();
  return room;
}

Room::~Room() { queue_->close_senders(); }

void Room::send(RoomMessage message) { queue_->push(std::move(message)); }

bool Room::is_closed() const { return queue_->receiver_closed(); }

std::optional<PeerId> Room::own_peer_id() const {
  return with_core([](const RoomCore& c) { return c.own_peer_id(); });
}

HelloRoom Room::hello() const {
  return with_core([](const RoomCore& c) { return c.hello(); });
}

std::shared_ptr<SessionWriter> Room::session_writer() const {
  return with_core([](const RoomCore& c) { return c.writer(); });
}

std::optional<std::string> Room::server_address() const {
  auto writer = session_writer();
  if (!writer) return std::nullopt;
  return writer->server_uri().to_string();
}

Result<std::shared_ptr<Socket>, SocketCreateError> Room::create_socket(SocketKind kind, PeerId remote_peer_id,
                                                                       std::uint32_t number, std::int32_t priority,
                                                                       std::int32_t label) {
  auto created = with_core(
      [&](RoomCore& c) { return c.create_socket(kind, remote_peer_id, number, priority, label); });
  if (!created.ok()) return err(created.error());
  if (created.value().replaced) created.value().replaced->close();
  return std::move(created.value().socket);
}

Result<std::shared_ptr<Socket>, SocketCreateError> Room::create_reliable_socket(PeerId remote_peer_id,
                                                                               std::uint32_t number,
                                                                               std::int32_t priority,
                                                                               std::int32_t label) {
  return create_socket(SocketKind::Reliable, remote_peer_id, number, priority, label);
}

Result<std::shared_ptr<Socket>, SocketCreateError> Room::create_unreliable_socket(PeerId remote_peer_id,
                                                                                 std::uint32_t number,
                                                                                 std::int32_t priority,
                                                                                 std::int32_t label) {
  return create_socket(SocketKind::Unreliable, remote_peer_id, number, priority, label);
}

std::size_t Room::socket_count() const {
  return with_core([](const RoomCore& c) { return c.socket_count(); });
}

void Room::emit(DownstreamMessage message) const {
  if (config_.downstream) config_.downstream(std::move(message));
}

Status<DatagramSendError> Room::send_datagram(std::span<const std::uint8_t> datagram) {
  auto out = with_core([&](RoomCore& c) { return c.outgoing_datagram(datagram); });
  if (!out.ok()) return err(std::move(out).error());
  const OutgoingDatagram& d = out.value();
  if (d.writer)
    (void)d.writer->send_prefixed_datagram(d.rewritten.empty() ? datagram : std::span<const std::uint8_t>(d.rewritten));
  return {};
}

}  // namespace vorn::client
