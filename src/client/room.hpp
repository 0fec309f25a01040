// A joined room: the join data kept current for reconnects, the current
// session, the command queue, and the runner task on the pool's runtime that
// connects, runs the worker while a session is up and reconnects with a tiered
// back-off. Usable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/async_queue.hpp"
#include "client/backoff.hpp"
#include "client/errors.hpp"
#include "client/filter.hpp"
#include "client/gateway.hpp"
#include "client/pool.hpp"
#include "client/room_records.hpp"
#include "client/room_state.hpp"
#include "client/socket.hpp"
#include "common/byte_budget.hpp"
#include "common/url.hpp"

namespace vorn::client {

class CipherState;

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

// Called synchronously on the pool's runtime thread; must not block for long
// (never waits for the GIL).
using Downstream = std::function<void(DownstreamMessage)>;

// A command queue element.
struct RoomMessage {
  struct Rpc {
    std::string json;  // a Call as JSON text
  };
  struct ResendUserData {};
  struct Close {};
  std::variant<Rpc, ResendUserData, Close> v;
};

// What a room is built with besides its join data.
struct RoomConfig {
  std::optional<Url> gateway_url;
  std::shared_ptr<RpcFilter> hooks;  // NoFilter when null
  Downstream downstream;             // may be empty
  HttpClientProvider http_client;    // the gateway's HTTPS client; lazy_gateway_http_client() when empty
  // Charged by the downstream with the socket messages it holds unread; the
  // reliable sockets' readers wait while it is over. Null: they never wait.
  std::shared_ptr<ByteBudget> socket_budget = nullptr;
  // Sees every event and status change before the downstream does, and opens
  // the voice datagrams for it (room_delivery.hpp). Null: no cipher.
  std::shared_ptr<CipherState> cipher = nullptr;
};

struct SocketCreateError {
  // NegativeHeader: an unreliable socket's priority or label is negative; its
  // datagram header carries only values from 0 up.
  enum class Kind { NotConnected, NumberOutOfRange, NegativeHeader };
  Kind kind = Kind::NotConnected;
  bool operator==(const SocketCreateError&) const = default;
};

class Room : public std::enable_shared_from_this<Room> {
 public:
  // Builds the room and starts its runner on the pool's runtime; a pool that
  // is shut down gives a room whose runner never runs (is_closed() is true).
  static std::shared_ptr<Room> create(const std::shared_ptr<ConnectionPool>& pool, HelloRoom hello,
                                      RoomConfig config);
  // Closes the command queue: the runner ends with "room has been abandoned".
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // The room's unique reference ID.
  std::uint32_t reference_id() const { return reference_id_; }
  const std::optional<Url>& gateway_url() const { return config_.gateway_url; }
  std::weak_ptr<ConnectionPool> pool() const { return pool_; }

  // Queue a command; never block; dropped when the runner has ended.
  void send(RoomMessage message);
  void send_rpc(std::string json) { send(RoomMessage{RoomMessage::Rpc{std::move(json)}}); }
  void close() { send(RoomMessage{RoomMessage::Close{}}); }
  void resend_user_data() { send(RoomMessage{RoomMessage::ResendUserData{}}); }

  // True once the runner has ended.
  bool is_closed() const;
  std::optional<PeerId> own_peer_id() const;
  // A copy of the current join data.
  HelloRoom hello() const;
  const std::shared_ptr<RoomState>& state() const { return state_; }
  // The current session's writer; null while not connected.
  std::shared_ptr<SessionWriter> session_writer() const;
  // The URI of the current session; nullopt while not connected.
  std::optional<std::string> server_address() const;
  // Remembers the positions the voice datagram (session prefix included, as
  // the host wrote it) carries, then sends it as is when a session is up (else
  // drops it). Any thread.
  void send_datagram(std::span<const std::uint8_t> datagram);

  // A socket to `remote_peer_id` on the current session, numbered `number`
  // (at most SocketAddress::kMaxPort) among the room's own sockets; one that
  // had the number before is released. Nothing is sent yet. Any thread.
  Result<std::shared_ptr<Socket>, SocketCreateError> create_reliable_socket(PeerId remote_peer_id,
                                                                           std::uint32_t number,
                                                                           std::int32_t priority, std::int32_t label);
  Result<std::shared_ptr<Socket>, SocketCreateError> create_unreliable_socket(PeerId remote_peer_id,
                                                                             std::uint32_t number,
                                                                             std::int32_t priority,
                                                                             std::int32_t label);
  // The socket a peer's datagram header or stream hello belongs to, made on
  // first sight when the peer opened it; null when it is to be ignored.
  std::shared_ptr<Socket> incoming_socket(SocketKind kind, std::uint64_t address, std::int32_t priority,
                                          std::int32_t label);
  std::size_t socket_count() const;

  // Runner side.
  void set_session(std::shared_ptr<SessionWriter> writer);
  // Empties the session: no writer, and every socket of it closed.
  void session_reset();
  void emit(DownstreamMessage message) const;
  const RoomFilter& filter() const { return filter_; }
  TieredBackoff& backoff() { return backoff_; }
  std::mutex& backoff_mutex() { return backoff_mutex_; }
  const HttpClientProvider& http_client() const { return config_.http_client; }
  const std::shared_ptr<ByteBudget>& socket_budget() const { return config_.socket_budget; }

  // The command queue, shared with the runner.
  using Queue = AsyncQueue<RoomMessage>;

 private:
  Room(const std::shared_ptr<ConnectionPool>& pool, HelloRoom hello, RoomConfig config);
  Result<std::shared_ptr<Socket>, SocketCreateError> create_socket(SocketKind kind, PeerId remote_peer_id,
                                                                  std::uint32_t number, std::int32_t priority,
                                                                  std::int32_t label);

  std::uint32_t reference_id_;
  std::weak_ptr<ConnectionPool> pool_;
  RoomConfig config_;
  std::shared_ptr<RoomState> state_;
  RoomFilter filter_;
  std::shared_ptr<Queue> queue_;
  mutable std::mutex session_mutex_;
  std::shared_ptr<SessionWriter> writer_;
  SocketMap sockets_;  // of the session in writer_
  std::mutex backoff_mutex_;
  TieredBackoff backoff_;
};

}  // namespace vorn::client
