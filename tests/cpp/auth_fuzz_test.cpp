// Mutated tokens and claims in every checking mode: no crash, no read outside
// the input (run under the sanitizer build), nothing passes the signature
// check unless the key holder signed it or it is unsigned where that is
// allowed, the checks together pass exactly when each passes alone, and the
// time checks agree with exact arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "auth/access_key.hpp"
#include "auth/token.hpp"
#include "common/base64.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"

namespace vorn {
namespace {

using test::Bytes;

constexpr const char* kAccessKey = "AVwOij+R0kdr6BA6nMTyfVEGuOOaL0x9GOBbk2rxwoS/";

const AccessKey& access_key() {
  static const AccessKey key = *AccessKey::parse(kAccessKey);
  return key;
}

const std::vector<std::string> kClaims = {
    R"({"uid":"alice","rid":"lobby"})",
    R"({"uid":"a","cid":"c","rid":["x","y"],"sub":"connect","aud":["sfu","gateway"],"nbf":1700000000,)"
    R"("exp":4102444800,"pid":18446744073709551615,"tgs":["t"],"adr":"eu.example.org:443"})",
    R"(["u", null, "r", null, null, null, ["connect"], "gateway", 8210266876799, -8334601228800])",
    R"({"uid":"b","rid":"r","exp":0,"nbf":-1,"tsp":5,"xyz":{"nested":[1,2]}})",
};

struct Tokens {
  std::vector<std::string> signed_texts, unsigned_texts;
  Tokens() {
    for (const auto& c : kClaims) {
      signed_texts.push_back(access_key().sign(test::ascii(c)));
      unsigned_texts.push_back(Token::sign_unsigned(std::nullopt, test::ascii(c)));
    }
    // A key ID that names no key.
    unsigned_texts.push_back(Token::sign_unsigned("AAAAAAAAAAAA", test::ascii(kClaims[0])));
  }
};

// Edits mostly within the URL-safe alphabet and the dots, so that the
// decoders get past the first symbol; sometimes a part of another token in
// place of one of this one's.
std::string mutate_token(std::string s, std::mt19937& rng) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_..\x00\x80\xff";
  if (rng() % 4 == 0) {
    const std::size_t at = rng() % (s.size() + 1);
    const std::size_t dot = s.find('.', at);
    if (dot != std::string::npos) s.replace(at, dot - at, s.substr(0, s.find('.')));
  }
  return test::mutate_text(std::move(s), rng, std::string_view(kAlphabet, sizeof kAlphabet - 1), 4);
}

UtcTime random_now(std::mt19937& rng) {
  switch (rng() % 3) {
    case 0: return UtcTime(std::chrono::nanoseconds(static_cast<std::int64_t>((std::uint64_t{rng()} << 32) | rng())));
    case 1: return UtcTime(std::chrono::seconds(1700000000 + static_cast<std::int64_t>(rng() % 3) - 1));
    default: return UtcTime(std::chrono::seconds(4102444800 + static_cast<std::int64_t>(rng() % 3) - 1));
  }
}

// The header names no signing algorithm.
bool is_unsigned(std::string_view text) {
  auto header = base64::decode_url(text.substr(0, text.find('.')));
  if (!header.ok()) return false;
  auto h = Header::from_json(std::string(header->begin(), header->end()));
  return h.ok() && h->alg == Algorithm::None;
}

// Claims::verify's time rules in 128-bit nanoseconds.
bool in_time(const Claims& c, std::chrono::nanoseconds leeway, UtcTime now) {
  constexpr __int128 kNs = 1'000'000'000;
  const __int128 at = now.time_since_epoch().count();
  if (c.nbf && __int128{c.nbf->time_since_epoch().count()} * kNs - at > leeway.count()) return false;
  if (c.exp && at - __int128{c.exp->time_since_epoch().count()} * kNs >= leeway.count()) return false;
  return true;
}

TEST(AuthFuzz, OnlySignedTokensPassTheSignatureCheck) {
  static const Tokens tokens;
  const KeySet keys = {{access_key().key_id(), access_key().verifying_key()}};
  std::vector<std::string> seeds = tokens.signed_texts;
  seeds.insert(seeds.end(), tokens.unsigned_texts.begin(), tokens.unsigned_texts.end());
  auto is_one_of = [](const std::vector<std::string>& set, const std::string& text) {
    return std::ranges::find(set, text) != set.end();
  };
  test::fuzz_rounds(1999, [&](std::mt19937& rng) {
    for (int i = 0; i < 3000; ++i) {
      const std::string text = mutate_token(seeds[rng() % seeds.size()], rng);
      const bool allow_unsigned = rng() % 2;
      const auto leeway = std::chrono::nanoseconds(static_cast<std::int64_t>(rng() % 4) * 500'000'000 - 500'000'000);
      const UtcTime now = random_now(rng);
      const auto audience = static_cast<Audience>(rng() % 2);

      auto sig = Token::parse(text, Verify::SignatureOnly{keys, allow_unsigned});
      if (sig.ok()) {
        // A token the key signed, or an unsigned one where those are allowed.
        EXPECT_TRUE(is_one_of(tokens.signed_texts, text) || (allow_unsigned && is_unsigned(text))) << text;
      } else {
        EXPECT_FALSE(sig.error().message().empty());
      }
      auto none = Token::parse(text, Verify::NoChecks{});
      auto all = Token::parse(text, Verify::SignatureAndClaims{audience, allow_unsigned, leeway, keys}, now);
      if (!none.ok()) {
        EXPECT_FALSE(sig.ok() || all.ok()) << text;
        continue;
      }
      EXPECT_EQ(none->text, text);
      // Both checks pass exactly when each passes on its own.
      auto claims_only = Token::parse(text, Verify::ClaimsOnly{audience, leeway}, now);
      EXPECT_EQ(all.ok(), sig.ok() && claims_only.ok()) << text;
      if (claims_only.ok()) {
        EXPECT_TRUE(in_time(none->claims, leeway, now)) << text;
        EXPECT_TRUE(none->claims.is_in_audience(audience, true)) << text;
      } else if (claims_only.error().kind == TokenError::Kind::NotYetValid ||
                 claims_only.error().kind == TokenError::Kind::Expired) {
        EXPECT_FALSE(in_time(none->claims, leeway, now)) << text;
        EXPECT_FALSE(claims_only.error().message().empty());
      }
      (void)none->claims.uri();
    }
  });
}

TEST(AuthFuzz, ClaimsAndHeadersFromAnyJson) {
  std::vector<std::string> seeds = kClaims;
  seeds.push_back(R"({"alg":"EdDSA","kid":"AYwg6mv7lz33","typ":"JWT"})");
  seeds.push_back(R"({"alg":"none"})");
  test::fuzz_rounds(2024, [&](std::mt19937& rng) {
    for (int i = 0; i < 20000; ++i) {
      const Bytes m = test::mutate_msgpack(test::ascii(seeds[rng() % seeds.size()]), rng);
      const std::string text(m.begin(), m.end());
      if (auto c = Claims::from_json(text); c.ok()) {
        // Verification with any clock and leeway is plain arithmetic.
        const auto leeway = std::chrono::nanoseconds(static_cast<std::int64_t>((std::uint64_t{rng()} << 32) | rng()));
        const UtcTime now = random_now(rng);
        auto v = c->verify(leeway, Audience::Sfu, now);
        if (v.ok() || v.error().kind == TokenError::Kind::NotYetValid || v.error().kind == TokenError::Kind::Expired) {
          EXPECT_EQ(v.ok(), in_time(*c, leeway, now)) << text;
        }
        if (!v.ok()) {
          EXPECT_FALSE(v.error().message().empty());
        }
      } else {
        EXPECT_FALSE(c.error().text.empty());
      }
      if (auto h = Header::from_json(text); !h.ok()) {
        EXPECT_FALSE(h.error().text.empty());
      }
    }
  });
}

}  // namespace
}  // namespace vorn
