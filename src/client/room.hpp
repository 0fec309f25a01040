// A room: its core (join data, session, sockets, back-off) behind a private
// lock, the command queue, and the runner task on the pool's runtime that
// feeds the core and carries out what it asks for: connect attempts, commands
// to write, sessions to drop, deliveries to the downstream. Usable from any
// thread.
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
#include "client/errors.hpp"
#include "client/gateway.hpp"
#include "client/pool.hpp"
#include "client/room_records.hpp"
#include "client/room_core.hpp"
#include "client/socket.hpp"
#include "common/byte_budget.hpp"
#include "common/url.hpp"

namespace vorn::client {

// Called synchronously on the pool's runtime thread; must not block for long
// (never waits for the GIL).
using Downstream = std::function<void(DownstreamMessage)>;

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
  void send_call(Call call) { send(RoomMessage{RoomMessage::Command{std::move(call)}}); }
  void close() { send(RoomMessage{RoomMessage::Close{}}); }
  void resend_user_data() { send(RoomMessage{RoomMessage::ResendUserData{}}); }

  // True once the runner has ended.
  bool is_closed() const;
  std::optional<PeerId> own_peer_id() const;
  // A copy of the current join data.
  HelloRoom hello() const;
  // The current session's writer; null while not connected.
  std::shared_ptr<SessionWriter> session_writer() const;
  // The URI of the current session; nullopt while not connected.
  std::optional<std::string> server_address() const;
  // Sends a voice datagram (session prefix included, as the host wrote it)
  // when a session is up, else drops it; see RoomCore::outgoing_datagram for
  // what happens to it on the way. Any thread.
  Status<DatagramSendError> send_datagram(std::span<const std::uint8_t> datagram);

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
  std::size_t socket_count() const;

  // Runner side.
  void emit(DownstreamMessage message) const;
  const HttpClientProvider& http_client() const { return config_.http_client; }
  const std::shared_ptr<ByteBudget>& socket_budget() const { return config_.socket_budget; }

  // The command queue, shared with the runner.
  using Queue = AsyncQueue<RoomMessage>;

 private:
  friend class RoomRunner;

  Room(const std::shared_ptr<ConnectionPool>& pool, HelloRoom hello, RoomConfig config);
  // Runs `f` on the core under the room's lock; `f` must not block or call back into the room.
  template <class F>
  decltype(auto) with_core(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(core_);
  }
  template <class F>
  decltype(auto) with_core(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(core_);
  }
  Result<std::shared_ptr<Socket>, SocketCreateError> create_socket(SocketKind kind, PeerId remote_peer_id,
                                                                  std::uint32_t number, std::int32_t priority,
                                                                  std::int32_t label);

  std::uint32_t reference_id_;
  std::weak_ptr<ConnectionPool> pool_;
  RoomConfig config_;
  std::shared_ptr<Queue> queue_;
  // Held only for one call into the core, never across an await.
  mutable std::mutex mutex_;
  RoomCore core_;
};

}  // namespace vorn::client
