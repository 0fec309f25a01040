// Reaching a server: name resolution, racing attempts over the resolved
// addresses, and the mapping of failures to ConnectError.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_error.hpp"

namespace vorn::quic {

// Resolves `host` (a name or an IP literal, IPv6 optionally in brackets), orders the
// addresses IPv4/IPv6 alternating and races one attempt per address, started
// kAttemptSpacing apart. The first established connection wins and the other
// attempts are closed. Once a server answers with a failure (a rejected
// certificate, a close), attempts that have heard nothing from their address are
// dropped and no further one starts. If all fail, the last failure a server
// answered with is returned, else the last failure. The caller bounds the whole
// call with its own deadline.
asio::awaitable<Result<std::shared_ptr<QuicConnection>, ConnectError>> quic_connect(asio::any_io_executor ex,
                                                                                   std::string host,
                                                                                   std::uint16_t port,
                                                                                   ConnectOptions options);

// The racing part of quic_connect over already resolved addresses, in the given order.
asio::awaitable<Result<std::shared_ptr<QuicConnection>, ConnectError>> quic_connect_addresses(
    asio::any_io_executor ex, std::string server_name, std::vector<asio::ip::udp::endpoint> addrs,
    ConnectOptions options);

}  // namespace vorn::quic
