/*
 * Reorders resolved endpoints so that IPv4 and IPv6 alternate, and formats endpoints for log
 * lines.
 */
#include "transport/quic_address.hpp"

#include <fmt/format.h>

#include <utility>

namespace vorn::quic {

// Example: [v6a, v6b, v4c] swaps v4c to the front, giving [v4c, v6b, v6a]. The displaced v6a lands
// behind v6b, so same-family order may change.
void alternate_address_families(std::vector<asio::ip::udp::endpoint>& addrs) {
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const bool want_v4 = i % 2 == 0;
    if (addrs[i].address().is_v4() == want_v4) continue;
    std::size_t j = i + 1;
    while (j < addrs.size() && addrs[j].address().is_v4() != want_v4) ++j;
    if (j == addrs.size()) return;
    std::swap(addrs[i], addrs[j]);
  }
}

std::string format_endpoint(const asio::ip::udp::endpoint& ep) {
  // Brackets keep the IPv6 colons apart from the port separator.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string format_endpoints(const std::vector<asio::ip::udp::endpoint>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i != 0) out += ", ";
    out += format_endpoint(addrs[i]);
  }
  out += "]";
  return out;
}

}  // namespace vorn::quic
