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
#include "common/log.hpp"
#include "transport/webtransport.hpp"

namespace vorn::client {

// The nesting limit for server messages.
inline constexpr std::size_t kServerMessageMaxDepth = 1024;
// A peer within this squared distance (raw fixed point, 1.5) is heard on the channel.
inline constexpr std::int32_t kHearingSquaredDistance = 24;

class Worker {
 public:
  Worker(std::weak_ptr<Room> room, std::shared_ptr<SessionWriter> writer);
  // `datagrams` tells the session's datagrams from others.
  Worker(std::weak_ptr<Room> room, std::shared_ptr<SessionWriter> writer, h3::SessionDatagrams datagrams);

  // Runs until the session or the room ends; never returns success.
  asio::awaitable<RoomError> run(std::shared_ptr<Room::Queue> queue, SessionReader& reader);

  Status<RoomError> recv_rpc(std::span<const std::uint8_t> message);
  // Delivers a QUIC datagram of the session to the downstream; one that
  // cannot be read or belongs to another session is dropped and the session
  // stays up.
  Status<RoomError> recv_datagram(std::span<const std::uint8_t> datagram);
  // Datagrams dropped: unreadable, or of another session.
  std::uint64_t unreadable_datagrams() const { return unreadable_datagrams_; }
  void on_new_uni_stream(IncomingUniStream stream);

 private:
  // nullopt: keep going.
  asio::awaitable<std::optional<RoomError>> handle_command(RoomMessage message);
  std::optional<RoomError> handle_event(WebTransportEvent event);

  // Counts a dropped datagram; the level to log it at: the first of a session
  // is a warning.
  log::Level count_dropped_datagram();

  std::weak_ptr<Room> room_;
  std::shared_ptr<SessionWriter> writer_;
  h3::SessionDatagrams datagrams_;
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
