// Mutated and random field sections and variable-length integers: no crash,
// no read outside the input (run under the sanitizer build), the same result
// however the input is split into chunks, decoded sections made only of
// valid names and values that encode and decode back to themselves, and no
// decoded string larger than its encoding allows.
#include <gtest/gtest.h>

#include <random>

#include "fuzz_util.hpp"
#include "test_util.hpp"
#include "transport/h3_varint.hpp"
#include "transport/qpack.hpp"
#include "transport/qpack_huffman.hpp"

namespace vorn::h3 {
namespace {

using test::Bytes;
using test::hex;

// `b` pushed as chunks of random sizes.
BufferChain split_chain(const Bytes& b, std::mt19937& rng) {
  BufferChain chain;
  for (std::size_t at = 0; at < b.size();) {
    const std::size_t n = std::min<std::size_t>(b.size() - at, 1 + rng() % 6);
    chain.push(Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)));
    at += n;
  }
  return chain;
}

std::vector<Bytes> section_seeds() {
  std::vector<Bytes> out;
  HeaderSection request;
  request.pseudo.method = "CONNECT";
  request.pseudo.scheme = "https";
  request.pseudo.authority = "example.org:4433";
  request.pseudo.path = "/room?api-version=v2&uid=X";
  request.pseudo.protocol = "webtransport";
  request.headers.append("sec-webtransport-http3-draft02", "1");
  request.headers.append("origin", "https://example.org");
  request.headers.append("x-custom", "a\tb");
  request.headers.append("x-custom", "");
  out.emplace_back();
  encode_field_section(request, out.back());
  HeaderSection response;
  response.pseudo.status = "200";
  response.headers.append("content-type", "application/json");
  out.emplace_back();
  encode_field_section(response, out.back());
  // Huffman-coded literals as a peer sends them.
  out.push_back(hex("0000d92f0d4148b782c69b07522b3d895a74a6b65692c1ca9f8592c1ca900b"));
  out.push_back(hex("0000db5f4d89198fdad31180ae25c15f1d92497ca58ae819aafb50938ec415305a99567b"));
  out.push_back(hex("0000 2f 01 6b 8a 9d29ad171863c78f0b97 5f 1d 0b 61 62 63"));
  return out;
}

// The common edits, inserting a long prefixed integer: continuation bytes in place.
Bytes mutate(Bytes b, std::mt19937& rng) {
  return test::mutate_bytes(std::move(b), rng, [](std::mt19937& r) { return Bytes(1 + r() % 10, 0xff); });
}

TEST(QpackFuzz, DecodedSectionsAreValidAndEncodeBackToThemselves) {
  const auto seeds = section_seeds();
  test::fuzz_rounds(9204, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      Bytes input;
      if (i % 4 == 0) {
        input = test::random_bytes(rng, 2 + rng() % 40);
        input[0] = input[1] = 0;
      } else {
        input = mutate(seeds[rng() % seeds.size()], rng);
      }
      const BufferChain whole = test::chain_of(input);
      auto section = decode_field_section(whole.cursor());
      const BufferChain pieces = split_chain(input, rng);
      auto again = decode_field_section(pieces.cursor());
      ASSERT_EQ(section.ok(), again.ok()) << testing::PrintToString(input);
      if (!section.ok()) {
        EXPECT_EQ(section.error(), again.error());
        continue;
      }
      EXPECT_EQ(*section, *again);
      for (auto [name, value] : section->headers.entries()) {
        EXPECT_TRUE(is_valid_header_name(name)) << name;
        EXPECT_TRUE(is_valid_header_value(value)) << value;
      }
      for (auto [name, value] : section->pseudo.entries()) EXPECT_TRUE(is_valid_header_value(value)) << value;

      Bytes out;
      encode_field_section(*section, out);
      auto back = decode_field_section(test::chain_of(out).cursor());
      ASSERT_TRUE(back.ok()) << testing::PrintToString(input) << ": " << back.error().message();
      EXPECT_EQ(*back, *section) << testing::PrintToString(input);

      // Line by line, the decoder yields one good line per field.
      Cursor c = whole.cursor();
      c.advance(2);
      HeadersDecoder lines(c);
      std::size_t n = 0;
      while (auto line = lines.next()) {
        ASSERT_TRUE(line->ok());
        ++n;
      }
      EXPECT_EQ(n, section->pseudo.entries().size() + section->headers.size());
    }
  });
}

TEST(QpackFuzz, HuffmanOutputIsBoundedByItsInput) {
  test::fuzz_rounds(7541, [&](std::mt19937& rng) {
    for (int i = 0; i < 50000; ++i) {
      Bytes input(rng() % 24);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng() % 4 ? rng() : 0xff);
      if (auto s = huffman_decode(input)) {
        // The shortest code is five bits.
        EXPECT_LE(s->size(), input.size() * 8 / 5);
      }
    }
  });
}

TEST(QpackFuzz, VarIntsReadAlikeWholeOrByteByByte) {
  test::fuzz_rounds(9000, [&](std::mt19937& rng) {
    for (int i = 0; i < 50000; ++i) {
      Bytes input = test::random_bytes(rng, rng() % 10);
      const auto whole = decode_varint(input);
      VarIntReader reader;
      std::size_t fed = 0;
      while (!reader.done() && fed < input.size()) {
        const std::size_t n = std::min<std::size_t>(input.size() - fed, 1 + rng() % 3);
        const std::size_t took = reader.feed(std::span(input).subspan(fed, n));
        ASSERT_LE(took, n);
        ASSERT_GT(took, 0u);
        fed += took;
      }
      const BufferChain chain = split_chain(input, rng);
      Cursor c = chain.cursor();
      const auto from_chain = c.read_varint();
      if (!whole) {
        ASSERT_LT(input.size(), input.empty() ? 1 : varint_size_from_first(input[0]));
        EXPECT_FALSE(reader.value());
        EXPECT_FALSE(from_chain);
        continue;
      }
      const auto [value, size] = *whole;
      ASSERT_EQ(size, varint_size_from_first(input[0]));
      ASSERT_EQ(fed, size);
      EXPECT_EQ(reader.value(), value);
      EXPECT_EQ(from_chain, value);
      EXPECT_EQ(c.offset(), size);
      EXPECT_LE(value, kVarIntMax);
      // The shortest form is no longer and reads back the same.
      Bytes out;
      ASSERT_TRUE(encode_varint(value, out).ok());
      EXPECT_EQ(out.size(), varint_size(value));
      EXPECT_LE(out.size(), size);
      EXPECT_EQ(decode_varint(out), std::pair(value, out.size()));
    }
    Bytes out;
    EXPECT_FALSE(encode_varint(kVarIntMax + 1 + (rng() % 1000), out).ok());
    EXPECT_TRUE(out.empty());
  });
}

}  // namespace
}  // namespace vorn::h3
