// The two halves of an open room session and what they share.
#pragma once

#include <cstdint>
#include <memory>

#include "client/message_reader.hpp"
#include "client/pool.hpp"
#include "client/pool_runtime.hpp"
#include "common/url.hpp"
#include "transport/quic_connection.hpp"
#include "transport/webtransport.hpp"

namespace vorn::client {

// An open session as long as either half (or a reader task) holds it:
// dropping it forgets its registry entry and closes the connection. Released
// on the runtime's thread.
struct OpenSession {
  OpenSession(h3::WebTransportSession s, std::weak_ptr<ConnectionRegistry> r, std::uint32_t connection_id)
      : session(std::move(s)), registry(std::move(r)), id(connection_id) {}
  ~OpenSession();
  OpenSession(const OpenSession&) = delete;
  OpenSession& operator=(const OpenSession&) = delete;

  h3::WebTransportSession session;
  std::weak_ptr<ConnectionRegistry> registry;
  std::uint32_t id = 0;
};

// Limits of what a reader queues for a consumer that falls behind: the
// command stream and the unidirectional streams wait (their flow control
// holds the server back); the oldest datagrams give way.
inline constexpr std::size_t kMaxQueuedRpcs = 256;
inline constexpr std::size_t kMaxQueuedUniStreams = 64;
inline constexpr std::size_t kMaxQueuedDatagrams = 256;

// What the incoming socket streams of a session may hold together of messages
// not complete yet: room for a few messages of the largest size at once. Over
// it, the peer holding the most has its socket streams stopped.
inline constexpr std::size_t kMaxPartialSocketBytes = std::size_t{32} << 20;

// The writer and the reader of a session whose hello was answered with Ok;
// the reader's tasks start on `rt`. On the runtime's thread.
RoomSession make_room_session(Runtime& rt, Url server_uri, std::shared_ptr<OpenSession> open,
                              quic::SendStream commands_out, MessageReader<quic::RecvStream> commands_in);

}  // namespace vorn::client
