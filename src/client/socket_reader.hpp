// The task that reads a peer's socket stream for its room.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "client/room.hpp"
#include "client/uni_streams.hpp"

namespace vorn::client {

// Delivers the messages of a peer's socket stream to the room's downstream
// until the stream ends or breaks the format. Holds one message at most,
// charged to the stream's partial budget, which may stop the stream; reads
// nothing while the room's socket budget is over.
asio::awaitable<void> read_socket_stream(std::weak_ptr<Room> room, std::shared_ptr<Socket> socket,
                                         IncomingUniStream stream);

}  // namespace vorn::client
