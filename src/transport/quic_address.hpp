// Ordering of resolved server addresses for racing connection attempts.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace vorn::quic {

// Gap between the starts of two consecutive connection attempts.
inline constexpr std::chrono::milliseconds kAttemptSpacing{50};

// Reorders `addrs` so that families alternate, IPv4 first: at each position the
// wanted family (IPv4 at even, IPv6 at odd positions) is swapped in from the
// first later address of that family; reordering stops at the first position
// for which none remains.
void alternate_address_families(std::vector<asio::ip::udp::endpoint>& addrs);

// "[a, b, …]" for log lines.
std::string format_endpoints(const std::vector<asio::ip::udp::endpoint>& addrs);

// "1.2.3.4:5" or "[::1]:5".
std::string format_endpoint(const asio::ip::udp::endpoint& ep);

}  // namespace vorn::quic
