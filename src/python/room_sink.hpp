// The downstream of a Python room: runs on the pool's runtime thread, turns
// what the room delivers into items for the room's channels and keeps the join
// result current. It never takes the GIL and never waits. The sink belongs to
// the room's downstream, so the channels and the join watch close exactly when
// the room goes away.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "client/room.hpp"
#include "client/room_events.hpp"
#include "python/channel.hpp"
#include "python/join_watch.hpp"

namespace vorn::python {

namespace py = pybind11;

// A change of the room's status, as the room's event stream yields it.
struct StatusChange {
  client::RoomStatus status = client::RoomStatus::Joining;
  std::string message;
};
// What the room's event stream yields: server events and status changes,
// converted to Python values when a reader takes them (event_objects.hpp).
// Charged with the heap they hold.
using EventItem = std::variant<client::RoomEvent, StatusChange>;
struct EventTraits {
  static std::size_t size(const EventItem& item);
  static bool droppable(const EventItem&) { return true; }
  static py::object to_python(EventItem&& item);
};
using EventChannel = Channel<EventItem, EventTraits>;

// A voice datagram from a peer, as the room delivered it.
struct ReceivedDatagram {
  std::vector<std::uint8_t> data;  // session prefix included
  std::uint32_t peer_id = 0;
  std::uint32_t ssrc_id = 0;
  std::uint64_t channel_mask = 0;
  std::uint32_t room_ref = 0;
};
// Converted with the Python class bound to ReceivedDatagram.
struct DatagramTraits {
  static std::size_t size(const ReceivedDatagram&) { return 1; }
  static bool droppable(const ReceivedDatagram&) { return true; }
  static py::object to_python(ReceivedDatagram&& d) { return py::cast(std::move(d)); }
};
using DatagramChannel = Channel<ReceivedDatagram, DatagramTraits>;

// A socket message, converted with the Python class bound to SocketItem. Only
// unreliable ones may be dropped: the reliable sockets' readers hold back
// instead while the channel's budget is over.
using SocketItem = client::DownstreamMessage::Socket;
struct SocketTraits {
  static std::size_t size(const SocketItem& s) { return s.message.size() + 64; }
  static bool droppable(const SocketItem& s) {
    return s.socket && s.socket->information().kind == client::SocketKind::Unreliable;
  }
  static py::object to_python(SocketItem&& s) { return py::cast(std::move(s)); }
};
using SocketChannel = Channel<SocketItem, SocketTraits>;

// A room that is never read must not grow without end: the oldest items are
// dropped beyond these limits (with a rate-limited warning); past the socket
// limit only unreliable messages are, and the reliable sockets wait.
inline constexpr std::size_t kMaxQueuedEventBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxQueuedDatagrams = 4096;
inline constexpr std::size_t kMaxQueuedSocketBytes = std::size_t{256} << 20;

struct RoomLimits {
  std::size_t event_bytes = kMaxQueuedEventBytes;
  std::size_t datagrams = kMaxQueuedDatagrams;
  std::size_t socket_bytes = kMaxQueuedSocketBytes;

  // The production limits, with the socket limit lowered by the environment
  // variable VORN_TEST_SOCKET_QUEUE_BYTES when set (for tests only).
  static RoomLimits standard();
};

// The receiving ends of a room's channels and its join result.
struct RoomChannels {
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<DatagramChannel> datagrams;
  std::shared_ptr<SocketChannel> sockets;
  std::shared_ptr<JoinWatch> join;
  // Charged with the unread socket messages; the room's reliable socket
  // readers wait while it is over.
  std::shared_ptr<ByteBudget> socket_budget;

  static RoomChannels create(const RoomLimits& limits = RoomLimits::standard());
};

class RoomSink {
 public:
  explicit RoomSink(const RoomChannels& channels);

  void handle(client::DownstreamMessage message);

  // The room's downstream; the sink lives as long as the returned function.
  static client::Downstream into_downstream(std::shared_ptr<RoomSink> sink);

 private:
  void on_event(client::RoomEvent event);
  void on_status(client::RoomStatus status, std::string message);

  ChannelSender<EventChannel> events_;
  ChannelSender<DatagramChannel> datagrams_;
  ChannelSender<SocketChannel> sockets_;
  JoinWatchSender join_;
};

}  // namespace vorn::python
