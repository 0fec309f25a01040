// The loop that moves a room's traffic while a session is up: commands from
// the queue go out through the filter, and what the server sends is read,
// checked, filtered and delivered to the room's downstream.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>

#include "client/errors.hpp"
#include "client/pool.hpp"
#include "client/room.hpp"

namespace vorn::client {

// The nesting limit for server messages.
inline constexpr std::size_t kServerMessageMaxDepth = 1024;
// A peer within this squared distance (raw fixed point, 1.5) is heard on the channel.
inline constexpr std::int32_t kHearingSquaredDistance = 24;

class Worker {
 public:
  Worker(std::weak_ptr<Room> room, std::shared_ptr<SessionWriter> writer);

  // Runs until the session or the room ends; never returns success.
  asio::awaitable<RoomError> run(std::shared_ptr<Room::Queue> queue, SessionReader& reader);

  Status<RoomError> recv_rpc(std::span<const std::uint8_t> message);
  // Delivers a voice datagram to the downstream; one that cannot be read is
  // dropped and the session stays up.
  Status<RoomError> recv_datagram(std::span<const std::uint8_t> datagram);
  std::uint64_t unreadable_datagrams() const { return unreadable_datagrams_; }
  void on_new_uni_stream(IncomingUniStream stream);

 private:
  // nullopt: keep going.
  asio::awaitable<std::optional<RoomError>> handle_command(RoomMessage message);
  std::optional<RoomError> handle_event(WebTransportEvent event);

  std::weak_ptr<Room> room_;
  std::shared_ptr<SessionWriter> writer_;
  std::uint64_t unreadable_datagrams_ = 0;
};

// Delivers the messages of a peer's socket stream to the room's downstream
// until the stream ends or breaks the format. Holds one message at most,
// charged to the stream's partial budget, which may stop the stream; reads
// nothing while the room's socket budget is over.
asio::awaitable<void> read_socket_stream(std::weak_ptr<Room> room, std::shared_ptr<Socket> socket,
                                         IncomingUniStream stream);

// The channels a media datagram is heard on by a listener at `own` positions:
// those within hearing distance, or all of the datagram's when none is.
std::uint64_t hearing_mask(const MediaHeader& header, std::span<const Position> own);

}  // namespace vorn::client
