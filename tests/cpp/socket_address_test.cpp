/*
 * Checks how SocketAddress packs a 32-bit peer ID, a 20-bit port and a reply flag into the low 53
 * bits of one integer, the two numbers split into interleaved bit groups, and that reading fields
 * back or setting the flag keeps the rest intact.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "wire/socket_address.hpp"

namespace {

using vorn::SocketAddress;

TEST(SocketAddress, PacksInterleavedBitGroups) {
  struct Case {
    std::uint32_t peer;
    std::uint32_t port;
    bool reply;
    std::uint64_t bits;
  };
  // Peer 1 and port 1 put peer bit 0 at bit 1 and port bit 0 at bit 5, giving 0x22; the reply flag
  // is bit 0.
  const Case cases[] = {
      {0, 0, false, 0},
      {1, 1, false, 0x22},
      {1, 1, true, 0x23},
      {0xf, 0, false, 0x1e},                             // peer bits 0-3 at 1-4
      {0xf0, 0, false, 0xf00},                           // peer bits 4-7 at 8-11
      {0xff00, 0, false, 0xff000000},                    // peer bits 8-15 at 24-31
      {0xffff0000, 0, false, 0x1fffe000000000},          // peer bits 16-31 at 37-52
      {0, 0x7, false, 0xe0},                             // port bits 0-2 at 5-7
      {0, 0x7ff8, false, 0xfff000},                      // port bits 3-14 at 12-23
      {0, 0xf8000, false, 0x1f00000000},                 // port bits 15-19 at 32-36
      {0xffffffff, SocketAddress::kMaxPort, true, (std::uint64_t{1} << 53) - 1},
      {0, SocketAddress::kMaxPort + 1, false, 0},        // a port beyond 20 bits loses its high bits
  };
  for (const auto& c : cases) {
    const SocketAddress a = SocketAddress::make(c.peer, c.port, c.reply);
    EXPECT_EQ(a.bits(), c.bits) << c.peer << " " << c.port;
    EXPECT_EQ(a.remote_peer_id(), c.peer);
    EXPECT_EQ(a.port(), c.port & SocketAddress::kMaxPort);
    EXPECT_EQ(a.is_reply(), c.reply);
  }
}

TEST(SocketAddress, ReplyFlagKeepsFieldsAndClearsHighBits) {
  // All 11 bits above the 53-bit address are set first; equality with a freshly made address shows
  // that either flag setting drops them.
  SocketAddress a(SocketAddress::make(0x12345678, 0xabcde).bits() | (std::uint64_t{0x7ff} << 53));
  a.set_is_reply(true);
  EXPECT_EQ(a, SocketAddress::make(0x12345678, 0xabcde, true));
  a.set_is_reply(false);
  EXPECT_EQ(a, SocketAddress::make(0x12345678, 0xabcde, false));
}

}  // namespace
