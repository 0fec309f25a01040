/*
 * Drives one room session. run() serves room commands and session events through a single Wakeup,
 * taking at most one of each per round. Commands are parsed, filtered and sent as RPCs. Events are
 * decoded RPCs, datagrams or new unidirectional streams, and each is delivered to the room's
 * downstream through emit. The room is held only weakly: each handler locks it for its own work
 * and drops the strong reference before any co_await or spawn, so a pending send or a stream
 * reader never keeps the room alive.
 */
#include "client/worker.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "client/budget_wait.hpp"
#include "client/uni_streams.hpp"
#include "client/wakeup.hpp"
#include "common/log.hpp"
#include "common/msgpack_value.hpp"
#include "common/share_budget.hpp"
#include "transport/h3_types.hpp"

namespace vorn::client {

namespace {

// Any cancellation type counts, not only terminal cancellation.
bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// `own` must be sorted by channel for the binary search. For example, a header carrying channels 1
// and 3, with an own position near the sender only on channel 1, yields just the bit of channel 1.
// If neither channel were in range, both bits would be returned.
std::uint64_t hearing_mask(const MediaHeader& header, std::span<const Position> own) {
  std::uint64_t heard = 0;
  std::uint64_t carried = 0;
  for (const ChannelPosition& cp : header.channels) {
    Channel c = cp.channel;
    carried |= ChannelMask::of(c).bits;
    // A channel the listener has no position on is measured from Position::origin of that channel.
    auto it = std::lower_bound(own.begin(), own.end(), c,
                               [](const Position& p, Channel ch) { return p.channel < ch; });
    Position mine = (it != own.end() && it->channel == c) ? *it : Position::origin(c);
    // The comparison uses the raw bits of the squared distance against the raw limit, so no
    // conversion from fixed point is needed.
    if (cp.position().squared_distance_to(mine).bits <= kHearingSquaredDistance) heard |= ChannelMask::of(c).bits;
  }
  // When no carried channel is in range, the datagram is marked for every channel it carries
  // rather than for none.
  return heard != 0 ? heard : carried;
}

Worker::Worker(std::weak_ptr<Room> room, std::shared_ptr<SessionWriter> writer)
    : Worker(std::move(room), writer, writer->datagrams()) {}

Worker::Worker(std::weak_ptr<Room> room, std::shared_ptr<SessionWriter> writer, h3::SessionDatagrams datagrams)
    : room_(std::move(room)), writer_(std::move(writer)), datagrams_(datagrams) {}

asio::awaitable<RoomError> Worker::run(std::shared_ptr<Room::Queue> queue, SessionReader& reader) {
  // One wake-up for both sources: a command from any thread, an event from
  // the session's readers. Whatever is queued is taken without a wait, a
  // command and an event per round, so neither side starves the other.
  auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  // Both sources now call into the same wakeup. The notifiers hold it weakly, so a late call after
  // run ends does nothing.
  queue->set_notify(wakeup->notifier());
  reader.set_wake(wakeup->notifier());
  // Clears both hooks on every way out of run, including cancellation and exceptions, so the
  // sources stop holding the callbacks.
  struct Unhook {
    Room::Queue& queue;
    SessionReader& reader;
    ~Unhook() {
      queue.set_notify(nullptr);
      reader.set_wake(nullptr);
    }
  } unhook{*queue, reader};
  for (;;) {
    // Cancellation is checked once per round, before anything is taken.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return RoomError{RoomError::Abandoned{}};
    std::optional<RoomMessage> command = queue->try_pop();
    std::optional<WebTransportEvent> event = reader.try_next();
    // The session ends only when both sources are empty. A lost connection is reported ahead of a
    // drained queue. Otherwise the loop waits, and it simply looks again if the wait returns
    // without news.
    if (!command && !event) {
      if (reader.ended()) co_return RoomError{RoomError::ConnectionLost{}};
      if (queue->drained()) co_return RoomError{RoomError::Abandoned{}};
      co_await wakeup->wait();
      continue;
    }
    // The event goes first within a round. Either handler can end the run before the other item is
    // handled.
    if (event) {
      if (auto end = handle_event(std::move(*event))) co_return std::move(*end);
    }
    if (command) {
      if (auto end = co_await handle_command(std::move(*command))) co_return std::move(*end);
    }
  }
}

// A failed Status from either receiver ends the run. A new stream never ends it.
std::optional<RoomError> Worker::handle_event(WebTransportEvent event) {
  if (auto* rpc = std::get_if<WebTransportEvent::Rpc>(&event.v)) {
    if (auto s = recv_rpc(rpc->message); !s.ok()) return std::move(s).error();
  } else if (auto* d = std::get_if<WebTransportEvent::Datagram>(&event.v)) {
    if (auto s = recv_datagram(d->payload); !s.ok()) return std::move(s).error();
  } else {
    on_new_uni_stream(std::move(std::get<WebTransportEvent::UniStream>(event.v).stream));
  }
  return std::nullopt;
}

asio::awaitable<std::optional<RoomError>> Worker::handle_command(RoomMessage message) {
  using Out = std::optional<RoomError>;
  // Close ends the session with Requested even when the room is already gone.
  if (std::holds_alternative<RoomMessage::Close>(message.v)) co_return RoomError{RoomError::Requested{}};
  auto room = room_.lock();
  if (!room) co_return RoomError{RoomError::Abandoned{}};

  std::optional<Call> call;
  if (auto* rpc = std::get_if<RoomMessage::Rpc>(&message.v)) {
    auto parsed = Call::parse_json(rpc->json);
    // Unparseable JSON ends the session, while a filter error at 228 only logs and drops the call.
    if (!parsed.ok()) co_return RoomError{RoomError::Json{std::move(parsed).error()}};
    auto filtered = room->filter().filter_outgoing(std::move(parsed).value());
    if (!filtered.ok()) {
      VORN_WARN(kLogTarget, "dropped call because {}", filtered.error().message());
      co_return Out();
    }
    // An empty result means the filter suppressed the call; nothing is sent.
    if (!*filtered) co_return Out();
    call = std::move(**filtered);
  } else {
    // Any other command resends the user's own data. It is copied under the state mutex, and the
    // filter then runs outside the lock.
    UserData own;
    {
      std::lock_guard lock(room->state()->mutex);
      own = room->state()->hello.user_data;
    }
    auto user_data = room->filter().filter_user_data(own);
    if (!user_data.ok()) co_return std::move(user_data).error();
    call = Call{Call::ChangeSelf{PeerChange{std::move(user_data).value(), std::nullopt, std::nullopt}}};
  }
  room.reset();

  // The JSON is only rendered when debug logging is on, avoiding the dump cost otherwise.
  if (log::enabled(log::Level::Debug)) VORN_DEBUG(kLogTarget, "sending rpc {}", call->to_json().dump(-1, ' ', false, Json::error_handler_t::replace));
  auto sent = co_await writer_->send_rpc(*call);
  if (!sent.ok()) co_return RoomError{RoomError::Encode{std::move(sent).error()}};
  co_return Out();
}

// Only a msgpack decode failure ends the session. A gone room or a filtered-out event is a quiet
// success.
Status<RoomError> Worker::recv_rpc(std::span<const std::uint8_t> message) {
  auto value = msgpack::decode_value(message, kServerMessageMaxDepth);
  if (!value.ok()) return err(RoomError{RoomError::Decode{std::move(value).error()}});
  auto room = room_.lock();
  if (!room) return {};
  auto event = room->filter().filter_incoming(std::move(value).value());
  if (!event) return {};
  room->emit(DownstreamMessage{DownstreamMessage::Rpc{room->reference_id(), std::move(*event)}});
  return {};
}

log::Level Worker::count_dropped_datagram() {
  // Post-increment: the first drop sees 0 and logs at Warn, and every later drop logs at Debug.
  return unreadable_datagrams_++ == 0 ? log::Level::Warn : log::Level::Debug;
}

Status<RoomError> Worker::recv_datagram(std::span<const std::uint8_t> datagram) {
  // The server forwards what peers send: one bad datagram must not cut every
  // listener's session. It is dropped.
  auto payload = datagrams_.payload(datagram);
  // Only a datagram of another session is reported as such. Other payload errors are parsed as an
  // empty span below and logged as unreadable.
  if (!payload.ok() && payload.error().kind == h3::DatagramDrop::Kind::OtherSession) {
    const log::Level level = count_dropped_datagram();
    VORN_LOG_AT(level, kLogTarget, "dropped datagram of session {} on session {}", payload.error().session_id,
                datagrams_.session_id());
    return {};
  }
  // A prefix that does not read leaves nothing to read behind it.
  auto parsed = Datagram::parse(payload.ok() ? payload.value() : std::span<const std::uint8_t>());
  if (!parsed.ok()) {
    const log::Level level = count_dropped_datagram();
    VORN_LOG_AT(level, kLogTarget, "dropped datagram: {}",
                RoomError{RoomError::Datagram{std::move(parsed).error()}}.message());
    return {};
  }
  const Datagram& d = parsed.value();
  if (const auto* s = std::get_if<Datagram::Socket>(&d.value)) {
    auto room = room_.lock();
    if (!room) return {};
    // A null socket means the room does not accept this address and label.
    auto socket = room->incoming_socket(SocketKind::Unreliable, s->header.address, s->header.priority, s->header.label);
    if (!socket) {
      VORN_TRACE(kLogTarget, "ignored socket datagram");
      return {};
    }
    room->emit(DownstreamMessage{DownstreamMessage::Socket{
        room->reference_id(), std::move(socket), std::vector<std::uint8_t>(s->payload.begin(), s->payload.end())}});
    return {};
  }
  const MediaHeader* header = d.media_header();
  if (header == nullptr) return {};
  // Stream id stays 0 for media that is not audio.
  std::uint32_t stream_id = 0;
  if (const auto* audio = std::get_if<Datagram::Audio>(&d.value)) stream_id = audio->content.ssrc_id;
  auto room = room_.lock();
  if (!room) return {};
  std::uint64_t mask = 0;
  {
    std::lock_guard lock(room->state()->mutex);
    mask = hearing_mask(*header, room->state()->hello.positions);
  }
  // The whole received datagram is forwarded, not just the stripped payload.
  room->emit(DownstreamMessage{DownstreamMessage::Media{room->reference_id(), header->peer_id, stream_id, mask,
                                                        std::vector<std::uint8_t>(datagram.begin(), datagram.end())}});
  return {};
}

void Worker::on_new_uni_stream(IncomingUniStream stream) {
  auto room = room_.lock();
  if (!room) return;
  const HelloSocket& hello = stream.hello.socket;
  auto socket = room->incoming_socket(SocketKind::Reliable, hello.address, hello.priority, hello.label);
  auto pool = room->pool().lock();
  // Returning drops `stream`, which stops it.
  if (!socket || !pool) {
    // Dropping the stream stops it.
    VORN_DEBUG(kLogTarget, "ignored uni stream of session {}", stream.session_id);
    return;
  }
  room.reset();
  // The reader gets the weak room_, so the room can end while the stream is still being read.
  pool->spawn(read_socket_stream(room_, std::move(socket), std::move(stream)));
}

asio::awaitable<void> read_socket_stream(std::weak_ptr<Room> room, std::shared_ptr<Socket> socket,
                                         IncomingUniStream stream) {
  std::shared_ptr<ByteBudget> budget;
  // The socket budget is fetched once; with no room at start there is no backpressure at all.
  if (auto r = room.lock()) budget = r->socket_budget();
  // What this stream holds of an unfinished message counts for its peer in
  // the session's budget; over it, the peer holding the most is stopped.
  std::optional<ShareBudget::Share> share;
  if (stream.partial_budget) {
    // The stop callback reaches into `stream`, which lives in this coroutine frame for as long as
    // `share`.
    share.emplace(stream.partial_budget->join(socket->remote_peer_id(), [&stream] {
      (void)stream.reader.stream().stop(h3::code(h3::H3ErrorCode::ExcessiveLoad));
    }));
  }
  SocketMessageAssembler assembler;
  std::vector<std::vector<std::uint8_t>> messages;
  for (;;) {
    // While the downstream holds too much unread, the stream is not read: its
    // flow control then holds the sender back.
    if (budget && budget->over()) {
      VORN_DEBUG(kLogTarget, "socket stream waits: {} unread socket bytes, at most {} wanted", budget->held(),
                 budget->limit());
      // After the wait, cancellation is checked again before the next read.
      co_await wait_within(*budget);
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
    auto chunk = co_await stream.reader.read_chunk(MessageReader<h3::UniStream>::kChunkSize);
    // Both a read error and the end of the stream (an empty optional) finish the reader.
    if (!chunk.ok() || !*chunk) co_return;  // a message cut short is dropped
    if (auto fed = assembler.feed(**chunk, messages); !fed.ok()) {
      VORN_WARN(kLogTarget, "dropped socket stream: {}", fed.error().message());
      co_return;
    }
    // Stopped by the budget (this stream or another of its peer's): what is
    // complete is still delivered.
    const bool stopped = share && !share->hold(assembler.held());
    // The messages completed by this chunk go out before a budget stop takes effect; each carries
    // the same socket pointer.
    if (!messages.empty()) {
      auto r = room.lock();
      if (!r) co_return;
      for (auto& m : messages)
        r->emit(DownstreamMessage{DownstreamMessage::Socket{r->reference_id(), socket, std::move(m)}});
      messages.clear();
    }
    if (stopped) co_return;
  }
}

}  // namespace vorn::client
