// Whatever bytes arrive as datagrams, the room core delivers a readable voice
// datagram, ignores or drops the rest, and keeps the session.
#include <gtest/gtest.h>

#include <random>

#include "client/room_core.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"

namespace vorn::client {
namespace {

using test::Bytes;

// Before fuzzing, the core is made to join: the timeout at t0 starts the attempt, handle_connected
// completes it, and jitter is fixed at 0.5.
TEST(RoomCoreFuzz, AnyDatagramKeepsTheSession) {
  std::size_t delivered = 0;
  const auto t0 = RoomCore::Clock::time_point{} + std::chrono::hours(1);
  RoomCore core(1, HelloRoom{}, nullptr, t0, [] { return 0.5; });
  core.start(t0);
  core.handle_timeout(t0);
  core.handle_connected(SessionLink{nullptr, h3::SessionDatagrams(0), {}}, t0);
  // Empties the output queue after each input and counts only the media messages that are
  // delivered.
  auto drain = [&] {
    while (auto out = core.poll()) {
      if (auto* d = std::get_if<RoomOutput::Deliver>(&out->v)) {
        if (std::holds_alternative<DownstreamMessage::Media>(d->message.v)) ++delivered;
      }
    }
  };
  drain();
  const std::vector<Bytes> seeds = {
      test::hex("00 01 05 91 92 03 10 84 01 ce 00 00 00 01 02 ce 00 00 07 08 03 c3 04 c4 02 aa bb"),  // audio
      test::hex("00 00 09 92 92 03 7f 92 05 20"),                                                   // media only
      test::hex("40 00 00 01 05 91 91 00 80"),                                                      // 2-byte prefix
      test::hex("00 02 cf 00 00 00 00 00 00 00 01 00 00 68 69"),                                    // socket
      test::hex("00 07 05 91 91 01"),                                                               // unknown kind
  };
  // Rounds use a generator seeded with 1234, and each round feeds 50000 datagrams to the one core.
  test::fuzz_rounds(1234, [&](std::mt19937& rng) {
    for (int i = 0; i < 50000; ++i) {
      Bytes input;
      // Every fourth input is raw random bytes, 0 to 63 long; the rest are mutated copies of the
      // seeds.
      if (i % 4 == 0) {
        input = test::random_bytes(rng, rng() % 64);
      } else {
        input = test::mutate_msgpack(seeds[rng() % seeds.size()], rng);
      }
      core.handle_datagram(input);
      drain();
    }
    // After all inputs the session is still joined, at least one media message was delivered, and
    // some inputs were counted as unreadable.
    EXPECT_EQ(core.status(), RoomStatus::Joined);
    EXPECT_GT(delivered, 0u);
    EXPECT_GT(core.unreadable_datagrams(), 0u);
  });
}

}  // namespace
}  // namespace vorn::client
