/*
 * Opens a room's WebTransport session through the h3 layer and turns a failed open into a
 * ConnectError, so callers get one error type for each connect step.
 */
#include "client/session.hpp"

#include "client/session_path.hpp"

namespace vorn::client {

asio::awaitable<Result<h3::WebTransportSession, ConnectError>> open_room_session(asio::any_io_executor ex,
                                                                                 std::string host,
                                                                                 std::uint16_t port, std::string path,
                                                                                 quic::ConnectOptions options) {
  auto session = co_await h3::open_webtransport_session(std::move(ex), std::move(host), port, std::move(path), options,
                                                        judge_server_request);
  // A failed open keeps the transport's own error inside ConnectError::Session instead of dropping
  // it.
  if (!session.ok()) co_return err(ConnectError{ConnectError::Session{std::move(session).error()}});
  co_return std::move(session).value();
}

}  // namespace vorn::client
