/*
 * Exercises the token stack from its primitives upward: CRC-8, SHA-512 and Ed25519 known answers,
 * access-key creation and parsing, Token signing and parsing under the four Verify modes, and
 * Claims reading, verification, rendering, similarity and URI rules. Fixed tokens made by
 * independent implementations pin the exact bytes that signing writes and show that tokens from
 * outside are accepted. Small helpers turn hex, text, base64url and second counts into the types
 * the APIs take. fixed_key parses the shared access key once, and fixed_key_set exposes it as a
 * key set. Error cases compare whole message strings, so any change of wording in the library
 * fails here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "auth/access_key.hpp"
#include "auth/crc8.hpp"
#include "auth/ed25519.hpp"
#include "auth/sha512.hpp"
#include "auth/token.hpp"
#include "common/base64.hpp"
#include "fuzz_util.hpp"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using Kind = TokenError::Kind;

// Reads two characters at a time and stops once fewer than two remain, so an odd trailing digit is
// dropped and an empty string gives an empty vector. std::stoi with base 16 throws
// std::invalid_argument on a pair with no hex digit. Unlike test::hex, spaces are not skipped.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Passes the characters of a string to APIs that take byte spans.
std::span<const std::uint8_t> bytes(std::string_view s) { return base64::bytes_of(s); }

// Encodes raw characters with the URL-safe base64 alphabet, the encoding of a token's header and
// claims parts.
std::string b64url(std::string_view s) { return base64::encode_url(bytes(s)); }

// Gives "<invalid>" on failure, so a bad part surfaces as a readable mismatch instead of needing
// its own ok check.
std::string decode_url(std::string_view s) {
  auto r = base64::decode_url(s);
  return r.ok() ? std::string(r->begin(), r->end()) : "<invalid>";
}

UtcTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return UtcTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

// A fixed access key; its key ID and public key were computed independently
// (Python hashlib + cryptography).
constexpr const char* kAccessKey = "AVtEgw+P5fmk9QX6eEPmjLPDlRMwL3l4PJGow2fgilQ/";
// These are the values that parsing kAccessKey must yield; AccessKey.ParsesFixedKey checks both.
constexpr const char* kKeyId = "AYwg6mv7lz33";
constexpr const char* kPublicKeyHex = "53b86a8b2d89d91c64e47f52c6ee1358f520bed8c089f5c1627005749e93087a";

// Signed by PyJWT 2.x with the Ed25519 key of kAccessKey: header
// {"alg":"EdDSA","kid":"AYwg6mv7lz33","typ":"JWT"}, claims with a two-room
// "rid", "sub" "connect", "aud" "sfu", nbf 1700000000, exp 4102444800,
// pid 2^64-1, tags and an unknown nested member "xyz".
constexpr const char* kPyJwtToken =
    "eyJhbGciOiJFZERTQSIsImtpZCI6IkFZd2c2bXY3bHozMyIsInR5cCI6IkpXVCJ9."
    "eyJ1aWQiOiJhbGljZSIsImNpZCI6ImFjbWUiLCJyaWQiOlsibG9iYnkiLCJzdGFnZSJdLCJzdWIiOiJjb25uZWN0Iiwi"
    "YXVkIjoic2Z1IiwibmJmIjoxNzAwMDAwMDAwLCJleHAiOjQxMDI0NDQ4MDAsInBpZCI6MTg0NDY3NDQwNzM3MDk1NTE2"
    "MTUsInRncyI6WyJhIiwiYiJdLCJ4eXoiOnsibmVzdGVkIjpbMSwyXX19."
    "dwSPSb9kqY84I0EfytQBvDJQcW3egu8gpYYxzpuV7sVrXvNtpTopTGy5Ar7NBLBtPnPoX4dAn0DHQLTAt84BAg";

// Token::sign of {"uid":"alice","rid":"lobby"} with kAccessKey, as computed by
// Python's cryptography package over the same header bytes.
constexpr const char* kSignedByUs =
    "eyJhbGciOiJFZERTQSIsImtpZCI6IkFZd2c2bXY3bHozMyJ9.eyJ1aWQiOiJhbGljZSIsInJpZCI6ImxvYmJ5In0."
    "9pM0tNCj9A-z8WDgemxXXI05Yr0mSrbDcYMvGPoHxtrwi5uvIizOI0a33bmO2hGwYCb2eM5P5Vxwz9TRhL-_AQ";

// A function-local static, so the key is parsed on first use and then shared by every test that
// calls this.
const AccessKey& fixed_key() {
  static const AccessKey key = *AccessKey::parse(kAccessKey);
  return key;
}

// Maps kKeyId to the verifying key of the fixed access key; tests copy this set and alter one
// entry to build wrong-key and wrong-algorithm sets.
KeySet fixed_key_set() { return {{kKeyId, fixed_key().verifying_key()}}; }

// Builds an unsigned-looking token from raw header and claims JSON.
std::string raw_token(std::string_view header, std::string_view claims, std::string_view sig = "") {
  // With the default empty sig the text ends in a dot, which the parser reads as an empty
  // signature part.
  return b64url(header) + "." + b64url(claims) + "." + std::string(sig);
}

// Collapses a parse result to "ok" or the error message, so each table row compares a single
// string.
std::string message_of(const Result<Token, TokenError>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// ---- primitives ----------------------------------------------------------

TEST(TokenCrypto, Crc8Nrsc5CheckValue) {
  // The nine-digit string is the usual CRC check input; the empty input pins the result of the
  // initial value and final step with no data.
  EXPECT_EQ(crc8_nrsc5(bytes("123456789")), 0xF7);
  EXPECT_EQ(crc8_nrsc5({}), 0xFF);
}

TEST(TokenCrypto, Sha512KnownAnswers) {
  // The digest is a fixed array; it is copied into a vector so it can be compared with hex().
  auto abc = sha512(bytes("abc"));
  EXPECT_EQ(std::vector<std::uint8_t>(abc.begin(), abc.end()),
            hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  auto empty = sha512({});
  EXPECT_EQ(std::vector<std::uint8_t>(empty.begin(), empty.end()),
            hex("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"));
}

// Each case derives a key pair from a 32-byte seed and checks the public key. Ed25519 signing is
// deterministic, so the signature is compared byte for byte before it is verified. The first
// message is "", which hex turns into an empty vector.
TEST(TokenCrypto, Ed25519Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    auto seed = hex(c.seed);
    // The fixed-extent span reads 32 bytes from seed.data(); every seed string here has 64 hex
    // digits.
    Ed25519KeyPair pair(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(std::vector<std::uint8_t>(pair.public_key().begin(), pair.public_key().end()),
              hex(c.public_key));
    auto message = hex(c.message);
    auto sig = pair.sign(message);
    EXPECT_EQ(std::vector<std::uint8_t>(sig.begin(), sig.end()), hex(c.signature));
    EXPECT_TRUE(ed25519_verify(pair.public_key(), message, sig));
  }
}

// A signature is 32 bytes of R followed by 32 bytes of S. The checks change R, the message and the
// length, then add the group order to S.
TEST(TokenCrypto, Ed25519RejectsAlteredAndMalleatedSignatures) {
  const auto& pair = fixed_key().key_pair();
  const auto message = bytes("message");
  const auto sig = pair.sign(message);
  ASSERT_TRUE(ed25519_verify(pair.public_key(), message, sig));

  auto flipped = sig;
  // Byte 10 lies in the R half.
  flipped[10] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(pair.public_key(), message, flipped));
  // Only the last character of the message differs.
  EXPECT_FALSE(ed25519_verify(pair.public_key(), bytes("messagf"), sig));
  // Only 63 bytes are passed, so the length check alone has to reject it.
  EXPECT_FALSE(ed25519_verify(pair.public_key(), message, std::span(sig).first(63)));

  // S + L verifies under the group law but is not the canonical encoding.
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0x10};
  // Adds the order to S (bytes 32 to 63) as a little-endian 256-bit sum, carrying from byte to
  // byte.
  auto malleated = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = malleated[32 + i] + order[i] + carry;
    malleated[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below the order, whose top byte is 0x10, so S plus the order still fits in 32 bytes and
  // no carry leaves the top byte.
  ASSERT_EQ(carry, 0u);
  // The group equation still holds, so only a check that S is below the order rejects this
  // signature.
  EXPECT_FALSE(ed25519_verify(pair.public_key(), message, malleated));
}

// ---- access keys ---------------------------------------------------------

TEST(Token, RedactedForLogsWithoutSignature) {
  // A text with two dots keeps its header and claims and loses the signature, even when the
  // signature is already empty. Text with no dot, including the empty string, is hidden whole.
  const std::pair<std::string, std::string> cases[] = {
      {"aGVhZA.Y2xhaW1z.c2lnbmF0dXJl", "aGVhZA.Y2xhaW1z.<redacted>"},
      {"aGVhZA.Y2xhaW1z.", "aGVhZA.Y2xhaW1z.<redacted>"},
      {"opaque-secret", "<redacted>"},
      {"", "<redacted>"},
  };
  for (const auto& [token, shown] : cases) EXPECT_EQ(redacted_token(token), shown) << token;
}

TEST(AccessKey, ParsesFixedKey) {
  const AccessKey& key = fixed_key();
  EXPECT_EQ(key.key_id(), kKeyId);
  EXPECT_EQ(key.algorithm(), Algorithm::EdDSA);
  const auto& pub = key.key_pair().public_key();
  EXPECT_EQ(std::vector<std::uint8_t>(pub.begin(), pub.end()), hex(kPublicKeyHex));
}

// Creates 100 keys; each must be new compared with the one before, must parse, and must carry a
// key ID computed from its own public key.
TEST(AccessKey, CreatedKeysParse) {
  std::string previous;
  for (int i = 0; i < 100; ++i) {
    std::string text = AccessKey::create();
    // 44 characters is 33 bytes in padded standard base64 (11 groups of 3 bytes, 4 characters
    // each).
    ASSERT_EQ(text.size(), 44u);
    EXPECT_NE(text, previous);
    auto key = AccessKey::parse(text);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(key->key_id().size(), 12u);
    EXPECT_EQ(key->key_id()[0], 'A');
    EXPECT_EQ(key->key_id(), key_id_for(key->key_pair().public_key()));
    previous = text;
  }
}

TEST(AccessKey, RejectsMalformedKeys) {
  // Re-encodes raw key bytes. With fix_crc set, byte 32 is recomputed as the CRC of bytes 1 to 31,
  // so only the defect under test remains.
  auto with_bytes = [](std::vector<std::uint8_t> raw, bool fix_crc) {
    if (fix_crc) raw[32] = crc8_nrsc5(std::span(raw).subspan(1, 31));
    return base64::encode_standard(raw);
  };
  auto decoded = base64::decode_standard(kAccessKey);
  ASSERT_TRUE(decoded.ok());
  const std::vector<std::uint8_t> good = decoded.value();
  // The decoded fixed key is 33 bytes: byte 0, then bytes 1 to 31 covered by the CRC, then the CRC
  // in byte 32.
  ASSERT_EQ(good.size(), 33u);
  auto version2 = good;
  // Byte 0 is outside the CRC, so changing it with the CRC fixed shows that its value is checked
  // on its own.
  version2[0] = 2;
  auto bad_crc = good;
  // One bit of the stored CRC is flipped, so it no longer matches bytes 1 to 31.
  bad_crc[32] ^= 0x40;
  std::vector<std::uint8_t> longer = good;
  // 36 bytes: the CRC is still valid for bytes 1 to 31, so only the length is wrong.
  longer.insert(longer.end(), {1, 2, 3});

  struct Case {
    std::string text;
    const char* error;
  };
  // Dropping the last character breaks the padding. Replacing it with '+' still decodes but
  // changes the bytes. The URL-safe text has '-' at index 6, the first character the standard
  // decoder refuses, which is the offset in the message.
  const Case cases[] = {
      {std::string(kAccessKey).substr(0, 43), "token contains invalid base64 encoding (Invalid padding)"},
      {std::string(kAccessKey).substr(0, 43) + "+", "token is not formatted correctly"},
      {with_bytes(version2, true), "token is not formatted correctly"},
      {with_bytes(bad_crc, false), "token is not formatted correctly"},
      {with_bytes(longer, false), "token is not formatted correctly"},
      {base64::encode_standard(std::span(good).first(32)), "token is not formatted correctly"},
      {"", "token is not formatted correctly"},
      {"AVwOij-R0kdr6BA6nMTyfVEGuOOaL0x9GOBbk2rxwoS_",
       "token contains invalid base64 encoding (Invalid symbol 45, offset 6.)"},
  };
  // Every row must fail with exactly this message.
  for (const Case& c : cases) {
    auto r = AccessKey::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// The CRC catches every burst of up to 8 bits, so no single-symbol change of a
// valid key parses; arbitrary edits never crash the parser.
TEST(AccessKeyFuzz, MutatedKeysNeverParse) {
  // The standard base64 alphabet, used both for single-symbol swaps and as one of the sources of
  // random edits.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string key = kAccessKey;
  // Tries every other alphabet symbol at each of the 44 positions, 44 × 63 = 2772 texts, none of
  // which may parse.
  for (std::size_t i = 0; i < key.size(); ++i) {
    for (char c : alphabet) {
      if (c == key[i]) continue;
      std::string mutated = key;
      mutated[i] = c;
      ASSERT_FALSE(AccessKey::parse(mutated).ok()) << mutated;
    }
  }
  // Each round makes 20000 texts with one to four random inserts or deletes, using alphabet
  // symbols or arbitrary bytes.
  test::fuzz_rounds(5, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      std::string text = key;
      for (int edits = 1 + rng() % 4; edits > 0; --edits) {
        // at may equal the length, which allows appending; a delete is only done when at names an
        // existing character, and otherwise the edit becomes an insert.
        std::size_t at = rng() % (text.size() + 1);
        char c = static_cast<char>(rng() % 2 ? alphabet[rng() % alphabet.size()] : rng() % 256);
        if (rng() % 2 && at < text.size()) text.erase(at, 1); else text.insert(at, 1, c);
      }
      auto r = AccessKey::parse(text);
      // Edits can cancel out. Any text that parses must then be canonical: decoding and
      // re-encoding gives the same text back.
      if (r.ok()) {
        EXPECT_EQ(base64::encode_standard(*base64::decode_standard(text)), text);
      }
    }
  });
}

// ---- signing and parsing -------------------------------------------------

TEST(Token, SignMatchesIndependentImplementation) {
  // Exact equality holds only because Ed25519 is deterministic and the header is always written
  // with the same bytes.
  EXPECT_EQ(fixed_key().sign(bytes(R"({"uid":"alice","rid":"lobby"})")), kSignedByUs);
}

TEST(Token, SignWritesCompactHeaderAndPayloadAsIs) {
  // The payload is not JSON and holds a non-UTF-8 byte; sign must carry it unchanged.
  const std::string payload = "not json at all \xff\x00 ok";
  // The quote in the key ID must be escaped when the header JSON is written.
  std::string token = Token::sign(std::string_view("some\"kid"), fixed_key().key_pair(), bytes(payload));
  auto first = token.find('.');
  auto last = token.rfind('.');
  // The header is compact, alg comes before kid, and no typ member is written.
  EXPECT_EQ(decode_url(token.substr(0, first)), R"({"alg":"EdDSA","kid":"some\"kid"})");
  EXPECT_EQ(decode_url(token.substr(first + 1, last - first - 1)), payload);
  auto sig = *base64::decode_url(token.substr(last + 1));
  // The signature covers the text up to the last dot, which is the header part, a dot and the
  // claims part.
  EXPECT_TRUE(ed25519_verify(fixed_key().key_pair().public_key(), bytes(token.substr(0, last)), sig));

  // With no key ID the header holds only alg.
  std::string no_kid = Token::sign(std::nullopt, fixed_key().key_pair(), bytes("{}"));
  EXPECT_EQ(decode_url(no_kid.substr(0, no_kid.find('.'))), R"({"alg":"EdDSA"})");

  // An unsigned token declares alg none and has an empty signature part, so it ends in a dot.
  std::string unsigned_token = Token::sign_unsigned(std::nullopt, bytes("{}"));
  EXPECT_EQ(unsigned_token, b64url(R"({"alg":"none"})") + "." + b64url("{}") + ".");
}

// Checks signature, audience and time at 1,750,000,000 seconds, which lies between nbf and exp,
// and then reads every claim member.
TEST(Token, ParsesPyJwtTokenWithEveryCheck) {
  auto r = Token::parse(kPyJwtToken,
                        Verify::SignatureAndClaims{Audience::Sfu, false, 0s, fixed_key_set()},
                        at(1'750'000'000));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Claims& c = r->claims;
  EXPECT_EQ(r->key_id, kKeyId);
  EXPECT_EQ(r->text, kPyJwtToken);
  EXPECT_EQ(c.uid, "alice");
  EXPECT_EQ(c.cid, "acme");
  EXPECT_EQ(c.rid, (OneOrMany<std::string>{std::vector<std::string>{"lobby", "stage"}}));
  EXPECT_EQ(c.sub, OneOrMany<Subject>{Subject::Connect});
  EXPECT_EQ(c.aud, OneOrMany<Audience>{Audience::Sfu});
  EXPECT_EQ(c.nbf, Timestamp(1'700'000'000s));
  EXPECT_EQ(c.exp, Timestamp(4'102'444'800s));
  // 2^64-1, the largest uint64 value, which shows pid is read over the full unsigned range.
  EXPECT_EQ(c.pid, 18446744073709551615u);
  EXPECT_EQ(c.tgs, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(c.tsp);

  // 1,700,000,000 − 1,699,999,000 = 1000 seconds before nbf, with zero leeway.
  auto early = Token::parse(kPyJwtToken,
                            Verify::SignatureAndClaims{Audience::Sfu, false, 0s, fixed_key_set()},
                            at(1'699'999'000));
  // The early amount is written as an ISO 8601 duration.
  EXPECT_EQ(message_of(early), "token is not yet valid; PT1000S too early");
}

// Splits at the first and the last dot, so any extra dots end up inside the claims part.
TEST(Token, SplitsAtFirstAndLastDot) {
  const std::string header = b64url(R"({"alg":"none"})");
  // The claims JSON is 21 bytes, which is 28 unpadded base64url characters.
  const std::string claims = b64url(R"({"uid":"u","rid":"r"})");
  struct Case {
    std::string text;
    const char* result;
  };
  // With ".x.y" the claims part becomes claims + ".x", and its first '.' (symbol 46) sits at
  // offset 28, just past the 28 claim characters. The header rows cover padding, a missing alg, an
  // unknown alg, a duplicate alg and a wrong kid type; the last row lacks uid.
  const Case cases[] = {
      {"", "token is not formatted correctly"},
      {"abc", "token is not formatted correctly"},
      {".", "token is not formatted correctly"},
      {header + "." + claims, "token is not formatted correctly"},
      {header + "." + claims + ".", "ok"},
      // The signature part is not looked at without signature checks.
      {header + "." + claims + ".!!not base64!!", "ok"},
      {header + "." + claims + ".x.y", "token contains invalid base64 encoding (Invalid symbol 46, offset 28.)"},
      {"eyJ=." + claims + ".", "token contains invalid base64 encoding (Invalid padding)"},
      {b64url("{}") + "." + claims + ".", "token contains invalid json (missing field `alg`)"},
      {b64url(R"({"alg":"HS256"})") + "." + claims + ".",
       "token contains invalid json (unknown variant \"HS256\", expected `none` or `EdDSA`)"},
      {b64url(R"({"alg":"none","alg":"EdDSA"})") + "." + claims + ".",
       "token contains invalid json (duplicate field `alg`)"},
      {b64url(R"({"alg":"none","kid":7})") + "." + claims + ".",
       "token contains invalid json (invalid type: integer `7`, expected a string (field `kid`))"},
      {header + "." + b64url(R"({"rid":"r"})") + ".", "token contains invalid json (missing field `uid`)"},
  };
  for (const Case& c : cases) {
    // NoChecks never decodes the signature part, which is why "!!not base64!!" passes.
    EXPECT_EQ(message_of(Token::parse(c.text, Verify::NoChecks{})), c.result) << c.text;
  }
  // Empty parts: the JSON reader's own wording follows, and differs between its versions.
  EXPECT_EQ(message_of(Token::parse("..", Verify::NoChecks{})).rfind("token contains invalid json (", 0), 0u);
}

// Signature mode rows: tampering, key lookup, unsigned tokens, and the order of the signature and
// claims steps.
TEST(Token, SignatureChecks) {
  const std::string claims = R"({"uid":"u","rid":"r","exp":1})";
  // exp is 1 second, so these claims are long expired in any mode that checks time.
  const std::string good = fixed_key().sign(bytes(claims));
  // signed_part is header.claims; sig is the signature text after the last dot.
  const std::string signed_part = good.substr(0, good.rfind('.'));
  const std::string sig = good.substr(good.rfind('.') + 1);
  const std::string other_claims = b64url(R"({"uid":"v","rid":"r","exp":1})");
  const std::string no_kid = Token::sign(std::nullopt, fixed_key().key_pair(), bytes(claims));
  const std::string unsigned_token = Token::sign_unsigned(std::string_view(kKeyId), bytes(claims));
  const std::string unsigned_bad_claims = raw_token(R"({"alg":"none"})", "{");

  // Copies of the key set, each broken in one way: the public key, the algorithm, or the key ID.
  KeySet wrong_public = fixed_key_set();
  // One bit of the copied public key is flipped, so the lookup by ID still succeeds but
  // verification fails.
  wrong_public[kKeyId].public_key[0] ^= 1;
  KeySet not_eddsa = fixed_key_set();
  // With the algorithm set to None the entry is reported as an unknown key ID, so a lookup needs
  // both the ID and EdDSA to match.
  not_eddsa[kKeyId].algorithm = Algorithm::None;
  KeySet other_id = {{"AAAAAAAAAAAA", fixed_key().verifying_key()}};

  struct Case {
    const char* name;
    std::string text;
    KeySet keys;
    bool allow_unsigned;
    const char* result;
  };
  // A 64-byte signature is 86 unpadded base64url characters, and 84 characters decode to 63 bytes,
  // so "signature cut" decodes but fails verification. In signature mode the part after the last
  // dot is decoded even for alg none, so "*" fails at offset 0.
  const Case cases[] = {
      {"valid", good, fixed_key_set(), false, "ok"},
      {"claims swapped", signed_part.substr(0, signed_part.find('.') + 1) + other_claims + "." + sig,
       fixed_key_set(), false, "token has invalid signature"},
      {"signature cut", signed_part + "." + sig.substr(0, 84), fixed_key_set(), false,
       "token has invalid signature"},
      {"signature not base64", signed_part + "." + sig + "=", fixed_key_set(), false,
       "token contains invalid base64 encoding (Invalid padding)"},
      {"wrong public key", good, wrong_public, false, "token has invalid signature"},
      {"no kid", no_kid, fixed_key_set(), false, "token with unknown key id"},
      {"kid not in set", good, other_id, false, "token with unknown key id"},
      {"empty set", good, {}, false, "token with unknown key id"},
      {"key not EdDSA", good, not_eddsa, false, "token with unknown key id"},
      {"unsigned refused", unsigned_token, fixed_key_set(), false,
       "algorithm used for signing the token is not supported"},
      {"unsigned allowed", unsigned_token, {}, true, "ok"},
      {"unsigned, bad signature part", unsigned_token + "*", {}, true,
       "token contains invalid base64 encoding (Invalid symbol 42, offset 0.)"},
      // The signature is checked before the claims are read.
      {"unsigned before claims", unsigned_bad_claims, {}, false,
       "algorithm used for signing the token is not supported"},
  };
  // Each row runs in SignatureOnly mode with that row's key set and its unsigned flag.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(Token::parse(c.text, Verify::SignatureOnly{c.keys, c.allow_unsigned})),
              c.result)
        << c.name;
  }

  // Claims are checked after the signature, and only in the claim modes.
  const auto now = at(11);
  EXPECT_EQ(message_of(Token::parse(good, Verify::SignatureAndClaims{Audience::Sfu, false, 0s,
                                                                     fixed_key_set()}, now)),
            "token has expired; PT10S too late");
  EXPECT_EQ(message_of(Token::parse(good, Verify::SignatureAndClaims{Audience::Sfu, false, 0s,
                                                                     wrong_public}, now)),
            "token has invalid signature");
  // ClaimsOnly never decodes the signature part: "%%" is not base64, yet the error is about
  // expiry.
  EXPECT_EQ(message_of(Token::parse(signed_part + ".%%", Verify::ClaimsOnly{Audience::Sfu}, now)),
            "token has expired; PT10S too late");
  // Modes without claim checks accept the expired token.
  EXPECT_EQ(message_of(Token::parse(good, Verify::SignatureOnly{fixed_key_set()}, now)), "ok");
  EXPECT_EQ(message_of(Token::parse(good, Verify::NoChecks{}, now)), "ok");
}

// ---- claims --------------------------------------------------------------

Claims read(std::string_view json) {
  // Uses EXPECT rather than ASSERT so a failure is logged and the test goes on with default
  // Claims.
  auto r = Claims::from_json(json);
  EXPECT_TRUE(r.ok()) << json << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : Claims{};
}

// Claims can be an object or a positional array. The array order is uid, cid, rid, nsp, adr, ups,
// sub, aud, exp, nbf, tgs, tsp, pid; unknown object members such as zzz are skipped.
TEST(Claims, ReadsObjectAndArrayForms) {
  const Claims minimal = read(R"({"uid":"u","rid":"r"})");
  EXPECT_EQ(minimal.uid, "u");
  EXPECT_EQ(minimal.rid, OneOrMany<std::string>{"r"});
  // A minimal Claims holds only uid and rid; every other member is absent.
  EXPECT_EQ(minimal, (Claims{.uid = "u", .rid = {"r"}}));

  const Claims full = read(R"({"uid":"u","cid":"c","rid":["r1","r2"],"nsp":"n","adr":"a:1",
      "ups":"p","sub":["connect"],"aud":["sfu","gateway"],"exp":20,"nbf":-10,"tgs":[],"tsp":5,
      "pid":7,"zzz":{"deep":[1,{"x":null}]}})");
  const Claims expected{
      .uid = "u",
      .cid = "c",
      .rid = {std::vector<std::string>{"r1", "r2"}},
      .nsp = "n",
      .adr = "a:1",
      .ups = "p",
      .sub = OneOrMany<Subject>{std::vector{Subject::Connect}},
      .aud = OneOrMany<Audience>{std::vector{Audience::Sfu, Audience::Gateway}},
      .exp = Timestamp(20s),
      .nbf = Timestamp(-10s),
      .tgs = std::vector<std::string>{},
      .tsp = Timestamp(5s),
      .pid = 7,
  };
  EXPECT_EQ(full, expected);
  // The same 13 values in array form give the same Claims.
  EXPECT_EQ(read(R"(["u","c",["r1","r2"],"n","a:1","p",["connect"],["sfu","gateway"],20,-10,[],5,7])"),
            expected);
  // A three-element array fills uid, cid and rid; a null cid counts as absent.
  EXPECT_EQ(read(R"(["u",null,"r"])"), minimal);

  // null is absence for optional members; unknown members may even repeat.
  EXPECT_EQ(read(R"({"uid":"u","rid":"r","cid":null,"exp":null,"nbf":null,"tsp":null,"aud":null,
      "pid":null,"tgs":null,"zzz":1,"zzz":2})"),
            minimal);
}

// Error text for missing, duplicate, mistyped and out-of-range members, bad array lengths,
// trailing data, invalid UTF-8 and nesting depth.
TEST(Claims, ReportsJsonErrors) {
  const std::string one_or_many = "data did not match any variant of untagged enum OneOrMany";
  struct Case {
    std::string json;
    std::string error;
  };
  // sub, aud and rid report a single generic mismatch message whatever the cause. Arrays need 3 to
  // 13 elements. 200 nested arrays, even inside an unknown member, pass the nesting limit.
  const Case cases[] = {
      {R"({"rid":"r"})", "missing field `uid`"},
      {R"({"uid":"u"})", "missing field `rid`"},
      {R"({"uid":"u","rid":"r","uid":"v"})", "duplicate field `uid`"},
      {R"({"uid":"u","rid":"r","exp":1,"exp":null})", "duplicate field `exp`"},
      {R"({"uid":"u","rid":"r","sub":"other"})", one_or_many},
      {R"({"uid":"u","rid":"r","aud":["sfu","cdn"]})", one_or_many},
      {R"({"uid":"u","rid":"r","aud":"SFU"})", one_or_many},
      {R"({"uid":"u","rid":5})", one_or_many},
      {R"({"uid":"u","rid":null})", one_or_many},
      {R"({"uid":"u","rid":[["r"]]})", one_or_many},
      {R"({"uid":5,"rid":"r"})", "invalid type: integer `5`, expected a string (field `uid`)"},
      {R"({"uid":null,"rid":"r"})", "invalid type: null, expected a string (field `uid`)"},
      {R"({"uid":"u","rid":"r","cid":true})",
       "invalid type: boolean `true`, expected a string (field `cid`)"},
      {R"({"uid":"u","rid":"r","exp":1.5})",
       "invalid type: floating point `1.5`, expected a timestamp in seconds (field `exp`)"},
      {R"({"uid":"u","rid":"r","nbf":"1"})",
       "invalid type: string \"1\", expected a timestamp in seconds (field `nbf`)"},
      {R"({"uid":"u","rid":"r","tsp":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected a timestamp in range (field `tsp`)"},
      {R"({"uid":"u","rid":"r","exp":-9000000000000})",
       "invalid value: integer `-9000000000000`, expected a timestamp in range (field `exp`)"},
      {R"({"uid":"u","rid":"r","pid":-1})", "invalid value: integer `-1`, expected u64 (field `pid`)"},
      {R"({"uid":"u","rid":"r","pid":1.0})",
       "invalid type: floating point `1`, expected u64 (field `pid`)"},
      {R"({"uid":"u","rid":"r","tgs":"a"})",
       "invalid type: string \"a\", expected a sequence of strings (field `tgs`)"},
      {R"({"uid":"u","rid":"r","tgs":[1]})", "invalid type: integer `1`, expected a string (field `tgs`)"},
      {R"(["u","c"])", "invalid length 2, expected struct Claims with 3 to 13 elements"},
      {R"(["u",null,"r",null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 14, expected struct Claims with 3 to 13 elements"},
      {R"("u")", "invalid type: string \"u\", expected struct Claims"},
      {R"(42)", "invalid type: integer `42`, expected struct Claims"},
      {R"({"uid":"u","rid":"r"} x)",
       "parse error at line 1, column 23: syntax error while parsing value - invalid literal; expected end of "
       "input"},
      {R"({"uid":"u\xff","rid":"r"})", ""},  // invalid UTF-8: a parse error
      {R"({"uid":"u","rid":"r","zzz":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    auto r = Claims::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    // An empty expected error means only the "parse error" prefix is checked.
    if (c.error.empty()) {
      EXPECT_EQ(r.error().message().rfind("parse error", 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
}

// Checks run in a fixed order: subject, audience, nbf, exp. The first failure is reported, and the
// reported amount ignores the leeway.
TEST(Claims, VerifyOrderAndLeeway) {
  const std::int64_t t = 1'700'000'000;
  struct Case {
    const char* name;
    std::function<void(Claims&)> edit;
    std::chrono::nanoseconds leeway;
    Audience audience;
    UtcTime now;
    const char* result;
  };
  // Builds an audience array from any number of values; aud() gives an empty array.
  auto aud = [](auto... a) { return OneOrMany<Audience>{std::vector<Audience>{a...}}; };
  // nbf passes when now plus leeway reaches it: t+10 passes with a 10 s leeway but not with 9 s,
  // and the error still says 10 s. exp fails once now reaches exp plus leeway, so exp equal to now
  // is late by P0D. In "nbf by nanoseconds", t+0.499999999 plus 0.5 s falls 1 ns short of t+1, and
  // nbf − now = 0.500000001 s.
  const Case cases[] = {
      {"nothing to check", [](Claims&) {}, 0s, Audience::Sfu, at(t), "ok"},
      {"sub empty array", [](Claims& c) { c.sub = OneOrMany<Subject>{std::vector<Subject>{}}; },
       0s, Audience::Sfu, at(t), "token has invalid subject"},
      {"sub single", [](Claims& c) { c.sub = OneOrMany<Subject>{Subject::Connect}; }, 0s,
       Audience::Sfu, at(t), "ok"},
      {"subject before audience",
       [&](Claims& c) {
         c.sub = OneOrMany<Subject>{std::vector<Subject>{}};
         c.aud = aud();
       },
       0s, Audience::Sfu, at(t), "token has invalid subject"},
      {"aud single match", [](Claims& c) { c.aud = OneOrMany<Audience>{Audience::Gateway}; }, 0s,
       Audience::Gateway, at(t), "ok"},
      {"aud single mismatch", [](Claims& c) { c.aud = OneOrMany<Audience>{Audience::Gateway}; },
       0s, Audience::Sfu, at(t), "token has invalid audience"},
      {"aud array match", [&](Claims& c) { c.aud = aud(Audience::Gateway, Audience::Sfu); }, 0s,
       Audience::Sfu, at(t), "ok"},
      {"aud empty array", [&](Claims& c) { c.aud = aud(); }, 0s, Audience::Sfu, at(t),
       "token has invalid audience"},
      {"audience before time",
       [&](Claims& c) {
         c.aud = aud(Audience::Gateway);
         c.exp = Timestamp(std::chrono::seconds(t - 100));
       },
       0s, Audience::Sfu, at(t), "token has invalid audience"},
      {"nbf at leeway", [&](Claims& c) { c.nbf = Timestamp(std::chrono::seconds(t + 10)); }, 10s,
       Audience::Sfu, at(t), "ok"},
      {"nbf past leeway", [&](Claims& c) { c.nbf = Timestamp(std::chrono::seconds(t + 10)); }, 9s,
       Audience::Sfu, at(t), "token is not yet valid; PT10S too early"},
      {"nbf by nanoseconds", [&](Claims& c) { c.nbf = Timestamp(std::chrono::seconds(t + 1)); },
       500ms, Audience::Sfu, at(t, 499'999'999), "token is not yet valid; PT0.500000001S too early"},
      {"nbf half second", [&](Claims& c) { c.nbf = Timestamp(std::chrono::seconds(t + 1)); }, 0s,
       Audience::Sfu, at(t, 500'000'000), "token is not yet valid; PT0.5S too early"},
      {"nbf reached", [&](Claims& c) { c.nbf = Timestamp(std::chrono::seconds(t)); }, 0s,
       Audience::Sfu, at(t), "ok"},
      {"exp equals now", [&](Claims& c) { c.exp = Timestamp(std::chrono::seconds(t)); }, 0s,
       Audience::Sfu, at(t), "token has expired; P0D too late"},
      {"exp one ns ahead", [&](Claims& c) { c.exp = Timestamp(std::chrono::seconds(t)); }, 0s,
       Audience::Sfu, at(t - 1, 999'999'999), "ok"},
      {"exp within leeway", [&](Claims& c) { c.exp = Timestamp(std::chrono::seconds(t - 5)); },
       5001ms, Audience::Sfu, at(t), "ok"},
      {"exp at leeway", [&](Claims& c) { c.exp = Timestamp(std::chrono::seconds(t - 5)); }, 5s,
       Audience::Sfu, at(t), "token has expired; PT5S too late"},
      {"exp fraction late", [&](Claims& c) { c.exp = Timestamp(std::chrono::seconds(t - 2)); }, 0s,
       Audience::Sfu, at(t, 250'000'000), "token has expired; PT2.25S too late"},
      {"nbf before exp",
       [&](Claims& c) {
         c.nbf = Timestamp(std::chrono::seconds(t + 3));
         c.exp = Timestamp(std::chrono::seconds(t - 3));
       },
       0s, Audience::Sfu, at(t), "token is not yet valid; PT3S too early"},
  };
  // Each row starts from claims holding only uid and rid, so a row's edit is the only thing being
  // tested.
  for (const Case& c : cases) {
    Claims claims{.uid = "u", .rid = {"r"}};
    c.edit(claims);
    auto r = claims.verify(c.leeway, c.audience, c.now);
    // The row name is printed on failure, since several rows share an expected message.
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.result) << c.name;
  }
}

// Without a time argument, verify reads the system clock; the test depends on that clock lying
// between the two exp values.
TEST(Claims, VerifyReadsSystemClockByDefault) {
  Claims claims{.uid = "u", .rid = {"r"}, .exp = Timestamp(4'102'444'800s)};
  EXPECT_TRUE(claims.verify(0s, Audience::Sfu).ok());
  // An exp that has passed must give Kind::Expired, not just any failure.
  claims.exp = Timestamp(1'600'000'000s);
  auto r = claims.verify(0s, Audience::Sfu);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Expired);

  // verify_claims enforces claims only in ClaimsOnly and SignatureAndClaims; the other two modes
  // let expired claims through.
  EXPECT_TRUE(Verify::verify_claims(Verify::NoChecks{}, claims).ok());
  EXPECT_TRUE(Verify::verify_claims(Verify::SignatureOnly{}, claims).ok());
  EXPECT_FALSE(Verify::verify_claims(Verify::ClaimsOnly{Audience::Sfu}, claims).ok());
  EXPECT_FALSE(Verify::verify_claims(Verify::SignatureAndClaims{Audience::Sfu}, claims).ok());
}

// A TimeDelta holds whole seconds and a nanosecond part in [0, 1e9), so −0.5 s is {-1,
// 500'000'000}. Zero prints as P0D. Other values print as seconds, even a full day, with trailing
// fraction zeros dropped and a leading '-' when negative.
TEST(Claims, DurationRendering) {
  struct Case {
    TimeDelta delta;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0}, "P0D"},
      {{42, 0}, "PT42S"},
      {{1, 500'000'000}, "PT1.5S"},
      {{0, 1}, "PT0.000000001S"},
      {{0, 120'000'000}, "PT0.12S"},
      {{86'400, 0}, "PT86400S"},
      {{-3, 0}, "-PT3S"},
      {{-1, 500'000'000}, "-PT0.5S"},
      {{-1, 999'999'999}, "-PT0.000000001S"},
      {{-8'334'601'228'800, 0}, "-PT8334601228800S"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.delta.iso8601(), c.text);
  // −1.5 s becomes −2 seconds plus 0.5 s, keeping the nanosecond part non-negative.
  EXPECT_EQ(TimeDelta::from(-1500ms), (TimeDelta{-2, 500'000'000}));
}

// Covers is_in_audience and is_similar.
TEST(Claims, AudienceAndSimilarity) {
  const Claims base = read(R"({"uid":"u","rid":"r","aud":"sfu"})");
  const Claims as_array = read(R"({"uid":"u","rid":"r","aud":["sfu"]})");
  const Claims no_aud = read(R"({"uid":"u","rid":"r"})");
  // The flag decides only when aud is absent; a present aud that lacks the requested audience
  // fails even with the flag set.
  EXPECT_TRUE(base.is_in_audience(Audience::Sfu, false));
  EXPECT_TRUE(as_array.is_in_audience(Audience::Sfu, false));
  EXPECT_FALSE(base.is_in_audience(Audience::Gateway, true));
  EXPECT_TRUE(no_aud.is_in_audience(Audience::Gateway, true));
  EXPECT_FALSE(no_aud.is_in_audience(Audience::Gateway, false));
  // A single value and a one-element array are not similar, so the form counts and not just the
  // contents.
  EXPECT_FALSE(base.is_similar(as_array));

  const Claims rich = read(R"({"uid":"u","cid":"c","rid":["a","b"],"nsp":"n","adr":"h","ups":"p",
      "sub":"connect","aud":"sfu","tgs":["t"],"exp":1,"nbf":2,"tsp":3,"pid":4})");
  // These differ only in exp, nbf, tsp and pid, which similarity ignores.
  EXPECT_TRUE(rich.is_similar(read(R"({"uid":"u","cid":"c","rid":["a","b"],"nsp":"n","adr":"h",
      "ups":"p","sub":"connect","aud":"sfu","tgs":["t"],"exp":9,"tsp":null,"pid":5})")));

  // Each edit changes one compared member: a value, presence, rid order or length, single versus
  // array form, or an empty tgs.
  const std::function<void(Claims&)> edits[] = {
      [](Claims& c) { c.uid.push_back('x'); },
      [](Claims& c) { c.cid.reset(); },
      [](Claims& c) { c.rid = {std::vector<std::string>{"b", "a"}}; },
      [](Claims& c) { c.rid = {std::vector<std::string>{"a"}}; },
      [](Claims& c) { c.nsp.emplace("N"); },
      [](Claims& c) { c.adr.reset(); },
      [](Claims& c) { c.ups.emplace(); },
      [](Claims& c) { c.sub = OneOrMany<Subject>{std::vector{Subject::Connect}}; },
      [](Claims& c) { c.aud = OneOrMany<Audience>{Audience::Gateway}; },
      [](Claims& c) { c.tgs = std::vector<std::string>{}; },
  };
  // Similarity must fail in both directions, so the comparison is checked for symmetry too.
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    Claims other = rich;
    edits[i](other);
    EXPECT_FALSE(rich.is_similar(other)) << "edit " << i;
    EXPECT_FALSE(other.is_similar(rich)) << "edit " << i;
  }
}

// adr becomes an https URI when it is a valid authority.
TEST(Claims, ServerUri) {
  struct Case {
    std::optional<std::string> adr;
    std::optional<std::string> authority;
  };
  // Hosts are lowercased, ports and bracketed IPv6 are kept, and a port above 65535, a space, user
  // info or an empty string gives no URI.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"sfu.example.com", "sfu.example.com"},
      {"SFU.example.com:4433", "sfu.example.com:4433"},
      {"[::1]:443", "[::1]:443"},
      {"10.0.0.1:70000", std::nullopt},
      {"bad host", std::nullopt},
      {"user@host", std::nullopt},
      {"", std::nullopt},
  };
  // Each case builds claims with only uid, rid and the case's adr.
  for (const Case& c : cases) {
    Claims claims{.uid = "u", .rid = {"r"}, .adr = c.adr};
    auto uri = claims.uri();
    ASSERT_EQ(uri.has_value(), c.authority.has_value()) << c.adr.value_or("<absent>");
    if (uri) {
      EXPECT_EQ(uri->scheme, "https");
      EXPECT_EQ(uri->authority(), *c.authority);
    }
  }
}

// ---- robustness ----------------------------------------------------------

// Random edits of valid tokens in every mode: each input yields a value or an
// error, and a signature check passes only for the untouched text.
TEST(TokenFuzz, MutatedTokensFailCleanly) {
  // The third seed is an unsigned positional-array token, so even untouched it passes only the two
  // modes without signature checks.
  const std::string seeds[] = {
      kPyJwtToken,
      kSignedByUs,
      Token::sign_unsigned(std::string_view(kKeyId), bytes(R"(["u",null,["a","b"],null,"h:1"])")),
  };
  // Noise mixes base64 symbols, JSON punctuation, the dot separator, a control byte and a high
  // byte.
  const std::string noise = "AZaz09-_+/=.{}\"[]:,\\ \x01\xff";
  const Verify modes[] = {
      Verify::NoChecks{},
      Verify::ClaimsOnly{Audience::Sfu, 10s},
      Verify::SignatureOnly{fixed_key_set(), false},
      Verify::SignatureAndClaims{Audience::Sfu, false, 0s, fixed_key_set()},
  };
  // Each round parses 6000 mutated seeds in all four modes, then a random claims payload.
  test::fuzz_rounds(1234, [&](std::mt19937& rng) {
    for (int i = 0; i < 6000; ++i) {
      const std::string& seed = seeds[rng() % std::size(seeds)];
      const std::string text = test::mutate_text(seed, rng, noise);
      for (std::size_t m = 0; m < std::size(modes); ++m) {
        auto r = Token::parse(text, modes[m], at(1'750'000'000));
        // Modes 2 and 3 check signatures, so success there is allowed only when the mutation left
        // the seed unchanged.
        if (r.ok() && m >= 2) {
          EXPECT_EQ(text, seed) << "mode " << m;
        }
      }
      // Payloads with a valid encoding reach the JSON reader.
      std::string json(rng() % 40, ' ');
      for (char& c : json) c = noise[rng() % noise.size()];
      (void)Token::parse(raw_token(R"({"alg":"none"})", json), Verify::NoChecks{});
    }
  });
}

}  // namespace
