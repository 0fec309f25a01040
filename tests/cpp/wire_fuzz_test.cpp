// Mutated and random datagrams, positions and uni-stream hellos: no crash, no
// read outside the input (run under the sanitizer build), and whatever is
// read writes back in a form that reads to the same thing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "common/byte_writer.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"
#include "wire/datagram.hpp"
#include "wire/hello.hpp"
#include "wire/position.hpp"

namespace vorn {
namespace {

using test::Bytes;
using test::hex;

const std::vector<Bytes>& datagram_seeds() {
  static const std::vector<Bytes> seeds = {
      hex("01 00 91 90 83 01 ce 01 02 03 04 02 ce a0 b0 c0 d0 04 c4 00"),
      hex("01 07 90 84 01 ce 00 00 00 00 02 ce 00 00 00 00 03 c3 04 c4 03 aa bb cc"),
      hex("00 ce 00 01 23 45 96 91 03 94 05 00 00 01 94 3f d0 df cc 80 d2 ff ff 7f ff 93 00 00 ff"
          " 94 01 ce 00 01 00 00 d1 ff 7f cd 01 00 92 02 d2 80 00 00 00"),
      hex("02 cf 00 1f ff ff ff ff ff ff 01 cd 01 2c 68 69"),
      hex("01 00 90 86 05 ce 00 00 00 09 01 01 09 92 c0 a1 78 00 c0 02 01 04 c4 01 aa"),
      hex("07 05 91 91 01"),
  };
  return seeds;
}

// The written form of a read datagram; nullopt for what has no written form
// (an unknown kind, or a socket header the writer refuses).
std::optional<Bytes> written(const Datagram& d) {
  Bytes out;
  ByteWriter w(out);
  auto s = d.serialize(w);
  if (s.ok()) return out;
  if (const auto* socket = std::get_if<Datagram::Socket>(&d.value)) {
    // Only a negative priority or label is read but not written.
    EXPECT_TRUE(socket->header.priority < 0 || socket->header.label < 0) << s.error().message();
  } else {
    EXPECT_TRUE(std::holds_alternative<Datagram::Unknown>(d.value)) << s.error().message();
  }
  return std::nullopt;
}

void check_datagram(const Bytes& body) {
  auto d = Datagram::parse(body);
  if (!d.ok()) {
    EXPECT_FALSE(d.error().message().empty());
    return;
  }
  const auto* media = d->media_header();
  if (media != nullptr) {
    EXPECT_LE(media->channels.size(), MediaHeader::kMaxChannels);
  }
  const auto out = written(*d);
  if (!out) return;
  auto back = Datagram::parse(*out);
  ASSERT_TRUE(back.ok()) << testing::PrintToString(body) << ": " << back.error().message();
  EXPECT_EQ(back->header(), d->header()) << testing::PrintToString(body);
  EXPECT_EQ(written(*back), out) << testing::PrintToString(body);
}

TEST(WireFuzz, DatagramsReadBackAsWritten) {
  const auto& seeds = datagram_seeds();
  test::fuzz_rounds(31337, [&](std::mt19937& rng) {
    for (int i = 0; i < 30000; ++i) {
      Bytes input;
      if (i % 4 == 0) {
        input = test::random_bytes(rng, rng() % 48);
        // A known kind first, so that the headers are reached.
        if (!input.empty()) input[0] = static_cast<std::uint8_t>(rng() % 3);
      } else {
        input = test::mutate_msgpack(seeds[rng() % seeds.size()], rng);
      }
      ASSERT_NO_FATAL_FAILURE(check_datagram(input));
    }
  });
}

// The squared distance from the same sums done in 128 bits.
std::int32_t squared_distance(const Position& a, const Position& b) {
  constexpr __int128 kI64Max = std::numeric_limits<std::int64_t>::max();
  __int128 sum = 0;
  for (auto [p, q] : {std::pair{a.x, b.x}, {a.y, b.y}, {a.z, b.z}}) {
    const __int128 d = __int128{p.bits} - q.bits;
    sum = std::min(kI64Max, sum + std::min(kI64Max, d * d));
  }
  sum >>= Fixed::kFractionBits;
  return static_cast<std::int32_t>(std::min<__int128>(sum, std::numeric_limits<std::int32_t>::max()));
}

TEST(WireFuzz, PositionsAndFixedPoint) {
  test::fuzz_rounds<std::mt19937_64>(42, [&](std::mt19937_64& rng) {
    auto any_bits = [&]() -> std::int32_t {
      switch (rng() % 4) {
        case 0: return std::numeric_limits<std::int32_t>::min() + static_cast<std::int32_t>(rng() % 3);
        case 1: return std::numeric_limits<std::int32_t>::max() - static_cast<std::int32_t>(rng() % 3);
        case 2: return static_cast<std::int32_t>(rng() % 4001) - 2000;
        default: return static_cast<std::int32_t>(rng());
      }
    };
    for (int i = 0; i < 50000; ++i) {
      const Position a{{any_bits()}, {any_bits()}, {any_bits()}, {}};
      const Position b{{any_bits()}, {any_bits()}, {any_bits()}, {}};
      ASSERT_EQ(a.squared_distance_to(b).bits, squared_distance(a, b));
      EXPECT_EQ(a.squared_distance_to(b), b.squared_distance_to(a));

      // Every fixed-point value comes back from its double; any double lands
      // on the nearest value within range.
      EXPECT_EQ(Fixed::from_f64(a.x.to_f64()), a.x);
      double v;
      const std::uint64_t raw = rng();
      std::memcpy(&v, &raw, sizeof v);
      if (rng() % 2) v = static_cast<double>(static_cast<std::int64_t>(raw) >> (rng() % 64)) / 16.0;
      const Fixed f = Fixed::from_f64(v);
      if (std::isnan(v)) {
        EXPECT_EQ(f.bits, 0);
      } else {
        const double t = std::clamp(v * 16.0, double{std::numeric_limits<std::int32_t>::min()},
                                    double{std::numeric_limits<std::int32_t>::max()});
        EXPECT_LE(std::abs(f.bits - t), 0.5) << v;
      }

      // Channels past 63 are refused.
      const auto c = static_cast<std::uint8_t>(rng());
      EXPECT_EQ(Channel::make(c).ok(), c <= Channel::kMax);
    }
  });
}

TEST(WireFuzz, UniHellosReadBackAsWritten) {
  // The written form, records as arrays and variants and fields by index.
  const std::vector<Bytes> seeds = {
      [] {
        Bytes out;
        ByteWriter w(out);
        EXPECT_TRUE((UniHello{{(std::uint64_t{1} << 52) + 5, 7, 2147483647}}.encode(w).ok()));
        return out;
      }(),
      hex("81 a6 536f636b6574 93 cf 00 10 00 00 00 00 00 05 fd ce 7f ff ff ff"),
      hex("81 00 83 02 01 00 22 01 fd"),
      hex("81 a6 536f636b6574 85 a7 61646472657373 22 a5 6578747261 92 c0 c3 a8 7072696f72697479 01 a5 6c6162656c 02"
          " 00 00"),
  };
  test::fuzz_rounds(2718, [&](std::mt19937& rng) {
    for (int i = 0; i < 30000; ++i) {
      Bytes input;
      if (i % 5 == 0) {
        input = test::random_bytes(rng, rng() % 32);
        if (!input.empty()) input[0] = 0x81;
      } else {
        input = test::mutate_msgpack(seeds[rng() % seeds.size()], rng);
      }
      auto hello = UniHello::decode(input);
      if (!hello.ok()) {
        EXPECT_FALSE(hello.error().message().empty());
        continue;
      }
      Bytes out;
      ByteWriter w(out);
      ASSERT_TRUE(hello->encode(w).ok());
      auto back = UniHello::decode(out);
      ASSERT_TRUE(back.ok()) << testing::PrintToString(input) << ": " << back.error().message();
      EXPECT_EQ(*back, *hello) << testing::PrintToString(input);
    }
  });
}

}  // namespace
}  // namespace vorn
