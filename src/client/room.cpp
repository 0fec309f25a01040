#include "client/room.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "client/connect_manager.hpp"
#include "client/room_delivery.hpp"
#include "client/select.hpp"
#include "client/uni_streams.hpp"
#include "client/worker.hpp"
#include "common/log.hpp"
#include "transport/webtransport.hpp"
#include "wire/datagram.hpp"

namespace vorn::client {

std::string_view room_status_text(RoomStatus status) {
  switch (status) {
    case RoomStatus::Joining: return "joining";
    case RoomStatus::Joined: return "joined";
    case RoomStatus::Closed: return "closed";
  }
  return "closed";
}

namespace {

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// One position per channel, the last given, sorted by channel.
void normalize_positions(std::vector<Position>& positions) {
  std::vector<Position> out;
  for (const Position& p : positions) {
    auto it = std::lower_bound(out.begin(), out.end(), p.channel,
                               [](const Position& a, Channel c) { return a.channel < c; });
    if (it != out.end() && it->channel == p.channel) {
      *it = p;
    } else {
      out.insert(it, p);
    }
  }
  positions = std::move(out);
}

void remember_position(std::vector<Position>& positions, const Position& p) {
  auto it = std::lower_bound(positions.begin(), positions.end(), p.channel,
                             [](const Position& a, Channel c) { return a.channel < c; });
  bool found = it != positions.end() && it->channel == p.channel;
  bool zero = p.x.bits == 0 && p.y.bits == 0 && p.z.bits == 0;
  if (zero) {
    if (found) positions.erase(it);
  } else if (found) {
    *it = p;
  } else {
    positions.insert(it, p);
  }
}

void emit_status(const std::weak_ptr<Room>& weak, RoomStatus status, std::string message) {
  if (auto room = weak.lock())
    room->emit(DownstreamMessage{DownstreamMessage::Status{room->reference_id(), status, std::move(message)}});
}

using AttemptResult = Result<ConnectSuccess, ConnectFailure>;

// The back-off delay, then one run of the connect manager. The queue is closed
// when the attempt ends, however it ends.
asio::awaitable<void> attempt(ConnectManager& manager, TieredBackoff::Clock::duration delay,
                              std::shared_ptr<AsyncQueue<AttemptResult>> out) {
  struct CloseSenders {
    std::shared_ptr<AsyncQueue<AttemptResult>> out;
    ~CloseSenders() { out->close_senders(); }
  } close_senders{out};
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
  if (ec || cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  out->push(co_await manager.run());
}

// How one connect attempt ended.
struct AttemptOutcome {
  std::optional<AttemptResult> result;  // the attempt finished
  std::optional<RoomError> end;         // the runner ends (Close, or the pool stops)
};

// Runs one attempt while taking commands: Rpc and ResendUserData are dropped,
// Close cancels the attempt and ends the runner.
asio::awaitable<AttemptOutcome> attempt_with_commands(ConnectManager& manager, TieredBackoff::Clock::duration delay,
                                                      const std::shared_ptr<Room::Queue>& queue) {
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<AsyncQueue<AttemptResult>>();
  asio::cancellation_signal stop;
  asio::co_spawn(ex, attempt(manager, delay, results),
                 asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     VORN_ERROR(kLogTarget, "connect attempt failed: {}", x.what());
                   }
                 }));
  AttemptOutcome outcome;
  bool finished = false;  // the attempt closed its queue
  while (!finished) {
    auto [order, result_ec, result, command_ec, command] =
        co_await asio::experimental::make_parallel_group(results->async_receive(ex, kDeferred),
                                                         queue->async_receive(ex, kDeferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!command_ec) {
      if (!command) {
        outcome.end = RoomError{RoomError::Abandoned{}};
      } else if (std::holds_alternative<RoomMessage::Close>(command->v)) {
        outcome.end = RoomError{RoomError::Requested{}};
      }
      // Commands given while connecting are not kept.
    }
    if (!result_ec) {
      if (result) {
        outcome.result = std::move(*result);
      } else {
        finished = true;
      }
    }
    if (cancelled(co_await asio::this_coro::cancellation_state) && !outcome.end)
      outcome.end = RoomError{RoomError::Abandoned{}};
    if (outcome.end || outcome.result) break;
  }
  // The attempt refers to `manager`: wait until it has ended.
  if (!finished) {
    stop.emit(asio::cancellation_type::terminal);
    for (;;) {
      auto [ec, rest] = co_await results->async_receive(ex, as_tuple(asio::use_awaitable));
      if (!ec && !rest) break;
      if (!ec && !outcome.end && !outcome.result) outcome.result = std::move(*rest);
    }
  }
  co_return outcome;
}

asio::awaitable<void> run_room(std::weak_ptr<Room> weak, std::shared_ptr<Room::Queue> queue) {
  // From here on, commands to an ended runner are dropped.
  struct CloseReceiver {
    std::shared_ptr<Room::Queue> queue;
    ~CloseReceiver() { queue->close_receiver(); }
  } close_receiver{queue};
  co_await asio::this_coro::throw_if_cancelled(false);

  VORN_DEBUG(kLogTarget, "starting connection");
  emit_status(weak, RoomStatus::Joining, "initial connect");
  bool reconnecting = false;
  RoomError final{RoomError::Abandoned{}};
  bool stopped = false;  // the pool is stopping: end without a report

  for (;;) {
    auto room = weak.lock();
    if (!room) break;

    UserData remembered;
    {
      std::lock_guard lock(room->state()->mutex);
      auto& masks = room->state()->hello.channel_masks;
      std::erase_if(masks, [](const auto& m) { return m.first != 0; });
      remembered = room->state()->hello.user_data;
    }
    auto cycle_user_data = room->filter().filter_user_data(remembered);
    if (!cycle_user_data.ok()) {
      final = std::move(cycle_user_data).error();
      break;
    }

    std::optional<RoomSession> session;
    {
      ConnectManager manager(room, std::move(cycle_user_data).value());
      for (;;) {
        TieredBackoff::Clock::duration delay;
        {
          std::lock_guard lock(room->backoff_mutex());
          delay = room->backoff().get_delay();
        }
        auto outcome = co_await attempt_with_commands(manager, delay, queue);
        if (outcome.end) {
          stopped = cancelled(co_await asio::this_coro::cancellation_state);
          final = std::move(*outcome.end);
          break;
        }
        if (!outcome.result) {
          stopped = true;
          break;
        }
        if (outcome.result->ok()) {
          session = std::move(std::move(*outcome.result).value().session);
          break;
        }
        ConnectFailure failure = std::move(*outcome.result).error();
        bool give_up = reconnecting ? failure.failures >= 3 : (failure.failures != 0 || failure.runs >= 3);
        if (give_up) {
          final = RoomError{RoomError::Connect{std::move(failure.message)}};
          break;
        }
        room->emit(DownstreamMessage{DownstreamMessage::Status{room->reference_id(), RoomStatus::Joining,
                                                               std::move(failure.message)}});
      }
    }
    if (!session) break;

    room->set_session(session->writer);
    room->emit(DownstreamMessage{DownstreamMessage::Status{room->reference_id(), RoomStatus::Joined, ""}});
    room.reset();

    RoomError error = co_await Worker(weak, session->writer).run(queue, *session->reader);
    session.reset();
    if (auto r = weak.lock()) r->session_reset();
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      stopped = true;
      break;
    }
    if (error.is<RoomError::Abandoned>() || error.is<RoomError::Requested>()) {
      final = std::move(error);
      break;
    }
    emit_status(weak, RoomStatus::Joining, error.message());
    reconnecting = true;
  }

  if (stopped) {
    VORN_DEBUG(kLogTarget, "room stopped with its connection pool");
    co_return;
  }
  VORN_DEBUG(kLogTarget, "room closed; {}", final.message());
  // Closed before it is reported, so that whoever sees the status also sees is_closed().
  queue->close_receiver();
  emit_status(weak, RoomStatus::Closed, final.message());
}

}  // namespace

Room::Room(const std::shared_ptr<ConnectionPool>& pool, HelloRoom hello, RoomConfig config)
    : reference_id_(next_id()),
      pool_(pool),
      config_(std::move(config)),
      state_(std::make_shared<RoomState>()),
      filter_(config_.hooks ? config_.hooks : std::make_shared<NoFilter>(), state_),
      queue_(std::make_shared<Queue>()) {
  config_.downstream = through_cipher(config_.cipher, std::move(config_.downstream));
  normalize_positions(hello.positions);
  state_->hello = std::move(hello);
}

std::shared_ptr<Room> Room::create(const std::shared_ptr<ConnectionPool>& pool, HelloRoom hello, RoomConfig config) {
  std::shared_ptr<Room> room(new Room(pool, std::move(hello), std::move(config)));
  if (!pool || !pool->spawn(run_room(room, room->queue_))) room->queue_->close_receiver();
  return room;
}

Room::~Room() { queue_->close_senders(); }

void Room::send(RoomMessage message) { queue_->push(std::move(message)); }

bool Room::is_closed() const { return queue_->receiver_closed(); }

std::optional<PeerId> Room::own_peer_id() const {
  PeerId id = state_->own_peer_id.load();
  if (id == 0) return std::nullopt;
  return id;
}

HelloRoom Room::hello() const {
  std::lock_guard lock(state_->mutex);
  return state_->hello;
}

std::shared_ptr<SessionWriter> Room::session_writer() const {
  std::lock_guard lock(session_mutex_);
  return writer_;
}

std::optional<std::string> Room::server_address() const {
  auto writer = session_writer();
  if (!writer) return std::nullopt;
  return writer->server_uri().to_string();
}

void Room::set_session(std::shared_ptr<SessionWriter> writer) {
  std::lock_guard lock(session_mutex_);
  writer_ = std::move(writer);
}

void Room::session_reset() {
  std::shared_ptr<SessionWriter> old;
  std::vector<std::shared_ptr<Socket>> sockets;
  {
    std::lock_guard lock(session_mutex_);
    old = std::exchange(writer_, nullptr);
    sockets = sockets_.take_all();
  }
  for (const auto& s : sockets) s->close();
}

Result<std::shared_ptr<Socket>, SocketCreateError> Room::create_socket(SocketKind kind, PeerId remote_peer_id,
                                                                       std::uint32_t number, std::int32_t priority,
                                                                       std::int32_t label) {
  if (number > SocketAddress::kMaxPort) return err(SocketCreateError{SocketCreateError::Kind::NumberOutOfRange});
  if (kind == SocketKind::Unreliable && (priority < 0 || label < 0))
    return err(SocketCreateError{SocketCreateError::Kind::NegativeHeader});
  std::shared_ptr<Socket> socket, old;
  std::vector<std::shared_ptr<Socket>> released;  // let go after the lock
  {
    std::lock_guard lock(session_mutex_);
    if (!writer_) return err(SocketCreateError{SocketCreateError::Kind::NotConnected});
    SocketSetup setup{weak_from_this(), writer_, SocketAddress::make(remote_peer_id, number, false), priority, label};
    socket = kind == SocketKind::Reliable ? make_reliable_socket(std::move(setup))
                                          : make_unreliable_socket(std::move(setup));
    old = sockets_.insert(kind, socket);
    released = sockets_.take_released();
  }
  if (old) old->close();
  return socket;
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

std::shared_ptr<Socket> Room::incoming_socket(SocketKind kind, std::uint64_t address, std::int32_t priority,
                                              std::int32_t label) {
  std::vector<std::shared_ptr<Socket>> released;  // let go after the lock
  std::lock_guard lock(session_mutex_);
  if (!writer_) return nullptr;
  auto socket = sockets_.incoming(kind, address, SocketSetup{weak_from_this(), writer_, {}, priority, label});
  released = sockets_.take_released();
  return socket;
}

std::size_t Room::socket_count() const {
  std::lock_guard lock(session_mutex_);
  return sockets_.size();
}

void Room::emit(DownstreamMessage message) const {
  if (config_.downstream) config_.downstream(std::move(message));
}

void Room::send_datagram(std::span<const std::uint8_t> datagram) {
  if (auto parts = h3::split_datagram(datagram)) {
    msgpack::Reader r(parts->payload);
    auto header = DatagramHeader::deserialize(r);
    if (header.ok()) {
      if (const MediaHeader* media = header.value().media_header(); media != nullptr && !media->channels.empty()) {
        std::lock_guard lock(state_->mutex);
        for (const ChannelPosition& cp : media->channels) remember_position(state_->hello.positions, cp.position());
      }
    }
  }
  if (auto writer = session_writer()) (void)writer->send_prefixed_datagram(datagram);
}

}  // namespace vorn::client
