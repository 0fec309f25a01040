/*
 * Routes what the room delivers into the Python room's channels and join watch, and builds those
 * channels. Event items are charged by size, and limits come from RoomLimits, which a test
 * environment variable can lower. handle sorts each downstream message by kind: status changes and
 * server events go to the event channel and may update the join result, media goes to the datagram
 * channel, and socket messages go to the socket channel.
 */
#include "python/room_sink.hpp"

#include <cstdlib>
#include <utility>
#include <variant>
#include <vector>

#include "common/overloaded.hpp"
#include "python/event_objects.hpp"

namespace vorn::python {

std::size_t EventTraits::size(const EventItem& item) {
  // A status change: about its message and a dict of two members.
  if (const auto* status = std::get_if<StatusChange>(&item)) return status->message.size() + 64;
  // A server event is charged with the size it already carries.
  return std::get<client::RoomEvent>(item).size;
}

py::object EventTraits::to_python(EventItem&& item) {
  return std::visit(Overloaded{
                        [](const client::RoomEvent& event) { return event_object(event); },
                        [](const StatusChange& s) { return status_object(s.status, s.message); },
                    },
                    item);
}

RoomLimits RoomLimits::standard() {
  RoomLimits limits;
  // Only a string made entirely of decimal digits with a positive value is used. For example,
  // "1048576" sets the socket limit to 1 MiB, while "4k" stops parsing at the k and "0" gives
  // zero, so both keep the default.
  if (const char* text = std::getenv("VORN_TEST_SOCKET_QUEUE_BYTES"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(text, &end, 10);
    if (*end == '\0' && bytes > 0) limits.socket_bytes = bytes;
  }
  return limits;
}

RoomChannels RoomChannels::create(const RoomLimits& limits) {
  // The same budget object goes to the socket channel and into RoomChannels.socket_budget, so the
  // channel and the reliable socket readers see one shared count of unread bytes.
  auto budget = ByteBudget::create(limits.socket_bytes);
  // Each channel takes its limit from RoomLimits: the datagram count in the first field, and the
  // event and socket byte limits in the second.
  return RoomChannels{
      EventChannel::create({0, limits.event_bytes, "room events"}),
      DatagramChannel::create({limits.datagrams, 0, "voice datagrams"}),
      SocketChannel::create({0, limits.socket_bytes, "unreliable socket messages"}, budget),
      JoinWatch::create(),
      budget,
  };
}

RoomSink::RoomSink(const RoomChannels& channels)
    : events_(channels.events), datagrams_(channels.datagrams), sockets_(channels.sockets), join_(channels.join) {}

void RoomSink::handle(client::DownstreamMessage message) {
  using M = client::DownstreamMessage;
  if (auto* status = std::get_if<M::Status>(&message.v)) {
    on_status(status->status, std::move(status->message));
  } else if (auto* rpc = std::get_if<M::Rpc>(&message.v)) {
    on_event(std::move(rpc->event));
  } else if (auto* media = std::get_if<M::Media>(&message.v)) {
    datagrams_.push(ReceivedDatagram{std::move(media->datagram), media->sender, media->stream_id,
                                     media->channel_mask, media->room_ref});
  } else if (auto* socket = std::get_if<M::Socket>(&message.v)) {
    sockets_.push(std::move(*socket));
  }
}

void RoomSink::on_event(client::RoomEvent event) {
  // The join watch is updated only when the Joined event carries a peer ID, room ID and customer;
  // an incomplete event is still queued, but the join result stays as it was.
  if (const auto* joined = std::get_if<client::RoomEvent::Joined>(&event.kind)) {
    if (joined->own_peer_id && joined->room_id && joined->customer)
      join_.set(JoinJoined{*joined->own_peer_id, *joined->room_id, *joined->customer});
  }
  events_.push(EventItem(std::move(event)));
}

void RoomSink::on_status(client::RoomStatus status, std::string message) {
  switch (status) {
    case client::RoomStatus::Joining: join_.set(JoinPending{}); break;
    // A close with an empty message is reported as "room closed". The join result is set before
    // the status item is queued.
    case client::RoomStatus::Closed: join_.set(JoinFailed{message.empty() ? "room closed" : message}); break;
    case client::RoomStatus::Joined: break;  // the server's "Joined" event sets the result
  }
  events_.push(EventItem(StatusChange{status, std::move(message)}));
}

client::Downstream RoomSink::into_downstream(std::shared_ptr<RoomSink> sink) {
  // The returned function holds the only share of the sink it is given, so the sink and its
  // senders live exactly as long as the downstream.
  return [sink = std::move(sink)](client::DownstreamMessage message) { sink->handle(std::move(message)); };
}

}  // namespace vorn::python
