/*
 * Unit tests for the QPACK field-section codec, which uses only the static table. They cover
 * Huffman decoding with its padding rules, section decoding, the error kind of each bad or
 * unsupported input, the line-by-line decoder, the header map's ordering, and the encoding of
 * lines, prefixed integers, strings and whole sections. Payloads are written in hex, with spaces
 * only to show the parts. A section starts with two prefix bytes, and a nonzero first byte is
 * rejected as not supported. Decoded sections are flattened with pseudo-headers first, so the
 * expected field order is that of `all_fields`, not of the wire.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "transport/qpack.hpp"
#include "transport/qpack_huffman.hpp"

namespace vorn::h3 {
namespace {

using namespace vorn::test;
using Kind = QpackError::Kind;

// The payload goes in as a single chunk; the fuzz tests cover other splits.
Result<HeaderSection, QpackError> decode(const Bytes& payload) {
  BufferChain chain = chain_of(payload);
  return decode_field_section(chain.cursor());
}

// Pseudo-headers come first whatever their wire position. That is why the pseudo-header case
// ending `FieldSections` lists `:status` before `origin`.
std::vector<std::pair<std::string, std::string>> all_fields(const HeaderSection& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [n, v] : s.pseudo.entries()) out.emplace_back(n, v);
  for (auto [n, v] : s.headers.entries()) out.emplace_back(n, v);
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// ---- Huffman ----

TEST(Huffman, DecodesKnownStrings) {
  // RFC 7541 Appendix C strings and what a QPACK peer sends.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f1e3c2e5f23a6ba0ab90f4ff", "www.example.com"},
      {"a8eb10649cbf", "no-cache"},
      {"25a849e95ba97d7f", "custom-key"},
      {"25a849e95bb8e8b4bf", "custom-value"},
      {"6402", "302"},
      {"aec3771a4b", "private"},
      {"d07abe941054d444a8200595040b8166e082a62d1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"9d29ad171863c78f0b97c8e9ae82ae43d3", "https://www.example.com"},
      {"9bd9ab", "gzip"},
      {"94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
       "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
      {"4148b782c69b07522b3d895a74a6b65692c1ca9f", "sec-webtransport-http3-draft"},
  };
  // The empty input must decode to the empty string, not fail.
  for (const auto& [coded, text] : cases) {
    auto out = huffman_decode(hex(coded));
    ASSERT_TRUE(out) << text;
    EXPECT_EQ(*out, text);
  }
}

TEST(Huffman, DecodesEveryByteValue) {
  // Bytes 0..255 in order, coded by an independent encoder and checked against
  // an independent decoder.
  const Bytes coded = hex(
      "ffc7fffd8fffffe2fffffe3fffffe4fffffe5fffffe6fffffe7fffffe8ffffeafffffff3fffffa7fffffabffffffdfffffebfffffecff"
      "fffedfffffeefffffefffffff0ffffff1ffffff2fffffffbfffffcffffffd3fffffd7fffffdbfffffdffffffe3fffffe7fffffebfffff"
      "ed4fe3f9ffaffcabf1febfafefe7fdfd2cbb00089969b71d79fb9f7fff20ffbff3ff50ddbd7f061c58f265cd9f469d5af66dddbf871e5"
      "f9cff7ff7fffc3ff9ffe45fff4719242cb34e6e9d68a6a3d7dac426defe3cfaf7fffbfe7ffbffdffffffcfffe6ffff4bfff9ffffa3fffd"
      "3ffff53fffd5ffffb3fffeb7fffdaffffb7ffff73fffeeffffdeffffebffffbfffffd9ffffdbfffebffffe0ffffeeffffc3ffff8bffff"
      "1ffffe4fffee7fffb1ffff97fffd9ffffcdffff9fffffbffffdafffeeffff4ffffb7fffee7fffe8ffffd3fffdeffffd5fffeeffffbdff"
      "ffe1fffdfffff7fffff5ffffecffff07fff87fffe0ffff17fffedffff87ffff77fffeffffeaffff8bfffe3ffff93ffff87fffcbffff37f"
      "fff1fffff83ffffe1fffebfffe3ffff3fffff2ffffa3ffffd9fffff17ffffc7fffff27ffffdefffffbffffff2fffff8fffffb7fff97fff"
      "8fffffe6fffffc1fffff87ffffe7fffffc5ffffe5fffe4ffff2fffffd1fffff4ffffffefffffe3fffffc9fffff97fffb3ffffcffffb7ff"
      "fcdffff4ffff9ffffd1ffffcffffeaffffafffffddffffeffffff4fffff5fffffabffffa7ffffd7fffff9bffffecfffffb7fffff3ffff"
      "fe8fffffd3fffffabfffff5fffffff7ffffecfffffdbfffffbbfffff7ffffff0fffffbbf");
  // Guards the literal against a lost or doubled digit.
  ASSERT_EQ(coded.size(), 583u);
  auto out = huffman_decode(coded);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 256u);
  // Output byte i must be i, so a single wrong code shows at its position.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<std::uint8_t>((*out)[i]), i);
}

TEST(Huffman, PaddingRules) {
  // From these cases, padding passes only when it is all ones and shorter than 8 bits. A full byte
  // of ones, zeros or an embedded EOS fails.
  const std::pair<const char*, bool> cases[] = {
      {"1f", true},           // "a" (00011) + 111
      {"18", false},          // "a" + 000: padding not a prefix of EOS
      {"1e", false},          // "a" + 110
      {"6402ff", false},      // "302" + 8 one-bits
      {"64 02", true},        // "302" with no padding at all
      {"ff", false},          // 8 bits of padding, no symbol
      {"fe", false},          // seven ones then a zero
      {"ffffffff", false},    // EOS (30 ones) inside the data
      {"fffffffc", false},    // EOS then 00
      {"ffc7", true},         // symbol 0 (13 bits) + 111
  };
  for (const auto& [coded, ok] : cases) {
    EXPECT_EQ(huffman_decode(hex(coded)).has_value(), ok) << coded;
  }
  EXPECT_EQ(*huffman_decode(hex("1f")), "a");
}

// ---- decoding ----

TEST(QpackDecode, FieldSections) {
  const struct {
    Bytes payload;
    Fields fields;
  } cases[] = {
      {hex("0000"), {}},
      {hex("0080"), {}},  // Delta Base is not examined
      {hex("0000 d1"), {{":method", "GET"}}},
      {hex("0000 ff23"), {{"x-frame-options", "sameorigin"}}},
      {hex("0000 c0"), {{":authority", ""}}},
      {hex("0000 ff0a"), {{"access-control-allow-credentials", "FALSE"}}},  // static upper-case value
      // name reference (T=1, N set and clear), value with a tab
      {cat({hex("0000 51 02"), ascii("/x"), hex("72 03"), ascii("a\tb")}), {{":path", "/x"}, {"age", "a\tb"}}},
      // literal name, N bit set; literal Huffman name
      {cat({hex("0000 31 78 01 79")}), {{"x", "y"}}},
      {cat({hex("0000 2f 0d 4148b782c69b07522b3d895a74a6b65692c1ca9f 85 92c1ca900b")}),
       {{"sec-webtransport-http3-draft", "draft02"}}},
      // pseudo-header after an ordinary field
      {hex("0000 5f 4b 01 61 d9"), {{":status", "200"}, {"origin", "a"}}},
  };
  // Each payload must decode, and its flattened fields must match in order.
  for (const auto& c : cases) {
    auto r = decode(c.payload);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(all_fields(*r), c.fields);
  }
}

TEST(QpackDecode, SectionsFromAnIndependentEncoder) {
  // Produced by a QPACK encoder that Huffman-codes literals where shorter.
  auto ok = decode(hex("0000d92f0d4148b782c69b07522b3d895a74a6b65692c1ca9f8592c1ca900b"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(all_fields(*ok), (Fields{{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}}));

  // A second section, checked in the same way as the first.
  auto not_found = decode(hex("0000db5f4d89198fdad31180ae25c15f1d92497ca58ae819aafb50938ec415305a99567b"));
  ASSERT_TRUE(not_found.ok());
  EXPECT_EQ(all_fields(*not_found), (Fields{{":status", "404"},
                                            {"server", "aioquic/1.2.0"},
                                            {"content-type", "text/plain; charset=utf-8"}}));

  // A full session request of the kind a client sends.
  auto connect = decode(hex(
      "0000cfd750012e51b062c39e9ff075996ee5b1063d507717c772d8831ea804b85707c5740d329eca60f2f39138d2d41aab7cfc5a69"
      "2086edef2f00b95d8749c87a3f89f058d360ea4567b13f5f4b83aada282f0e4148b782c69b07522b3d895a74a6b65692c1ca900b0131"));
  ASSERT_TRUE(connect.ok()) << connect.error().message();
  EXPECT_EQ(all_fields(*connect),
            (Fields{{":method", "CONNECT"},
                    {":scheme", "https"},
                    {":authority", "."},
                    {":path", "/room?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=ABC"},
                    {":protocol", "webtransport"},
                    {"origin", "null"},
                    {"sec-webtransport-http3-draft02", "1"}}));
}

TEST(QpackDecode, Errors) {
  // The two payloads differ only in how many 0x80 continuation bytes follow 0x7f. That separates
  // an integer the decoder accepts from one it rejects as malformed.
  const Bytes long_len_ok = cat({hex("0000 21 78 7f"), Bytes(8, 0x80), hex("00")});   // 9 continuation bytes
  const Bytes long_len_bad = cat({hex("0000 21 78 7f"), Bytes(9, 0x80), hex("00")});  // a 9th still continuing
  const struct {
    Bytes payload;
    Kind kind;
  } cases[] = {
      {hex(""), Kind::UnexpectedEnd},
      {hex("00"), Kind::UnexpectedEnd},
      {hex("0100"), Kind::NotSupported},        // Required Insert Count
      {hex("0000 ff24"), Kind::Malformed},      // static index 99
      {hex("0000 5f 54 00"), Kind::Malformed},  // name index 15 + 84 = 99
      {hex("0000 80"), Kind::NotSupported},     // dynamic indexed
      {hex("0000 40 00"), Kind::NotSupported},  // dynamic name reference
      {hex("0000 10"), Kind::NotSupported},     // post-base index
      {hex("0000 00"), Kind::NotSupported},     // post-base name reference
      {hex("0000 ff"), Kind::UnexpectedEnd},    // integer cut
      {hex("0000 d1 51"), Kind::UnexpectedEnd}, // value missing
      {hex("0000 51 05 2f"), Kind::UnexpectedEnd},
      {hex("0000 23 61 62"), Kind::UnexpectedEnd},
      {long_len_ok, Kind::UnexpectedEnd},       // length 127 read, then too few bytes
      {long_len_bad, Kind::Malformed},
      {hex("0000 51 81 18"), Kind::Malformed},  // Huffman padding of zeros
      {hex("0000 51 82 6402 ff"), Kind::UnexpectedEnd},
      {hex("0000 51 83 6402 ff"), Kind::Malformed},  // 8 bits of padding
      {hex("0000 c1 c1"), Kind::RepeatedPseudoHeader},
      {hex("0000 d9 5f 09 03 343034"), Kind::RepeatedPseudoHeader},
      {cat({hex("0000 24"), ascii(":foo"), hex("00")}), Kind::Malformed},
      {cat({hex("0000 27 00"), ascii(":statuS"), hex("00")}), Kind::Malformed},
      {cat({hex("0000 27 05"), ascii("Content-Type"), hex("00")}), Kind::InvalidHeaderName},
      {cat({hex("0000 22"), ascii("a "), hex("00")}), Kind::InvalidHeaderName},
      {hex("0000 20 00"), Kind::InvalidHeaderName},  // empty name
      {hex("0000 21 78 01 0a"), Kind::InvalidHeaderValue},
      {hex("0000 21 78 01 7f"), Kind::InvalidHeaderValue},
      {hex("0000 51 01 00"), Kind::InvalidHeaderValue},  // pseudo-header values too
  };
  // Each payload must fail with exactly the listed kind; the message is printed to help on
  // mismatch.
  for (const auto& c : cases) {
    auto r = decode(c.payload);
    ASSERT_FALSE(r.ok()) << testing::PrintToString(c.payload);
    EXPECT_EQ(r.error().kind, c.kind) << testing::PrintToString(c.payload) << " gave " << r.error().message();
  }
}

TEST(QpackDecode, ErrorTexts) {
  const std::pair<Kind, const char*> cases[] = {
      {Kind::Malformed, "malformed"},
      {Kind::UnexpectedEnd, "unexpected end"},
      {Kind::NotSupported, "not supported"},
      {Kind::RepeatedPseudoHeader, "repeated pseudo-header"},
      {Kind::InvalidHeaderName, "invalid header name"},
      {Kind::InvalidHeaderValue, "invalid header value"},
  };
  // `QpackError::of` builds an error of a kind, and `message()` gives its fixed text.
  for (const auto& [k, text] : cases) EXPECT_EQ(QpackError::of(k).message(), text);
}

TEST(QpackDecode, LongLiteralValue) {
  const Bytes value(300, 'v');
  // The value length uses a 7-bit prefix: 0x7f adds 127, 0xad adds 45 with a continuation bit, and
  // 0x01 adds 1 · 128, so 127 + 45 + 128 = 300.
  auto r = decode(cat({hex("0000 21 78 7f ad 01"), value}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->headers.get("x"), std::string(300, 'v'));
}

TEST(QpackDecode, DecoderYieldsStaticOrOwnedTextAndStopsAfterAnError) {
  // `HeadersDecoder` takes field lines with no two-byte prefix in front.
  BufferChain chain = chain_of(hex("d1 21 78 01 79 80 d1"));
  HeadersDecoder d(chain.cursor());
  auto first = d.next();
  ASSERT_TRUE(first && first->ok());
  // An indexed line names a static table entry, so nothing is copied.
  EXPECT_TRUE(first->value().name.is_static());
  EXPECT_EQ(first->value().value.view(), "GET");
  auto second = d.next();
  ASSERT_TRUE(second && second->ok());
  // A literal name is owned text.
  EXPECT_FALSE(second->value().name.is_static());
  EXPECT_EQ(second->value().name.view(), "x");
  auto third = d.next();
  ASSERT_TRUE(third && !third->ok());
  EXPECT_EQ(third->error().kind, Kind::NotSupported);
  // After the error nothing more comes, though a valid line follows in the input.
  EXPECT_FALSE(d.next());
}

TEST(QpackHeaderMap, KeepsArrivalOrderPerName) {
  HeaderMap m;
  m.append("b", "1");
  m.append("a", "2");
  m.append("b", "3");
  using P = std::pair<std::string_view, std::string_view>;
  // Names come in order of first arrival, and each name's values in arrival order.
  EXPECT_EQ(m.entries(), (std::vector<P>{{"b", "1"}, {"b", "3"}, {"a", "2"}}));
  // `get` returns the first value and a null pointer for an absent name.
  EXPECT_EQ(*m.get("b"), "1");
  ASSERT_EQ(m.get_all("b").size(), 2u);
  EXPECT_EQ(m.get_all("b")[1], "3");
  EXPECT_EQ(m.get("c"), nullptr);
  // Counts values, not names.
  EXPECT_EQ(m.size(), 3u);
}

// ---- encoding ----

TEST(QpackEncode, FieldLines) {
  const struct {
    const char* name;
    std::string value;
    Bytes bytes;
  } cases[] = {
      {":status", "200", hex("d9")},
      {":method", "CONNECT", hex("cf")},
      {":status", "421", hex("ff 06")},                    // full match at index 69
      {":path", "/x", hex("51 02 2f 78")},
      {":authority", ".", hex("50 01 2e")},
      {"origin", "null", cat({hex("5f 4b 04"), ascii("null")})},
      {"user-agent", "v", hex("5f 50 01 76")},             // name index 95
      {":status", "501", cat({hex("5f 09 03"), ascii("501")})},
      {":protocol", "webtransport", cat({hex("27 02"), ascii(":protocol"), hex("0c"), ascii("webtransport")})},
      {"x", std::string(300, 'v'), cat({hex("21 78 7f ad 01"), Bytes(300, 'v')})},
  };
  // A full static match becomes a one-byte indexed line and a name match a name reference with a
  // literal value. Otherwise name and value are both literals, as for `:protocol`, which the
  // static table lacks.
  for (const auto& c : cases) {
    Bytes out;
    encode_field_line(c.name, c.value, out);
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

TEST(QpackEncode, SearchPrefersFullMatchThenFirstNameMatch) {
  // `:method` with `PATCH` matches only by name, at the first `:method` entry, 15. `GET` matches
  // fully at 17.
  EXPECT_EQ(search(":method", "GET"), (SearchResult{MatchKind::Full, 17}));
  EXPECT_EQ(search(":method", "PATCH"), (SearchResult{MatchKind::Name, 15}));
  EXPECT_EQ(search(":status", "421"), (SearchResult{MatchKind::Full, 69}));
  EXPECT_EQ(search("x-frame-options", "sameorigin"), (SearchResult{MatchKind::Full, 98}));
  EXPECT_EQ(search(":protocol", "webtransport"), (SearchResult{MatchKind::None, 0}));
  const StaticEntry mine[] = {{"a", "1"}, {"b", "2"}, {"b", "3"}};
  // The same search works over a caller's table: `b` first appears at index 1, and `b`/`3` matches
  // fully at 2.
  EXPECT_EQ(search("b", "3", mine), (SearchResult{MatchKind::Full, 2}));
  EXPECT_EQ(search("b", "4", mine), (SearchResult{MatchKind::Name, 1}));
}

TEST(QpackEncode, PrefixedIntegersAndStrings) {
  Bytes out;
  // 1337 overflows the 5-bit prefix, so it writes 31 (0x1f). The rest, 1306, is 26 + 10 · 128,
  // giving 0x9a (26 with the continuation bit) and then 0x0a.
  encode_prefixed_int(0x00, 5, 1337, out);  // RFC 7541 C.1.2
  EXPECT_EQ(out, hex("1f 9a 0a"));
  out.clear();
  // 42 fits the 8-bit prefix in one byte.
  encode_prefixed_int(0x00, 8, 42, out);
  EXPECT_EQ(out, hex("2a"));
  out.clear();
  // With a 3-bit length prefix, 0x08 is the Huffman flag. It is dropped, leaving 0x20 | 2 for the
  // two literal bytes.
  encode_string(0x28, 3, "ab", out);  // the Huffman flag is cleared
  EXPECT_EQ(out, hex("22 61 62"));
}

TEST(QpackEncode, SectionRoundTripsInRecordOrder) {
  HeaderSection s;
  s.headers.append("b-header", "1");
  s.pseudo.status = "404";
  s.pseudo.path = "/p";
  s.pseudo.method = "GET";
  s.headers.append("a-header", "2");
  s.headers.append("b-header", "3");
  Bytes out;
  // Pseudo-headers are written first in a fixed order, `:method` before `:path` before `:status`,
  // whatever order they were set in.
  encode_field_section(s, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), hex("0000 d1 51"));
  auto back = decode(out);
  ASSERT_TRUE(back.ok());
  // The decoded section equals the one built, with repeated `b-header` values kept in order.
  EXPECT_EQ(*back, s);
  EXPECT_EQ(all_fields(*back), (Fields{{":method", "GET"},
                                       {":path", "/p"},
                                       {":status", "404"},
                                       {"b-header", "1"},
                                       {"b-header", "3"},
                                       {"a-header", "2"}}));
}

}  // namespace
}  // namespace vorn::h3
