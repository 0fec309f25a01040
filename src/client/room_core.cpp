/*
 * A room's connection logic as a state machine with no I/O of its own: the runner feeds it
 * commands, session messages, datagrams, attempt results and the time, and drains the RoomOutput
 * values it queues with poll(), in order. The phase goes Idle, then Waiting until the back-off
 * deadline, Connecting once handle_timeout sees that deadline pass, then Connected or back to
 * Waiting; a lost session begins a new cycle. Close, abandonment, a user-data filter error or too
 * many failed attempts lead to Closed through finish(). The join positions are kept sorted by
 * channel with one entry each, so that lookups can binary-search them, and every delivery passes
 * the cipher first.
 */
#include "client/room_core.hpp"

#include <algorithm>
#include <utility>

#include "client/cipher.hpp"
#include "client/room_delivery.hpp"
#include "client/uni_streams.hpp"
#include "common/byte_writer.hpp"
#include "common/log.hpp"
#include "common/msgpack_value.hpp"
#include "wire/datagram.hpp"

namespace vorn::client {

std::string_view room_status_text(RoomStatus status) {
  switch (status) {
    case RoomStatus::Joining: return "joining";
    case RoomStatus::Joined: return "joined";
    case RoomStatus::Closed: return "closed";
  }
  // Reached only for a value outside the three enumerators.
  return "closed";
}

namespace {

// One position per channel, the last given, sorted by channel.
void normalize_positions(std::vector<Position>& positions) {
  // Builds a sorted copy; a later entry for a channel overwrites an earlier one. For channels
  // given as 3, 1, 3 the result is [1, 3], holding the second 3.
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
  // A position whose three coordinates all have zero bits is not stored: it removes the channel's
  // entry, and hearing_mask then falls back to Position::origin for that channel.
  bool zero = p.x.bits == 0 && p.y.bits == 0 && p.z.bits == 0;
  if (zero) {
    if (found) positions.erase(it);
  } else if (found) {
    *it = p;
  } else {
    positions.insert(it, p);
  }
}

}  // namespace

// Expects `own` sorted by channel. A channel is heard when the sender's position there lies within
// kHearingSquaredDistance of the own one. If the header carries channels 0 and 2 and only 2 is in
// range, the mask is bit 2; if neither is in range, it is bits 0 and 2, so the datagram is never
// left with an empty mask.
std::uint64_t hearing_mask(const MediaHeader& header, std::span<const Position> own) {
  std::uint64_t heard = 0;
  std::uint64_t carried = 0;
  for (const ChannelPosition& cp : header.channels) {
    Channel c = cp.channel;
    carried |= ChannelMask::of(c).bits;
    auto it = std::lower_bound(own.begin(), own.end(), c,
                               [](const Position& p, Channel ch) { return p.channel < ch; });
    Position mine = (it != own.end() && it->channel == c) ? *it : Position::origin(c);
    if (cp.position().squared_distance_to(mine).bits <= kHearingSquaredDistance) heard |= ChannelMask::of(c).bits;
  }
  return heard != 0 ? heard : carried;
}

RoomCore::RoomCore(std::uint32_t room_ref, HelloRoom hello, std::shared_ptr<RpcFilter> hooks, Clock::time_point now,
                   TieredBackoff::Draw draw, std::shared_ptr<CipherState> cipher)
    : ref_(room_ref),
      state_(std::make_shared<RoomState>()),
      cipher_(std::move(cipher)),
      filter_(std::move(hooks), state_),
      backoff_(now, std::move(draw)) {
  // The application's positions may come unsorted or repeated; later lower_bound searches need
  // them sorted.
  normalize_positions(hello.positions);
  state_->hello = std::move(hello);
}

// --- status and cycles -------------------------------------------------------

RoomStatus RoomCore::status() const {
  switch (phase_) {
    case Phase::Connected: return RoomStatus::Joined;
    case Phase::Closed: return RoomStatus::Closed;
    default: return RoomStatus::Joining;
  }
}

std::optional<PeerId> RoomCore::own_peer_id() const {
  // Zero stands for a peer ID not known yet.
  const PeerId id = state_->own_peer_id.load();
  if (id == 0) return std::nullopt;
  return id;
}

void RoomCore::deliver(DownstreamMessage message) {
  // The cipher sees each event and status change when the core makes it, in
  // order with what the filter does next.
  if (cipher_ && !pass_cipher(*cipher_, message)) return;
  push(RoomOutput{RoomOutput::Deliver{std::move(message)}});
}

void RoomCore::deliver_status(RoomStatus status, std::string message) {
  deliver(DownstreamMessage{DownstreamMessage::Status{ref_, status, std::move(message)}});
}

void RoomCore::start(Clock::time_point now) {
  // Only the first call acts; the runner calls it once before its rounds.
  if (phase_ != Phase::Idle) return;
  VORN_DEBUG(kLogTarget, "starting connection");
  deliver_status(RoomStatus::Joining, "initial connect");
  begin_cycle(now);
}

void RoomCore::begin_cycle(Clock::time_point now) {
  // Peer IDs are not carried over to a new session: only the default mask stays.
  std::erase_if(state_->hello.channel_masks, [](const auto& m) { return m.first != 0; });
  // The own user data goes through the hooks once per cycle (a cipher seals
  // it once); the remembered one stays as the application gave it.
  auto user_data = filter_.filter_user_data(state_->hello.user_data);
  if (!user_data.ok()) {
    // A filter error closes the room before any attempt is made.
    finish(std::move(user_data).error());
    return;
  }
  cycle_user_data_ = std::move(user_data).value();
  // Makes the cycle's first Connect output ask the runner for a fresh ConnectManager; later
  // attempts in the cycle only update its hello.
  new_cycle_ = true;
  schedule_attempt(now);
}

void RoomCore::schedule_attempt(Clock::time_point now) {
  // deadline() reports attempt_at_ while Waiting, so the runner sleeps until then.
  attempt_at_ = now + backoff_.get_delay(now);
  phase_ = Phase::Waiting;
}

void RoomCore::handle_timeout(Clock::time_point now) {
  // Called on every round; acts only when Waiting and the attempt time has come.
  if (phase_ != Phase::Waiting || now < attempt_at_) return;
  phase_ = Phase::Connecting;
  HelloRoom hello = state_->hello;
  hello.user_data = cycle_user_data_;
  push(RoomOutput{RoomOutput::Connect{std::move(hello), std::exchange(new_cycle_, false)}});
}

std::optional<RoomCore::Clock::time_point> RoomCore::deadline() const {
  if (phase_ == Phase::Waiting) return attempt_at_;
  return std::nullopt;
}

void RoomCore::handle_token(std::string token) {
  // A token that arrives after the room closed is not kept.
  if (phase_ == Phase::Closed) return;
  state_->hello.token = std::move(token);
}

void RoomCore::handle_connected(SessionLink link, Clock::time_point) {
  // A result that arrives in another phase is ignored; the runner then sees that writer() differs
  // from the new session's writer and drops that session.
  if (phase_ != Phase::Connecting) return;
  session_ = std::move(link);
  // Reset so that the first unreadable datagram of each session is logged as a warning.
  unreadable_datagrams_ = 0;
  phase_ = Phase::Connected;
  deliver_status(RoomStatus::Joined, "");
}

void RoomCore::handle_connect_failed(ConnectFailure failure, Clock::time_point now) {
  if (phase_ != Phase::Connecting) return;
  phase_ = Phase::Waiting;  // the attempt is over: nothing to cancel
  // While reconnecting, the room gives up once failure.failures reaches 3. On the first join it
  // gives up at any failure or at 3 runs: failures 0 and runs 2 retries, runs 3 closes.
  const bool give_up = reconnecting_ ? failure.failures >= 3 : (failure.failures != 0 || failure.runs >= 3);
  if (give_up) {
    finish(RoomError{RoomError::Connect{std::move(failure.message)}});
    return;
  }
  deliver_status(RoomStatus::Joining, std::move(failure.message));
  schedule_attempt(now);
}

void RoomCore::handle_session_lost(RoomError error, Clock::time_point now) {
  if (phase_ != Phase::Connected) return;
  end_session(std::move(error), now);
}

void RoomCore::end_session(RoomError error, Clock::time_point now) {
  session_ = SessionLink{};
  // Sockets are released before EndSession, so they go while the writer is still held.
  push(RoomOutput{RoomOutput::Release{sockets_.take_all()}});
  push(RoomOutput{RoomOutput::EndSession{}});
  // Only these two errors end the room; any other starts a new cycle with reconnecting_ set, which
  // switches handle_connect_failed to its reconnect rule.
  if (error.is<RoomError::Abandoned>() || error.is<RoomError::Requested>()) {
    finish(std::move(error));
    return;
  }
  deliver_status(RoomStatus::Joining, error.message());
  reconnecting_ = true;
  begin_cycle(now);
}

void RoomCore::end_quietly() {
  // Tears down without a status or a Finished output; finish() and handle_stopped() build on it.
  if (phase_ == Phase::Connecting) push(RoomOutput{RoomOutput::CancelConnect{}});
  if (phase_ == Phase::Connected) {
    session_ = SessionLink{};
    push(RoomOutput{RoomOutput::Release{sockets_.take_all()}});
    push(RoomOutput{RoomOutput::EndSession{}});
  }
  phase_ = Phase::Closed;
}

void RoomCore::finish(RoomError error) {
  // Idempotent. Finished is queued before the Closed status, so the runner closes the queue's
  // receiver before the host sees the status.
  if (phase_ == Phase::Closed) return;
  end_quietly();
  VORN_DEBUG(kLogTarget, "room closed; {}", error.message());
  // Copied before the error is moved into Finished.
  std::string message = error.message();
  push(RoomOutput{RoomOutput::Finished{std::move(error)}});
  deliver_status(RoomStatus::Closed, std::move(message));
}

void RoomCore::handle_abandoned() { finish(RoomError{RoomError::Abandoned{}}); }

void RoomCore::handle_stopped() {
  // The pool is stopping: the session ends without any report to the host.
  if (phase_ != Phase::Closed) end_quietly();
}

// --- commands ----------------------------------------------------------------

void RoomCore::send_command(Call call) {
  // Checked first so that the JSON dump is not built when debug logging is off.
  if (log::enabled(log::Level::Debug))
    VORN_DEBUG(kLogTarget, "sending rpc {}", call.to_json().dump(-1, ' ', false, Json::error_handler_t::replace));
  push(RoomOutput{RoomOutput::Send{std::move(call)}});
}

void RoomCore::handle_command(RoomMessage message, Clock::time_point now) {
  // Close is honoured in every phase, even before a connection.
  if (std::holds_alternative<RoomMessage::Close>(message.v)) {
    finish(RoomError{RoomError::Requested{}});
    return;
  }
  // Commands given while connecting are not kept.
  if (phase_ != Phase::Connected) return;

  std::optional<Call> call;
  if (auto* rpc = std::get_if<RoomMessage::Rpc>(&message.v)) {
    auto parsed = Call::parse_json(rpc->json);
    if (!parsed.ok()) {
      // Unreadable JSON ends the session, and since Json is neither Abandoned nor Requested, the
      // room reconnects.
      end_session(RoomError{RoomError::Json{std::move(parsed).error()}}, now);
      return;
    }
    call = std::move(parsed).value();
  } else if (auto* command = std::get_if<RoomMessage::Command>(&message.v)) {
    call = std::move(command->call);
  }
  if (call) {
    auto filtered = filter_.filter_outgoing(std::move(*call));
    if (!filtered.ok()) {
      VORN_WARN(kLogTarget, "dropped call because {}", filtered.error().message());
      return;
    }
    // An empty result from the filter means the call is dropped without a warning.
    if (*filtered) send_command(std::move(**filtered));
    return;
  }
  // ResendUserData
  auto user_data = filter_.filter_user_data(state_->hello.user_data);
  if (!user_data.ok()) {
    end_session(std::move(user_data).error(), now);
    return;
  }
  send_command(Call{Call::ChangeSelf{PeerChange{std::move(user_data).value(), std::nullopt, std::nullopt}}});
}

// --- what the session brings -------------------------------------------------

void RoomCore::handle_message(std::span<const std::uint8_t> message, Clock::time_point now) {
  if (phase_ != Phase::Connected) return;
  // The depth limit bounds how deeply nested a server message may be decoded.
  auto value = msgpack::decode_value(message, kServerMessageMaxDepth);
  if (!value.ok()) {
    end_session(RoomError{RoomError::Decode{std::move(value).error()}}, now);
    return;
  }
  auto event = filter_.filter_incoming(std::move(value).value());
  // The filter may consume an event, which is then not delivered.
  if (!event) return;
  deliver(DownstreamMessage{DownstreamMessage::Rpc{ref_, std::move(*event)}});
}

void RoomCore::drop_datagram(std::string_view why, std::uint64_t session_id, bool other_session) {
  // The first of a session is a warning, the rest are counted quietly.
  const log::Level level = unreadable_datagrams_++ == 0 ? log::Level::Warn : log::Level::Debug;
  if (other_session) {
    VORN_LOG_AT(level, kLogTarget, "dropped datagram of session {} on session {}", session_id,
                session_.datagrams.session_id());
  } else {
    VORN_LOG_AT(level, kLogTarget, "dropped datagram: {}", why);
  }
}

void RoomCore::handle_datagram(std::span<const std::uint8_t> datagram) {
  if (phase_ != Phase::Connected) return;
  // The server forwards what peers send: one bad datagram must not cut every
  // listener's session. It is dropped.
  auto payload = session_.datagrams.payload(datagram);
  // A datagram of another session is logged with both session IDs and goes no further.
  if (!payload.ok() && payload.error().kind == h3::DatagramDrop::Kind::OtherSession) {
    drop_datagram({}, payload.error().session_id, true);
    return;
  }
  // A prefix that does not read leaves nothing to read behind it.
  auto parsed = Datagram::parse(payload.ok() ? payload.value() : std::span<const std::uint8_t>());
  if (!parsed.ok()) {
    drop_datagram(RoomError{RoomError::Datagram{std::move(parsed).error()}}.message());
    return;
  }
  const Datagram& d = parsed.value();
  // Socket datagrams go to an unreliable socket, made on first sight when the peer opened it.
  if (const auto* s = std::get_if<Datagram::Socket>(&d.value)) {
    auto socket = incoming_socket(SocketKind::Unreliable, s->header.address, s->header.priority, s->header.label);
    if (!socket) {
      VORN_TRACE(kLogTarget, "ignored socket datagram");
      return;
    }
    deliver(DownstreamMessage{DownstreamMessage::Socket{
        ref_, std::move(socket), std::vector<std::uint8_t>(s->payload.begin(), s->payload.end())}});
    return;
  }
  const MediaHeader* header = d.media_header();
  // A datagram that is neither a socket datagram nor has a media header is dropped silently.
  if (header == nullptr) return;
  std::uint32_t stream_id = 0;
  // Only audio carries a stream ID; other media report 0.
  if (const auto* audio = std::get_if<Datagram::Audio>(&d.value)) stream_id = audio->content.ssrc_id;
  const std::uint64_t mask = hearing_mask(*header, state_->hello.positions);
  // The whole datagram, session prefix included, is delivered, not just the payload.
  deliver(DownstreamMessage{DownstreamMessage::Media{ref_, header->peer_id, stream_id, mask,
                                                     std::vector<std::uint8_t>(datagram.begin(), datagram.end())}});
}

// --- the application's calls -------------------------------------------------

std::string DatagramSendError::message() const {
  // Seal errors carry the cipher's text; the other kind reports the two peer IDs.
  if (kind == Kind::Seal) return text;
  return "datagram claims sender " + std::to_string(claimed) + ", but own peer id is " + std::to_string(own);
}

Result<OutgoingDatagram, DatagramSendError> RoomCore::outgoing_datagram(std::span<const std::uint8_t> datagram) {
  OutgoingDatagram out;
  const PeerId own = state_->own_peer_id.load();
  // Positions are remembered from every media datagram, even with no session up, so a reconnect's
  // hello carries the latest ones.
  if (auto parts = h3::split_datagram(datagram)) {
    msgpack::Reader r(parts->payload);
    auto header = DatagramHeader::deserialize(r);
    if (MediaHeader* media = header.ok() ? header.value().media_header() : nullptr) {
      for (const ChannelPosition& cp : media->channels) remember_position(state_->hello.positions, cp.position());
      // A header claiming a different non-zero sender is refused; one with sender 0 is rewritten
      // once the own ID is known.
      if (own != 0 && media->peer_id != own) {
        if (media->peer_id != 0) return err(DatagramSendError{DatagramSendError::Kind::ForeignSender, media->peer_id, own, {}});
        // The same prefix, the header with the own ID, the rest unchanged.
        media->peer_id = own;
        out.rewritten.reserve(datagram.size() + 4);
        out.rewritten.assign(parts->prefix.begin(), parts->prefix.end());
        ByteWriter w(out.rewritten);
        if (msgpack::write_pfix(w, header.value().kind_byte()).ok() && media->serialize(w).ok()) {
          // The reader stands just past the header, so what follows is copied unchanged.
          const auto rest = parts->payload.subspan(r.position());
          out.rewritten.insert(out.rewritten.end(), rest.begin(), rest.end());
        } else {
          // If re-encoding fails, the rewrite is abandoned and the original bytes are used.
          out.rewritten.clear();
        }
      }
    }
  }
  // Without a writer nothing is sent, and the cipher is not run either.
  if (!session_.writer) return out;  // dropped, and not sealed for nothing
  if (cipher_) {
    const std::span<const std::uint8_t> plain =
        out.rewritten.empty() ? datagram : std::span<const std::uint8_t>(out.rewritten);
    std::optional<Result<std::vector<std::uint8_t>, crypto::CryptoError>> sealed = cipher_->with(
        [&](CipherImpl& c) -> std::optional<Result<std::vector<std::uint8_t>, crypto::CryptoError>> {
          // An enabled cipher does not seal before the own peer ID is known; the datagram is then
          // dropped without an error.
          if (c.enabled() && own == 0) return std::nullopt;
          return c.encrypt_datagram(plain);
        });
    if (!sealed) return out;  // not sent before the own peer ID is known
    if (!sealed->ok()) return err(DatagramSendError{DatagramSendError::Kind::Seal, 0, 0, sealed->error().message()});
    out.rewritten = std::move(*sealed).value();
  }
  out.writer = session_.writer;
  return out;
}

Result<CreatedSocket, SocketCreateError> RoomCore::create_socket(SocketKind kind, PeerId remote_peer_id,
                                                                 std::uint32_t number, std::int32_t priority,
                                                                 std::int32_t label) {
  // Checked in this order: a number above kMaxPort gives NumberOutOfRange even while disconnected.
  if (number > SocketAddress::kMaxPort) return err(SocketCreateError{SocketCreateError::Kind::NumberOutOfRange});
  if (kind == SocketKind::Unreliable && (priority < 0 || label < 0))
    return err(SocketCreateError{SocketCreateError::Kind::NegativeHeader});
  if (!session_.writer) return err(SocketCreateError{SocketCreateError::Kind::NotConnected});
  SocketSetup setup{session_.room, session_.writer, SocketAddress::make(remote_peer_id, number, false), priority,
                    label};
  auto socket =
      kind == SocketKind::Reliable ? make_reliable_socket(std::move(setup)) : make_unreliable_socket(std::move(setup));
  // insert returns the socket that had this number before; Room::create_socket closes it. Any
  // other released sockets go out as a Release without closing.
  auto replaced = sockets_.insert(kind, socket);
  if (auto released = sockets_.take_released(); !released.empty())
    push(RoomOutput{RoomOutput::Release{std::move(released), false}});
  return CreatedSocket{std::move(socket), std::move(replaced)};
}

std::shared_ptr<Socket> RoomCore::incoming_socket(SocketKind kind, std::uint64_t address, std::int32_t priority,
                                                  std::int32_t label) {
  // No session means no socket, and the caller ignores the peer's data.
  if (!session_.writer) return nullptr;
  auto socket = sockets_.incoming(kind, address, SocketSetup{session_.room, session_.writer, {}, priority, label});
  if (auto released = sockets_.take_released(); !released.empty())
    push(RoomOutput{RoomOutput::Release{std::move(released), false}});
  return socket;
}

std::optional<RoomOutput> RoomCore::poll() {
  // Outputs come out in the order they were pushed.
  if (out_.empty()) return std::nullopt;
  RoomOutput out = std::move(out_.front());
  out_.pop_front();
  return out;
}

}  // namespace vorn::client
