// Whatever a peer sends on a socket stream and whatever addresses its hellos
// and headers carry, the socket code neither crashes nor holds more than one
// message and the chunk being read.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "client/socket.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"

namespace vorn::client {
namespace {

using test::Bytes;

// A stream built from length prefixes (any integer form, sometimes negative,
// oversized or not an integer at all) and data of about the right size.
Bytes random_stream(std::mt19937& rng) {
  Bytes out;
  const int items = static_cast<int>(rng() % 8);
  for (int i = 0; i < items; ++i) {
    const std::uint64_t n = rng() % 5 == 0 ? kMaxReliableMessage + rng() % 3 - 1 : rng() % 300;
    switch (rng() % 8) {
      case 0: out.insert(out.end(), {0xd3, 0, 0, 0, 0, 0, 0, std::uint8_t(n >> 8), std::uint8_t(n)}); break;
      case 1: out.insert(out.end(), {0xd2, 0, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)}); break;
      case 2: out.push_back(static_cast<std::uint8_t>(rng()));  break;  // any marker
      default: encode_socket_length(n, out);
    }
    const std::size_t body = n > 4096 ? rng() % 4096 : static_cast<std::size_t>(n) + rng() % 2;
    for (std::size_t j = 0; j < body; ++j) out.push_back(static_cast<std::uint8_t>(rng()));
  }
  return out;
}

TEST(SocketFuzz, StreamDecodingNeverHoldsMoreThanAMessageAndAChunk) {
  test::fuzz_rounds(4711, [&](std::mt19937& rng) {
    std::size_t delivered = 0, broken = 0;
    for (int i = 0; i < 20000; ++i) {
      const Bytes stream = random_stream(rng);
      SocketMessageAssembler a;
      std::vector<Bytes> out;
      std::size_t at = 0;
      while (at < stream.size()) {
        const std::size_t k = std::min<std::size_t>(1 + rng() % 700, stream.size() - at);
        auto fed = a.feed(std::span(stream).subspan(at, k), out);
        at += k;
        if (!fed.ok()) {
          ++broken;
          break;
        }
        ASSERT_LE(a.held(), kMaxReliableMessage + k);
        for (const auto& m : out) ASSERT_LE(m.size(), kMaxReliableMessage);
        delivered += out.size();
        out.clear();
      }
    }
    EXPECT_GT(delivered, 0u);
    EXPECT_GT(broken, 0u);
  });
}

TEST(SocketFuzz, AnyAddressIsRoutedByTheKeyRules) {
  test::fuzz_rounds<std::mt19937_64>(99, [&](std::mt19937_64& rng) {
    SocketMap map;
    // The id of the own socket answers on each kind and number must reach;
    // most are not held, so the map retires them as it goes.
    std::map<std::pair<SocketKind, std::uint32_t>, std::uint32_t> own_ids;
    std::vector<std::shared_ptr<Socket>> held;
    auto add_own = [&](SocketKind kind, std::uint32_t port, bool hold) {
      auto s = kind == SocketKind::Reliable
                   ? make_reliable_socket(SocketSetup{{}, {}, SocketAddress::make(3, port), 0, 0})
                   : make_unreliable_socket(SocketSetup{{}, {}, SocketAddress::make(3, port), 0, 0});
      own_ids[{kind, port}] = s->id();
      if (hold) held.push_back(s);
      map.insert(kind, std::move(s));
      map.take_released();
    };
    for (std::uint32_t port : {0u, 1u, 77u, SocketAddress::kMaxPort}) add_own(SocketKind::Reliable, port, true);
    for (int i = 0; i < 50000; ++i) {
      const auto kind = static_cast<SocketKind>(rng() % 2);
      if (i % 7 == 0) {
        add_own(kind, static_cast<std::uint32_t>(rng() % 512), rng() % 8 == 0);
        continue;
      }
      std::uint64_t bits = rng();
      if (i % 3 == 0) bits &= (std::uint64_t{1} << 53) - 1;
      if (i % 5 == 0) bits = SocketAddress::make(static_cast<std::uint32_t>(rng()), std::uint32_t(rng() % 600), true).bits();
      auto s = map.incoming(kind, bits, SocketSetup{{}, {}, {}, static_cast<std::int32_t>(rng()), 0});
      map.take_released();
      SocketAddress a(bits);
      a.set_is_reply(a.is_reply());
      if (a.remote_peer_id() == 0) {
        ASSERT_EQ(s, nullptr);
      } else if (a.is_reply()) {
        // Only answers on own sockets are taken, by the socket of their kind and number.
        auto it = own_ids.find({kind, a.port()});
        if (it == own_ids.end()) {
          ASSERT_EQ(s, nullptr);
        } else {
          ASSERT_NE(s, nullptr);
          ASSERT_EQ(s->id(), it->second);
          ASSERT_FALSE(s->information().inbound);
        }
      } else {
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->information().inbound);
        ASSERT_EQ(s->remote_peer_id(), a.remote_peer_id());
        ASSERT_EQ(s->address().port(), a.port());
      }
    }
  });
}

}  // namespace
}  // namespace vorn::client
