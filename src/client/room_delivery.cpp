/*
 * Shows each message bound for the host to the cipher first: events and status changes only notify
 * it, a media datagram's bytes are replaced by their opened form, and one that does not open
 * returns false so it is dropped.
 */
#include "client/room_delivery.hpp"

#include <utility>
#include <variant>

namespace vorn::client {

bool pass_cipher(CipherState& cipher, DownstreamMessage& message) {
  using M = DownstreamMessage;
  if (const auto* rpc = std::get_if<M::Rpc>(&message.v)) {
    cipher.with([&](CipherImpl& c) { c.notify(rpc->event); });
  } else if (std::holds_alternative<M::Status>(message.v)) {
    cipher.with([](CipherImpl& c) { c.notify_status_change(); });
  } else if (auto* media = std::get_if<M::Media>(&message.v)) {
    auto opened = cipher.with([&](CipherImpl& c) { return c.decrypt_datagram(media->sender, media->datagram); });
    if (!opened) return false;
    media->datagram = std::move(*opened);
  }
  return true;
}

}  // namespace vorn::client
