// VornCipher and VornCryptoPeerStatus, and binding a cipher to a room.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <span>

#include "client/cipher.hpp"
#include "client/room.hpp"
#include "python/room_sink.hpp"

namespace vorn::python {

namespace py = pybind11;

// The room end of a bound cipher's callbacks: injected events go to the room's
// event channel, re-send requests to the room. Both hold the room weakly.
class RoomCipherCallbacks final : public client::RoomCallbacks {
 public:
  void attach(std::weak_ptr<client::Room> room, std::weak_ptr<EventChannel> events);
  void set_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) override;
  void resend_user_data() override;

 private:
  std::mutex mutex_;
  std::weak_ptr<client::Room> room_;
  std::weak_ptr<EventChannel> events_;
};

// Binds the VornCipher `cipher` to a new room: raises VornError when it is
// bound already or its own key cannot be made.
std::shared_ptr<client::CipherState> bind_cipher(py::handle cipher, std::shared_ptr<RoomCipherCallbacks> callbacks);

// True when `object` is a VornCipher.
bool is_cipher(py::handle object);

}  // namespace vorn::python
