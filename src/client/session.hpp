// Opening the WebTransport session of a room connection.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "client/errors.hpp"
#include "common/result.hpp"
#include "transport/quic_connection.hpp"
#include "transport/webtransport.hpp"

namespace vorn::client {

// Opens a session to `host`:`port` for `path` (from build_path). Requests the
// server sends on bidirectional streams are answered by judge_server_request.
asio::awaitable<Result<h3::WebTransportSession, ConnectError>> open_room_session(asio::any_io_executor ex,
                                                                                 std::string host,
                                                                                 std::uint16_t port, std::string path,
                                                                                 quic::ConnectOptions options);

}  // namespace vorn::client
