#include "python/room_sink.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <utility>
#include <variant>

#include "client/filter.hpp"
#include "common/json_read.hpp"
#include "python/error.hpp"
#include "python/json.hpp"

namespace vorn::python {
namespace {

// Server values nest up to the filter's limit inside a few levels of event.
constexpr std::size_t kEventMaxDepth = client::kFilterMaxDepth + 16;

// The join confirmation inside a server event: {"Joined": {"own_peer_id": n,
// "room_id": s, "customer": s, ...}}, the event name being the first key.
std::optional<JoinJoined> joined_event(const nlohmann::json& event) {
  if (!event.is_object() || event.empty() || event.begin().key() != "Joined") return std::nullopt;
  const nlohmann::json& body = event.begin().value();
  if (!body.is_object()) return std::nullopt;
  auto peer = body.find("own_peer_id");
  auto room = body.find("room_id");
  auto customer = body.find("customer");
  if (peer == body.end() || !peer->is_number_unsigned()) return std::nullopt;
  if (room == body.end() || !room->is_string()) return std::nullopt;
  if (customer == body.end() || !customer->is_string()) return std::nullopt;
  return JoinJoined{static_cast<std::uint32_t>(peer->get<std::uint64_t>()), room->get<std::string>(),
                    customer->get<std::string>()};
}

}  // namespace

py::object TextTraits::to_python(std::string&& text) {
  auto doc = read_json(text, kEventMaxDepth);
  if (!doc.ok()) raise_vorn_error(VornError{VornError::Kind::InvalidRpcFormat, doc.error().message()}.message());
  try {
    return python::to_python(doc->value);
  } catch (py::error_already_set& e) {
    raise_vorn_error(VornError{VornError::Kind::RpcConversion, e.what()}.message());
  }
}

RoomLimits RoomLimits::standard() {
  RoomLimits limits;
  if (const char* text = std::getenv("VORN_TEST_SOCKET_QUEUE_BYTES"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(text, &end, 10);
    if (*end == '\0' && bytes > 0) limits.socket_bytes = bytes;
  }
  return limits;
}

RoomChannels RoomChannels::create(const RoomLimits& limits) {
  auto budget = ByteBudget::create(limits.socket_bytes);
  return RoomChannels{
      TextChannel::create({0, limits.text_bytes, "room events"}),
      DatagramChannel::create({limits.datagrams, 0, "voice datagrams"}),
      SocketChannel::create({0, limits.socket_bytes, "unreliable socket messages"}, budget),
      JoinWatch::create(),
      budget,
  };
}

RoomSink::RoomSink(const RoomChannels& channels, std::shared_ptr<client::CipherState> cipher)
    : texts_(channels.texts),
      datagrams_(channels.datagrams),
      sockets_(channels.sockets),
      join_(channels.join),
      cipher_(std::move(cipher)) {}

void RoomSink::handle(client::DownstreamMessage message) {
  using M = client::DownstreamMessage;
  if (auto* status = std::get_if<M::Status>(&message.v)) {
    on_status(status->status, status->message);
  } else if (auto* rpc = std::get_if<M::Rpc>(&message.v)) {
    on_rpc(std::move(rpc->json));
  } else if (auto* media = std::get_if<M::Media>(&message.v)) {
    if (cipher_) {
      auto opened = cipher_->with(
          [&](client::CipherImpl& c) { return c.decrypt_datagram(media->sender, media->datagram); });
      if (!opened) return;
      media->datagram = std::move(*opened);
    }
    datagrams_.push(ReceivedDatagram{std::move(media->datagram), media->sender, media->stream_id,
                                     media->channel_mask, media->room_ref});
  } else if (auto* socket = std::get_if<M::Socket>(&message.v)) {
    sockets_.push(std::move(*socket));
  }
}

void RoomSink::on_rpc(std::string json) {
  if (auto doc = read_json(json, kEventMaxDepth); doc.ok()) {
    if (auto joined = joined_event(doc->value)) join_.set(std::move(*joined));
    if (cipher_) cipher_->with([&](client::CipherImpl& c) { c.notify(doc->value); });
  }
  texts_.push(std::move(json));
}

void RoomSink::on_status(client::RoomStatus status, const std::string& message) {
  switch (status) {
    case client::RoomStatus::Joining: join_.set(JoinPending{}); break;
    case client::RoomStatus::Closed: join_.set(JoinFailed{message.empty() ? "room closed" : message}); break;
    case client::RoomStatus::Joined: break;  // the server's "Joined" event sets the result
  }
  // Members in key order: "message", then "status".
  nlohmann::json event = {
      {"RoomStatusChanged", {{"message", message}, {"status", std::string(client::room_status_text(status))}}}};
  if (cipher_) cipher_->with([&](client::CipherImpl& c) { c.notify(event); });
  texts_.push(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

client::Downstream RoomSink::into_downstream(std::shared_ptr<RoomSink> sink) {
  return [sink = std::move(sink)](client::DownstreamMessage message) { sink->handle(std::move(message)); };
}

}  // namespace vorn::python
