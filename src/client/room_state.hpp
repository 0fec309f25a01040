// The part of a room's state that its message filter keeps current: the join
// data replayed on reconnect and the own peer ID.
#pragma once

#include <atomic>
#include <mutex>

#include "client/room_records.hpp"

namespace vorn::client {

struct RoomState {
  // Guards `hello`; held only for short copies and stores, never across an await.
  mutable std::mutex mutex;
  // Token, room ID, own user data (packed, before any hook), parameters,
  // default channel masks, positions and platform identifiers.
  HelloRoom hello;
  // 0 until the server confirms the join.
  std::atomic<PeerId> own_peer_id{0};
};

}  // namespace vorn::client
