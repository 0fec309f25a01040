// Mutated and random input through the shared codecs: MessagePack framing,
// values and primitives, and JSON text. No crash, no read outside
// the input (run under the sanitizer build), bounded buffering, and what is
// read writes back to what was read (or, for the strict decoders, to exactly
// the input).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "common/byte_writer.hpp"
#include "common/json_read.hpp"
#include "common/msgpack.hpp"
#include "common/msgpack_stream.hpp"
#include "common/msgpack_value.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"

namespace vorn {
namespace {

using test::Bytes;
using test::hex;
namespace mp = msgpack;

std::vector<Bytes> msgpack_seeds() {
  return {
      mp::encode_value(mp::Map{{"Ping", mp::Map{{"id", 7}}}}),
      mp::encode_value(mp::Array{1, -1, 300, -70000, std::uint64_t{1} << 40, 1.5f, 2.5, true, mp::Nil{}}),
      mp::encode_value(mp::Map{{1.5f, mp::Ext{3, Bytes(16, 1)}},
                               {-70000, mp::Bin{Bytes(300, 2)}},
                               {"s", std::string(40, 's')}}),
      mp::encode_value(mp::Array{mp::Array{mp::Array{mp::Map{{mp::Nil{}, mp::Array{}}}}}}),
      hex("c7 02 05 aa bb d4 01 00 d8 02 00112233445566778899aabbccddeeff"),
      hex("dc 00 02 a1 61 da 00 01 62 de 00 01 00 00 db 00 00 00 00"),
  };
}

// The objects at the front of `stream` one after the other, and how the
// stream ends: nullopt when it ends between objects or inside one, else the
// error kind.
struct Cut {
  std::vector<Bytes> objects;
  std::optional<mp::DecodeError::Kind> error;
  std::size_t rest = 0;
};

Cut cut_whole(const Bytes& stream) {
  Cut out;
  std::span<const std::uint8_t> in(stream);
  while (!in.empty()) {
    auto size = mp::object_size(in);
    if (!size.ok()) {
      out.error = size.error().kind;
      return out;
    }
    if (!*size) break;
    out.objects.emplace_back(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(**size));
    in = in.subspan(**size);
  }
  out.rest = in.size();
  return out;
}

TEST(CodecFuzz, MessagePackFramingInAnyChunksBuffersAtMostALimitAndAChunk) {
  const auto seeds = msgpack_seeds();
  test::fuzz_rounds(8080, [&](std::mt19937& rng) {
    for (int i = 0; i < 3000; ++i) {
      Bytes stream;
      for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
        const Bytes& seed = seeds[rng() % seeds.size()];
        const Bytes part = rng() % 3 ? seed : test::mutate_msgpack(seed, rng);
        stream.insert(stream.end(), part.begin(), part.end());
      }
      const Cut whole = cut_whole(stream);
      const std::size_t limit = rng() % 2 ? mp::MsgPackBytesDecoder::kDefaultMaxMessageSize : 16 + rng() % 400;

      mp::MsgPackBytesDecoder d(limit);
      std::vector<Bytes> got;
      std::optional<mp::DecodeError> failed;
      for (std::size_t at = 0; at < stream.size() && !failed;) {
        const std::size_t k = std::min<std::size_t>(stream.size() - at, 1 + rng() % 64);
        d.feed(std::span(stream).subspan(at, k));
        at += k;
        for (;;) {
          auto m = d.next();
          if (!m.ok()) {
            failed = m.error();
            // The failure sticks.
            EXPECT_EQ(d.next().error(), m.error());
            break;
          }
          ASSERT_LE(d.buffered(), limit + k);
          if (!*m) break;
          ASSERT_LE((*m)->size(), limit);
          got.push_back(std::move(**m));
        }
      }
      // The same objects as cut from the whole stream, up to the first one
      // that is invalid or too large.
      ASSERT_LE(got.size(), whole.objects.size());
      for (std::size_t n = 0; n < got.size(); ++n) ASSERT_EQ(got[n], whole.objects[n]);
      if (failed) {
        if (failed->kind == mp::DecodeError::Kind::TooLarge) {
          // Refused for its size: a complete object past the limit, or the
          // unfinished or invalid one after the last complete object.
          if (got.size() < whole.objects.size()) {
            ASSERT_GT(whole.objects[got.size()].size(), limit);
          }
        } else {
          ASSERT_EQ(failed->kind, mp::DecodeError::Kind::InvalidData);
          ASSERT_EQ(got.size(), whole.objects.size());
          ASSERT_EQ(whole.error, mp::DecodeError::Kind::InvalidData);
        }
      } else {
        ASSERT_EQ(got.size(), whole.objects.size());
        ASSERT_FALSE(whole.error);
        ASSERT_EQ(d.buffered(), whole.rest);
        EXPECT_EQ(d.finish().ok(), whole.rest == 0);
      }
      // Every object cut from the stream is one value for the value reader
      // too, unless it goes past the value reader's limits.
      for (const Bytes& object : got) {
        mp::Reader r(object);
        if (mp::read_value(r).ok()) {
          EXPECT_TRUE(r.empty());
        }
      }
    }
  });
}

TEST(CodecFuzz, MessagePackPrimitivesReadBackAsWritten) {
  const auto seeds = msgpack_seeds();
  test::fuzz_rounds(4242, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      Bytes input;
      if (i % 2) {
        input = test::random_bytes(rng, rng() % 12);
      } else {
        input = test::mutate_msgpack(seeds[rng() % seeds.size()], rng);
      }
      auto written = [](auto write) {
        Bytes out;
        ByteWriter w(out);
        EXPECT_TRUE(write(w).ok());
        return out;
      };
      // Each reader either fails or gives a value whose shortest form reads
      // back to it, never past the input.
      {
        mp::Reader r(input);
        if (auto v = r.read_int<std::int64_t>(); v.ok()) {
          EXPECT_LE(r.position(), input.size());
          const Bytes out = written([&](ByteWriter& w) { return mp::write_sint(w, *v); });
          EXPECT_LE(out.size(), r.position());
          mp::Reader back(out);
          EXPECT_EQ(back.read_int<std::int64_t>().value(), *v);
        }
      }
      {
        mp::Reader r(input);
        if (auto v = r.read_int<std::uint8_t>(); v.ok()) {
          mp::Reader back(input);
          EXPECT_EQ(back.read_int<std::uint64_t>().value(), *v);
        }
      }
      {
        mp::Reader r(input);
        if (auto v = r.read_str(); v.ok()) {
          EXPECT_GE(v->data(), reinterpret_cast<const char*>(input.data()));
          EXPECT_LE(v->data() + v->size(), reinterpret_cast<const char*>(input.data() + input.size()));
          const Bytes out = written([&](ByteWriter& w) { return mp::write_str(w, *v); });
          mp::Reader back(out);
          EXPECT_EQ(back.read_str().value(), *v);
        }
      }
      {
        mp::Reader r(input);
        if (auto v = r.read_bin(); v.ok()) {
          EXPECT_LE(v->size(), input.size());
          const Bytes out = written([&](ByteWriter& w) { return mp::write_bin(w, *v); });
          mp::Reader back(out);
          const auto again = back.read_bin().value();
          EXPECT_TRUE(std::ranges::equal(again, *v));
        }
      }
      {
        mp::Reader r(input);
        if (auto v = r.read_f64(); v.ok()) {
          const Bytes out = written([&](ByteWriter& w) { return mp::write_f64(w, *v); });
          mp::Reader back(out);
          const double again = back.read_f64().value();
          EXPECT_TRUE(again == *v || (std::isnan(again) && std::isnan(*v)));
        }
      }
      // A value read from part of the input takes no more than the input
      // to write back, and reads back the same.
      {
        mp::Reader r(input);
        if (auto v = mp::read_value(r); v.ok()) {
          const Bytes out = mp::encode_value(*v);
          EXPECT_LE(out.size(), r.position());
          auto back = mp::decode_value(out);
          ASSERT_TRUE(back.ok()) << back.error().message();
          EXPECT_EQ(mp::encode_value(*back), out);
        }
      }
    }
  });
}

TEST(CodecFuzz, JsonTextReadsToAValueThatReadsBackTheSame) {
  const std::vector<std::string> seeds = {
      R"({"a": [1, -2, 3.5e10, null, true, "x\u00e9\ud83d\ude00"], "b": {"c": {}, "c": []}})",
      R"([[[[[{"k": "v"}]]]]])",
      R"("\\\"\/\b\f\n\r\t")",
      R"({"token": "t", "n": 18446744073709551615, "m": -9223372036854775808, "f": 1e-320})",
  };
  test::fuzz_rounds(3030, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      const Bytes m = test::mutate_msgpack(test::ascii(seeds[rng() % seeds.size()]), rng);
      const std::string text(m.begin(), m.end());
      auto doc = read_json(text, 8);
      if (!doc.ok()) {
        EXPECT_FALSE(doc.error().text.empty());
        continue;
      }
      const std::string dumped = doc->value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      auto back = read_json(dumped, 8);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().text;
      EXPECT_EQ(back->value, doc->value) << text;
      EXPECT_TRUE(back->repeated.empty());
      // Its MessagePack form reads back to the same value.
      Bytes packed;
      ByteWriter w(packed);
      if (mp::write_json(w, doc->value).ok()) {
        auto v = mp::decode_value(packed);
        ASSERT_TRUE(v.ok()) << text;
        auto j = mp::to_json(*v);
        ASSERT_TRUE(j.ok()) << text;
        EXPECT_EQ(*j, doc->value) << text;
      }
    }
  });
}

}  // namespace
}  // namespace vorn
