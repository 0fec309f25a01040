/*
 * Checks the order that vorn::quic::alternate_address_families leaves a list of UDP endpoints in,
 * and the text and spacing used for connection attempts. Each endpoint is built on port 4433 and
 * reordered in place. Only the address text is compared afterwards. The second test ties the
 * reordered list to format_endpoints and requires three kAttemptSpacing steps to be 150 ms.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/quic_address.hpp"

namespace {

using asio::ip::udp;

udp::endpoint ep(const char* addr) { return udp::endpoint(asio::ip::make_address(addr), 4433); }

std::vector<std::string> names(const std::vector<udp::endpoint>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.address().to_string());
  return out;
}

TEST(QuicAddressOrder, AlternatesFamiliesIpv4First) {
  struct Case {
    std::vector<const char*> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      // v6a, v4a, v4b, v6b start as v4a, v6a, v4b, v6b
      {{"::a", "10.0.0.1", "10.0.0.2", "::b"}, {"10.0.0.1", "::a", "10.0.0.2", "::b"}},
      {{"::a", "::b", "::c"}, {"::a", "::b", "::c"}},
      {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
      {{"10.0.0.1", "10.0.0.2", "::a"}, {"10.0.0.1", "::a", "10.0.0.2"}},
      {{"::a", "::b", "10.0.0.1"}, {"10.0.0.1", "::b", "::a"}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "::a", "::b"}, {"10.0.0.1", "::a", "10.0.0.3", "::b", "10.0.0.2"}},
      // stops at the first position whose family has run out
      {{"10.0.0.1", "::a", "::b", "::c", "10.0.0.2"}, {"10.0.0.1", "::a", "10.0.0.2", "::c", "::b"}},
      {{"10.0.0.1", "::a", "::b", "::c"}, {"10.0.0.1", "::a", "::b", "::c"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<udp::endpoint> addrs;
    for (const char* a : c.in) addrs.push_back(ep(a));
    vorn::quic::alternate_address_families(addrs);
    EXPECT_EQ(names(addrs), c.out);
  }
}

TEST(QuicAddressOrder, AttemptsStartFiftyMillisecondsApart) {
  std::vector<udp::endpoint> addrs{ep("::a"), ep("10.0.0.1"), ep("10.0.0.2"), ep("::b")};
  vorn::quic::alternate_address_families(addrs);
  // IPv6 addresses are printed in brackets before the port.
  EXPECT_EQ(vorn::quic::format_endpoints(addrs), "[10.0.0.1:4433, [::a]:4433, 10.0.0.2:4433, [::b]:4433]");
  EXPECT_EQ(vorn::quic::kAttemptSpacing * 3, std::chrono::milliseconds(150));
}

}  // namespace
