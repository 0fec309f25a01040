// The room's protocol core: the join data kept current for reconnects, the own
// peer ID, positions and channel masks, the sockets of the session, the
// reconnect back-off and the give-up rule. It owns no socket, thread, timer or
// lock: its shell feeds it commands, server messages, datagrams, connect
// results, session loss and the time, and carries out what poll() returns.
// Not thread-safe; the shell serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/backoff.hpp"
#include "client/errors.hpp"
#include "client/filter.hpp"
#include "client/room_events.hpp"
#include "client/room_records.hpp"
#include "client/room_state.hpp"
#include "client/socket.hpp"
#include "common/result.hpp"
#include "transport/webtransport.hpp"

namespace vorn::client {

class CipherState;
class Room;
class SessionWriter;

enum class RoomStatus { Joining, Joined, Closed };
// "joining", "joined", "closed"
std::string_view room_status_text(RoomStatus status);

// What a room delivers to its host, on the pool's runtime thread.
struct DownstreamMessage {
  struct Status {
    std::uint32_t room_ref = 0;
    RoomStatus status = RoomStatus::Joining;
    std::string message;
  };
  // One server event, after the filter.
  struct Rpc {
    std::uint32_t room_ref = 0;
    RoomEvent event;
  };
  // A voice datagram from a peer: the complete datagram, session prefix included.
  struct Media {
    std::uint32_t room_ref = 0;
    PeerId sender = 0;
    std::uint32_t stream_id = 0;
    std::uint64_t channel_mask = 0;
    std::vector<std::uint8_t> datagram;
  };
  // One message that arrived on a peer socket.
  struct Socket {
    std::uint32_t room_ref = 0;
    std::shared_ptr<client::Socket> socket;
    std::vector<std::uint8_t> message;
  };
  std::variant<Status, Rpc, Media, Socket> v;
};

// A command queue element.
struct RoomMessage {
  // A command as JSON text; text that is no Call ends the session.
  struct Rpc {
    std::string json;
  };
  // A command read already.
  struct Command {
    Call call;
  };
  struct ResendUserData {};
  struct Close {};
  std::variant<Rpc, Command, ResendUserData, Close> v;
};

struct SocketCreateError {
  // NegativeHeader: an unreliable socket's priority or label is negative; its
  // datagram header carries only values from 0 up.
  enum class Kind { NotConnected, NumberOutOfRange, NegativeHeader };
  Kind kind = Kind::NotConnected;
  bool operator==(const SocketCreateError&) const = default;
};

// A new socket, and the one that had its number before (to be closed by the caller).
struct CreatedSocket {
  std::shared_ptr<Socket> socket;
  std::shared_ptr<Socket> replaced;
};

// An established session as the core keeps it: the writer is handed to the
// sockets made on it and reported to the host, never written by the core.
struct SessionLink {
  std::shared_ptr<SessionWriter> writer;
  h3::SessionDatagrams datagrams{0};
  std::weak_ptr<Room> room;  // what the session's sockets belong to
};

// How one connect attempt failed: its text, and the runs and hard failures
// of the cycle so far.
struct ConnectFailure {
  std::string message;
  std::uint64_t runs = 0;
  std::uint64_t failures = 0;
  bool operator==(const ConnectFailure&) const = default;
};

// What the shell is asked to do, in order.
struct RoomOutput {
  // Start one connect attempt with this join data ("__internal" still in the
  // parameters, the cycle's user data in place of the remembered one). A new
  // cycle starts its counts afresh.
  struct Connect {
    HelloRoom hello;
    bool new_cycle = true;
  };
  // Stop the attempt that is running; its result is of no use any more.
  struct CancelConnect {};
  // Write one command on the session; a write error is session loss.
  struct Send {
    Call call;
  };
  // Drop the session: its writer and reader.
  struct EndSession {};
  // Sockets to let go of outside any lock; closed first when `close` is set.
  struct Release {
    std::vector<std::shared_ptr<Socket>> sockets;
    bool close = true;
  };
  struct Deliver {
    DownstreamMessage message;
  };
  // The room has ended with this error; the Closed status follows as a Deliver.
  struct Finished {
    RoomError error;
  };
  std::variant<Connect, CancelConnect, Send, EndSession, Release, Deliver, Finished> v;
};

// A voice datagram on its way out: the bytes to send when they differ from
// what the host gave (the own peer ID stamped in, sealed), and the session to
// send them on; no writer: the datagram is dropped.
struct OutgoingDatagram {
  std::shared_ptr<SessionWriter> writer;
  std::vector<std::uint8_t> rewritten;
};

struct DatagramSendError {
  // ForeignSender: the media header names a peer other than the own one.
  // Seal: the cipher could not seal it (`text` says why).
  enum class Kind { ForeignSender, Seal };
  Kind kind = Kind::ForeignSender;
  PeerId claimed = 0;
  PeerId own = 0;
  std::string text;
  // "datagram claims sender {claimed}, but own peer id is {own}", or `text`
  std::string message() const;
  bool operator==(const DatagramSendError&) const = default;
};

// The nesting limit for server messages.
inline constexpr std::size_t kServerMessageMaxDepth = 1024;
// A peer within this squared distance (raw fixed point, 1.5) is heard on the channel.
inline constexpr std::int32_t kHearingSquaredDistance = 24;

// The channels a media datagram is heard on by a listener at `own` positions:
// those within hearing distance, or all of the datagram's when none is.
std::uint64_t hearing_mask(const MediaHeader& header, std::span<const Position> own);

class RoomCore {
 public:
  using Clock = std::chrono::steady_clock;

  // `draw` is the back-off's random draw in [0, 1) (the secure source when
  // empty); `now` the time the room is made. Positions are sorted by channel,
  // one per channel, the last given.
  // `cipher`, when given, seals what the room sends: it is the room's hooks'
  // cipher too. Outgoing datagrams are sealed with it.
  RoomCore(std::uint32_t room_ref, HelloRoom hello, std::shared_ptr<RpcFilter> hooks, Clock::time_point now,
           TieredBackoff::Draw draw = {}, std::shared_ptr<CipherState> cipher = nullptr);

  // --- inputs
  // Reports "joining" ("initial connect") and makes the first attempt due.
  void start(Clock::time_point now);
  // Starts the attempt that is due.
  void handle_timeout(Clock::time_point now);
  void handle_command(RoomMessage message, Clock::time_point now);
  // Every handle of the room is gone: it ends with "room has been abandoned".
  void handle_abandoned();
  // The pool stops: the session ends and the room with it, without a report.
  void handle_stopped();
  // The token the running attempt holds now (a gateway may have replaced it).
  void handle_token(std::string token);
  void handle_connected(SessionLink link, Clock::time_point now);
  void handle_connect_failed(ConnectFailure failure, Clock::time_point now);
  // The session ended under the room (its command stream ended, a write failed).
  void handle_session_lost(RoomError error, Clock::time_point now);
  // One message of the session's command stream.
  void handle_message(std::span<const std::uint8_t> message, Clock::time_point now);
  // One QUIC datagram of the session; what cannot be read is dropped and counted.
  void handle_datagram(std::span<const std::uint8_t> datagram);

  // --- calls that answer at once (the application's threads, through the shell)
  // A voice datagram from the host (session prefix included): remembers the
  // positions it carries; stamps the own peer ID into a media header that
  // names sender 0 (one that names another peer fails); with a cipher, seals
  // it, or drops it while the own peer ID is unknown (the sender is part of
  // what is authenticated, and the server stamps a datagram that names none).
  Result<OutgoingDatagram, DatagramSendError> outgoing_datagram(std::span<const std::uint8_t> datagram);
  // A socket to `remote_peer_id` on the current session, numbered `number` (at
  // most SocketAddress::kMaxPort) among the room's own sockets.
  Result<CreatedSocket, SocketCreateError> create_socket(SocketKind kind, PeerId remote_peer_id, std::uint32_t number,
                                                        std::int32_t priority, std::int32_t label);
  // The socket a peer's datagram header or stream hello belongs to, made on
  // first sight when the peer opened it; null when it is to be ignored.
  std::shared_ptr<Socket> incoming_socket(SocketKind kind, std::uint64_t address, std::int32_t priority,
                                          std::int32_t label);

  // --- outputs
  std::optional<RoomOutput> poll();
  // When handle_timeout is next due; nullopt: only an input moves the room.
  std::optional<Clock::time_point> deadline() const;

  // --- state
  RoomStatus status() const;
  bool finished() const { return phase_ == Phase::Closed; }
  // True while an attempt is due or running.
  bool connecting() const { return phase_ == Phase::Waiting || phase_ == Phase::Connecting; }
  std::optional<PeerId> own_peer_id() const;
  const HelloRoom& hello() const { return state_->hello; }
  const std::shared_ptr<SessionWriter>& writer() const { return session_.writer; }
  std::size_t socket_count() const { return sockets_.size(); }
  // Datagrams of the current session dropped: unreadable, or of another session.
  std::uint64_t unreadable_datagrams() const { return unreadable_datagrams_; }
  const RoomFilter& filter() const { return filter_; }
  std::uint64_t backoff_tier() const { return backoff_.tier(); }

 private:
  enum class Phase { Idle, Waiting, Connecting, Connected, Closed };

  void begin_cycle(Clock::time_point now);
  void schedule_attempt(Clock::time_point now);
  void end_session(RoomError error, Clock::time_point now);
  // Ends what runs (the attempt or the session) and closes the room quietly.
  void end_quietly();
  void finish(RoomError error);
  // Hands `message` to the host, through the cipher first when there is one.
  void deliver(DownstreamMessage message);
  void deliver_status(RoomStatus status, std::string message);
  void push(RoomOutput output) { out_.push_back(std::move(output)); }
  void send_command(Call call);
  void drop_datagram(std::string_view why, std::uint64_t session_id = 0, bool other_session = false);

  std::uint32_t ref_;
  std::shared_ptr<RoomState> state_;  // written by the filter on the way
  std::shared_ptr<CipherState> cipher_;
  RoomFilter filter_;
  TieredBackoff backoff_;
  Phase phase_ = Phase::Idle;
  bool reconnecting_ = false;
  bool new_cycle_ = true;
  UserData cycle_user_data_;
  Clock::time_point attempt_at_{};
  SessionLink session_;
  SocketMap sockets_;
  std::uint64_t unreadable_datagrams_ = 0;
  std::deque<RoomOutput> out_;
};

}  // namespace vorn::client
