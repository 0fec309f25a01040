// VornRoom: the Python handle on one room, with its channels and join result.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/cipher.hpp"
#include "client/room.hpp"
#include "python/room_sink.hpp"

namespace vorn::python {

namespace py = pybind11;

class PyRoom {
 public:
  PyRoom(std::shared_ptr<client::Room> room, RoomChannels channels,
         std::shared_ptr<client::CipherState> cipher = nullptr)
      : room_(std::move(room)), channels_(std::move(channels)), cipher_(std::move(cipher)) {}
  // Releasing the object closes the room like close(), then drops this share of it.
  ~PyRoom();
  PyRoom(const PyRoom&) = delete;
  PyRoom& operator=(const PyRoom&) = delete;

  const std::shared_ptr<client::Room>& room() const { return room_; }
  const RoomChannels& channels() const { return channels_; }
  // The bound cipher's state; null without a cipher.
  const std::shared_ptr<client::CipherState>& cipher() const { return cipher_; }
  // Socket numbers 1, 2, ... in call order; every call uses one up.
  std::uint32_t take_socket_number() { return next_socket_number_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<client::Room> room_;
  RoomChannels channels_;
  std::shared_ptr<client::CipherState> cipher_;
  std::atomic<std::uint32_t> next_socket_number_{1};
};

}  // namespace vorn::python
