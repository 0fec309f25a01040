// Access tokens: compact JWTs ("header.claims.signature", each part URL-safe
// Base64 without padding) signed with Ed25519, their claims and verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/ed25519.hpp"
#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

namespace vorn {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using Timestamp = std::chrono::sys_seconds;  // claim timestamps: whole seconds

// A signed duration: whole seconds plus nanoseconds in [0, 1e9), so that the
// member-wise order is the numeric order.
struct TimeDelta {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  static TimeDelta from(std::chrono::nanoseconds d);
  // ISO 8601 in seconds: "P0D", "PT42S", "-PT1.5S".
  std::string iso8601() const;
  auto operator<=>(const TimeDelta&) const = default;
};

enum class Algorithm : std::uint8_t { None = 0, EdDSA = 1 };
std::string_view algorithm_name(Algorithm alg);  // "none", "EdDSA"

// A token text safe to log: its signature replaced by "<redacted>" (header and
// claims stay readable), or "<redacted>" alone when it has no signature part.
std::string redacted_token(std::string_view token);

enum class Subject : std::uint8_t { Connect = 0 };
enum class Audience : std::uint8_t { Sfu = 0, Gateway = 1 };

// A single value or an array of values. The two forms stay distinct: a value
// and a one-element array holding it are not equal.
template <class T>
struct OneOrMany {
  std::variant<T, std::vector<T>> value;

  bool is_single() const { return value.index() == 0; }
  bool contains(const T& v) const {
    if (const T* one = std::get_if<0>(&value)) return *one == v;
    for (const T& item : std::get<1>(value))
      if (item == v) return true;
    return false;
  }
  bool operator==(const OneOrMany&) const = default;
};

struct TokenError {
  enum class Kind {
    Format,
    Base64,
    Json,
    UnsupportedAlgorithm,
    UnknownKeyId,
    InvalidSignature,
    InvalidSubject,
    InvalidAudience,
    NotYetValid,
    Expired,
  };
  Kind kind;
  // Base64: the decoder's error; Json: the reader's error; NotYetValid and
  // Expired: how early or late.
  std::variant<std::monostate, base64::DecodeError, JsonError, TimeDelta> detail{};

  std::string message() const;
  bool operator==(const TokenError&) const = default;
};

struct Header {
  Algorithm alg = Algorithm::None;
  std::optional<std::string> kid;

  static Result<Header, JsonError> from_json(std::string_view text);
};

struct Claims {
  std::string uid{};
  std::optional<std::string> cid{};
  OneOrMany<std::string> rid{};
  std::optional<std::string> nsp{};
  std::optional<std::string> adr{};
  std::optional<std::string> ups{};
  std::optional<OneOrMany<Subject>> sub{};
  std::optional<OneOrMany<Audience>> aud{};
  std::optional<Timestamp> exp{};
  std::optional<Timestamp> nbf{};
  std::optional<std::vector<std::string>> tgs{};
  std::optional<Timestamp> tsp{};
  std::optional<std::uint64_t> pid{};

  // Reads a JSON object, or a JSON array holding the members in the order above.
  static Result<Claims, JsonError> from_json(std::string_view text);

  // Subject, audience, not-before, expiry; the first failure wins. `now`
  // defaults to the system clock.
  Status<TokenError> verify(std::chrono::nanoseconds leeway, Audience audience,
                            std::optional<UtcTime> now = std::nullopt) const;
  bool is_in_audience(Audience audience, bool if_absent) const;
  // Equal in everything but the time stamps and the peer ID.
  bool is_similar(const Claims& other) const;
  // "https://" + adr, when adr is present and parses.
  std::optional<Url> uri() const;

  bool operator==(const Claims&) const = default;
};

struct VerifyingKey {
  Algorithm algorithm = Algorithm::EdDSA;
  Ed25519PublicKey public_key{};
};

// Key ID text -> verifying key.
using KeySet = std::map<std::string, VerifyingKey, std::less<>>;

// Which checks Token::parse performs.
struct Verify {
  struct NoChecks {};
  struct ClaimsOnly {
    Audience audience;
    std::chrono::nanoseconds leeway{0};
  };
  struct SignatureOnly {
    KeySet keys{};
    bool allow_unsigned = false;
  };
  struct SignatureAndClaims {
    Audience audience;
    bool allow_unsigned = false;
    std::chrono::nanoseconds leeway{0};
    KeySet keys{};
  };

  std::variant<NoChecks, ClaimsOnly, SignatureOnly, SignatureAndClaims> mode;

  Verify(NoChecks m) : mode(std::move(m)) {}  // NOLINT
  Verify(ClaimsOnly m) : mode(std::move(m)) {}  // NOLINT
  Verify(SignatureOnly m) : mode(std::move(m)) {}  // NOLINT
  Verify(SignatureAndClaims m) : mode(std::move(m)) {}  // NOLINT

  // Runs Claims::verify in the claim-checking modes; succeeds otherwise.
  static Status<TokenError> verify_claims(const Verify& verify, const Claims& claims,
                                          std::optional<UtcTime> now = std::nullopt);
};

struct Token {
  Claims claims;
  std::string text;                   // the whole token as given
  std::optional<std::string> key_id;  // the header's "kid"

  // Signs `payload` (taken as is, not parsed) with EdDSA.
  static std::string sign(std::optional<std::string_view> key_id, const Ed25519KeyPair& key,
                          std::span<const std::uint8_t> payload);
  // Produces an unsigned ("none") token; it ends in ".".
  static std::string sign_unsigned(std::optional<std::string_view> key_id,
                                   std::span<const std::uint8_t> payload);

  // `now` is read only when claims are checked; it defaults to the system clock.
  static Result<Token, TokenError> parse(std::string text, const Verify& verify,
                                         std::optional<UtcTime> now = std::nullopt);
};

}  // namespace vorn
