/*
 * Tests the base64 encoders and decoders in the standard and URL-safe alphabets. Known vectors
 * must encode and decode both ways, and malformed text must fail with an exact message. Random
 * data of many lengths must round-trip, and a fuzz loop checks that any text a decoder accepts
 * re-encodes to itself. Standard text carries '=' padding; URL text carries none, and each decoder
 * refuses the other alphabet's two extra symbols.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "fuzz_util.hpp"

namespace {

using namespace vorn;

// Copies the characters as bytes, so an empty view gives an empty vector.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesRfc4648VectorsInBothAlphabets) {
  struct Case {
    std::vector<std::uint8_t> data;
    const char* standard;
    const char* url;
  };
  // Worked case: 0xFB 0xFF 0xBF splits into the six-bit values 62, 63, 62, 63, the only values
  // where the alphabets differ, giving "+/+/" and "-_-_".
  const Case cases[] = {
      {bytes(""), "", ""},
      {bytes("f"), "Zg==", "Zg"},
      {bytes("fo"), "Zm8=", "Zm8"},
      {bytes("foo"), "Zm9v", "Zm9v"},
      {bytes("foob"), "Zm9vYg==", "Zm9vYg"},
      {bytes("fooba"), "Zm9vYmE=", "Zm9vYmE"},
      {bytes("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      {{0xFB, 0xFF, 0xBF}, "+/+/", "-_-_"},
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH", "ABCDEFGH"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64::encode_standard(c.data), c.standard);
    EXPECT_EQ(base64::encode_url(c.data), c.url);
    auto s = base64::decode_standard(c.standard);
    ASSERT_TRUE(s.ok()) << c.standard << ": " << s.error().message();
    EXPECT_EQ(*s, c.data);
    auto u = base64::decode_url(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(*u, c.data);
  }
}

TEST(Base64, RejectsNonCanonicalStandardInput) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "Zh==" fails because 'h' (33, binary 100001) leaves nonzero bits past the single byte that 'Z'
  // and 'h' encode. "Zm9vY===" fails because one symbol after a full group cannot hold a byte.
  const Case cases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"Zm9vY===", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Z=g=", "Invalid symbol 61, offset 1."},
      {" Zg==", "Invalid symbol 32, offset 0."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm\xc3\xa9", "Invalid symbol 195, offset 2."},
  };
  for (const Case& c : cases) {
    auto r = base64::decode_standard(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(Base64, RejectsPaddingAndTrailingBitsInUrlInput) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "Zm9vY" fails on length because 5 symbols leave 1 over a multiple of 4.
  const Case cases[] = {
      {"Zg==", "Invalid padding"},
      {"Zm8=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm+v", "Invalid symbol 43, offset 2."},
      {"Zm/v", "Invalid symbol 47, offset 2."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9", "Invalid last symbol 57, offset 2."},
      {"Zm9vY", "Invalid input length."},
      {"Zg.", "Invalid symbol 46, offset 2."},
  };
  for (const Case& c : cases) {
    auto r = base64::decode_url(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  // Lengths 0 to 69 reach every remainder mod 3, so each padding and trailing-bits case is
  // round-tripped many times; the fixed seed keeps the data the same on every run.
  for (std::size_t len = 0; len < 70; ++len) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    auto s = base64::decode_standard(base64::encode_standard(data));
    auto u = base64::decode_url(base64::encode_url(data));
    ASSERT_TRUE(s.ok() && u.ok()) << len;
    EXPECT_EQ(*s, data);
    EXPECT_EQ(*u, data);
  }
}

// Whatever a decoder accepts must be exactly the encoding of what it returns:
// no second spelling of the same bytes gets through.
TEST(Base64Fuzz, DecodersAcceptOnlyCanonicalText) {
  using namespace std::string_literals;
  // The "s" literal keeps the embedded NUL in the string, and the doubled '=' is drawn twice as
  // often as any other symbol.
  const std::string symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_==.\0\xff"s;
  test::fuzz_rounds(20240611, [&](std::mt19937& rng) {
    std::size_t accepted = 0;
    for (int i = 0; i < 200000; ++i) {
      std::string text(rng() % 13, ' ');
      for (char& c : text) c = symbols[rng() % symbols.size()];
      if (auto s = base64::decode_standard(text); s.ok()) {
        ++accepted;
        ASSERT_EQ(base64::encode_standard(*s), text);
      }
      if (auto u = base64::decode_url(text); u.ok()) {
        ++accepted;
        ASSERT_EQ(base64::encode_url(*u), text);
      }
    }
    // Guards against a loop that passes only because nothing was ever accepted.
    EXPECT_GT(accepted, 0u);
  });
}

}  // namespace
