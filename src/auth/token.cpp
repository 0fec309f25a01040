/*
 * Builds and checks compact tokens made of three dot-separated Base64url parts: a JSON header with
 * alg and an optional kid, the JSON claims, and an Ed25519 signature over the first two parts.
 * Parsing splits the text at the first and last dot, reads the header, and checks the signature
 * when the Verify mode asks for it. It then decodes the claims through Members, which accepts
 * either an object or a positional array, and checks subject, audience and the nbf/exp window.
 * Time arithmetic uses TimeDelta pairs whose nanos stay in [0, 1e9). Each failure becomes a
 * TokenError kind, and its detail feeds message().
 */
#include "auth/token.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace vorn {
namespace {

using nlohmann::json;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Timestamps are limited to years -262143..262142, which keeps every
// difference with the current time far from overflow.
constexpr std::int64_t kMinTimestamp = -8'334'601'228'800;
constexpr std::int64_t kMaxTimestamp = 8'210'266'876'799;

// One shared message covers every rid, sub or aud value that is neither a convertible single item
// nor an array of them, and also a null rid.
constexpr const char* kOneOrManyError = "data did not match any variant of untagged enum OneOrMany";

JsonError invalid_type(const json& v, std::string_view expected, std::string_view field) {
  return JsonError{fmt::format("invalid type: {}, expected {} (field `{}`)", describe_json(v),
                               expected, field)};
}

// A struct member read from either an object or a positional array.
class Members {
 public:
  // Only references are kept, so the JSON root and the names array must outlive this object.
  Members(const json& root, std::string_view type_name, std::span<const std::string_view> names)
      : root_(root), type_name_(type_name), names_(names) {}

  // Null when the member is absent.
  const json* find(std::size_t index) const {
    if (root_.is_object()) {
      auto it = root_.find(std::string(names_[index]));
      return it == root_.end() ? nullptr : &*it;
    }
    // In the positional form a member's index is its position, and an index past the end counts as
    // absent.
    return index < root_.size() ? &root_[index] : nullptr;
  }

  std::string_view name(std::size_t index) const { return names_[index]; }

  // Objects must not repeat a known member; the positional form, when
  // `array_min` allows it, needs at least that many and at most all members.
  Status<JsonError> check_shape(const std::vector<std::string>& repeated,
                                std::optional<std::size_t> array_min) const {
    if (root_.is_object()) {
      // The reader reports repeated keys. Only repeats of known member names are errors, so a
      // repeated unknown key passes.
      for (const std::string& key : repeated)
        if (std::find(names_.begin(), names_.end(), key) != names_.end())
          return err(JsonError{fmt::format("duplicate field `{}`", key)});
      return {};
    }
    // With no array_min, as for Header, the positional form is refused and falls through to the
    // invalid-type error.
    if (root_.is_array() && array_min) {
      // For Claims, array_min is 3 and there are 13 names, so a 2-element array gives "invalid
      // length 2, expected struct Claims with 3 to 13 elements".
      if (root_.size() < *array_min || root_.size() > names_.size()) {
        return err(JsonError{fmt::format("invalid length {}, expected struct {} with {} to {} elements",
                                         root_.size(), type_name_, *array_min, names_.size())});
      }
      return {};
    }
    return err(JsonError{fmt::format("invalid type: {}, expected struct {}", describe_json(root_),
                                     type_name_)});
  }

  Result<std::string, JsonError> required_string(std::size_t index) const {
    const json* v = find(index);
    if (!v) return err(JsonError{fmt::format("missing field `{}`", name(index))});
    if (!v->is_string()) return err(invalid_type(*v, "a string", name(index)));
    return v->get<std::string>();
  }

  Result<std::optional<std::string>, JsonError> optional_string(std::size_t index) const {
    const json* v = find(index);
    // Absent and null both mean the member is unset.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return err(invalid_type(*v, "a string", name(index)));
    return std::optional<std::string>(v->get<std::string>());
  }

  Result<std::optional<Timestamp>, JsonError> timestamp(std::size_t index) const {
    const json* v = find(index);
    if (!v || v->is_null()) return std::optional<Timestamp>{};
    // is_number_integer() holds for signed and unsigned integers alike.
    if (!v->is_number_integer()) return err(invalid_type(*v, "a timestamp in seconds", name(index)));
    // Unsigned values need only the upper bound, while signed ones need both bounds; for example
    // -8'334'601'228'801 is rejected.
    const bool in_range = v->is_number_unsigned()
                              ? v->get<std::uint64_t>() <= std::uint64_t(kMaxTimestamp)
                              : v->get<std::int64_t>() >= kMinTimestamp &&
                                    v->get<std::int64_t>() <= kMaxTimestamp;
    if (!in_range) {
      return err(JsonError{fmt::format("invalid value: {}, expected a timestamp in range (field `{}`)",
                                       describe_json(*v), name(index))});
    }
    // After the range check the value fits in int64, so reading it as signed is exact for unsigned
    // input too.
    return std::optional<Timestamp>(Timestamp(std::chrono::seconds(v->get<std::int64_t>())));
  }

  template <class T, class Convert>
  Result<std::optional<OneOrMany<T>>, JsonError> one_or_many(std::size_t index,
                                                             Convert convert) const {
    const json* v = find(index);
    if (!v || v->is_null()) return std::optional<OneOrMany<T>>{};
    // A single convertible value is tried first, so a lone string becomes a one-item value. An
    // array is converted item by item, one bad item fails the whole field, and an empty array
    // yields an empty list.
    if (auto one = convert(*v)) return std::optional<OneOrMany<T>>(OneOrMany<T>{*one});
    if (v->is_array()) {
      std::vector<T> items;
      items.reserve(v->size());
      for (const json& item : *v) {
        auto converted = convert(item);
        if (!converted) return err(JsonError{kOneOrManyError});
        items.push_back(std::move(*converted));
      }
      return std::optional<OneOrMany<T>>(OneOrMany<T>{std::move(items)});
    }
    return err(JsonError{kOneOrManyError});
  }

 private:
  const json& root_;
  std::string_view type_name_;
  std::span<const std::string_view> names_;
};

std::optional<std::string> as_string(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<Subject> as_subject(const json& v) {
  // Only the string "connect" is accepted as a subject.
  if (v.is_string() && v.get_ref<const std::string&>() == "connect") return Subject::Connect;
  return std::nullopt;
}

std::optional<Audience> as_audience(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "sfu") return Audience::Sfu;
  if (s == "gateway") return Audience::Gateway;
  return std::nullopt;
}

// The index of each name is the argument find takes and also the position it has in the array
// form.
constexpr std::array<std::string_view, 2> kHeaderNames = {"alg", "kid"};
constexpr std::array<std::string_view, 13> kClaimNames = {
    "uid", "cid", "rid", "nsp", "adr", "ups", "sub", "aud", "exp", "nbf", "tgs", "tsp", "pid"};

// Splits a nanosecond count since the epoch into whole seconds and nanoseconds.
TimeDelta split(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  // Integer division truncates toward zero, so the fix-up below floors the result to keep nanos
  // non-negative. Example: -1'500'000'000 ns gives s = -1 and rem = -500'000'000, which becomes s
  // = -2, nanos = 500'000'000.
  std::int64_t s = n / kNanosPerSecond;
  std::int64_t rem = n % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --s;
  }
  return {s, static_cast<std::int32_t>(rem)};
}

TimeDelta subtract(TimeDelta a, TimeDelta b) {
  // Both inputs have nanos in [0, 1e9), so a single borrow is always enough.
  TimeDelta d{a.seconds - b.seconds, a.nanos - b.nanos};
  if (d.nanos < 0) {
    d.nanos += static_cast<std::int32_t>(kNanosPerSecond);
    --d.seconds;
  }
  return d;
}

UtcTime current_time() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string header_json(Algorithm alg, std::optional<std::string_view> key_id) {
  // The alg name comes from a fixed pair of strings that need no escaping. The kid goes through a
  // JSON dump that escapes it and replaces invalid UTF-8 instead of throwing.
  std::string out = fmt::format(R"({{"alg":"{}")", algorithm_name(alg));
  if (key_id) {
    out += R"(,"kid":)";
    out += json(std::string(*key_id)).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out += '}';
  return out;
}

std::string sign_with(std::optional<std::string_view> key_id, const Ed25519KeyPair* key,
                      std::span<const std::uint8_t> payload) {
  // The signed bytes are the Base64url header, a dot and the Base64url payload, which is exactly
  // what parse hands on as signed_part (everything before the last dot).
  std::string text = base64::encode_url(base64::bytes_of(
      header_json(key ? Algorithm::EdDSA : Algorithm::None, key_id)));
  text += '.';
  text += base64::encode_url(payload);
  std::string signature;
  // An unsigned token ends with an empty third part after the final dot.
  if (key) signature = base64::encode_url(key->sign(base64::bytes_of(text)));
  text += '.';
  text += signature;
  return text;
}

Status<TokenError> check_signature(const Header& header, std::string_view signed_part,
                                   std::string_view signature_part, const KeySet& keys,
                                   bool allow_unsigned) {
  // The signature part is decoded before alg is checked, so bad Base64 there is rejected even when
  // alg is none.
  auto signature = base64::decode_url(signature_part);
  if (!signature) return err(TokenError{TokenError::Kind::Base64, signature.error()});
  if (header.alg == Algorithm::None) {
    if (allow_unsigned) return {};
    return err(TokenError{TokenError::Kind::UnsupportedAlgorithm});
  }
  // A signed token needs a kid that names an EdDSA key in the key set.
  if (!header.kid) return err(TokenError{TokenError::Kind::UnknownKeyId});
  auto it = keys.find(*header.kid);
  if (it == keys.end() || it->second.algorithm != Algorithm::EdDSA)
    return err(TokenError{TokenError::Kind::UnknownKeyId});
  if (!ed25519_verify(it->second.public_key, base64::bytes_of(signed_part), *signature))
    return err(TokenError{TokenError::Kind::InvalidSignature});
  return {};
}

Result<std::string, TokenError> decode_part(std::string_view part) {
  auto bytes = base64::decode_url(part);
  if (!bytes) return err(TokenError{TokenError::Kind::Base64, bytes.error()});
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

TimeDelta TimeDelta::from(std::chrono::nanoseconds d) { return split(d); }

std::string TimeDelta::iso8601() const {
  std::int64_t secs = seconds;
  std::int64_t frac = nanos;
  std::string out;
  // Example: (-2, 500'000'000) is -1.5 s; this turns it into secs 1 and frac 500'000'000, which
  // prints as "-PT1.5S".
  if (secs < 0) {
    out += '-';
    // Magnitude of a negative (seconds, nanos) pair.
    if (frac == 0) {
      secs = -secs;
    } else {
      secs = -secs - 1;
      frac = kNanosPerSecond - frac;
    }
  }
  if (secs == 0 && frac == 0) return "P0D";
  out += fmt::format("PT{}", secs);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // Trailing zeros are dropped from the nine-digit fraction, so 500'000'000 prints as ".5".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'S';
  return out;
}

std::string redacted_token(std::string_view token) {
  // Header and payload stay visible and only the part after the last dot is hidden. A string with
  // no dot is hidden entirely.
  const auto dot = token.rfind('.');
  if (dot == std::string_view::npos) return "<redacted>";
  return std::string(token.substr(0, dot + 1)) + "<redacted>";
}

std::string_view algorithm_name(Algorithm alg) {
  return alg == Algorithm::EdDSA ? "EdDSA" : "none";
}

std::string TokenError::message() const {
  switch (kind) {
    case Kind::Format: return "token is not formatted correctly";
    case Kind::Base64: {
      const auto* e = std::get_if<base64::DecodeError>(&detail);
      return fmt::format("token contains invalid base64 encoding ({})", e ? e->message() : "");
    }
    case Kind::Json: {
      const auto* e = std::get_if<JsonError>(&detail);
      return fmt::format("token contains invalid json ({})", e ? e->message() : "");
    }
    case Kind::UnsupportedAlgorithm: return "algorithm used for signing the token is not supported";
    case Kind::UnknownKeyId: return "token with unknown key id";
    case Kind::InvalidSignature: return "token has invalid signature";
    case Kind::InvalidSubject: return "token has invalid subject";
    case Kind::InvalidAudience: return "token has invalid audience";
    case Kind::NotYetValid:
    case Kind::Expired: {
      const auto* d = std::get_if<TimeDelta>(&detail);
      // When no TimeDelta is attached, the zero delta prints as "P0D".
      std::string delta = d ? d->iso8601() : TimeDelta{}.iso8601();
      return kind == Kind::NotYetValid ? fmt::format("token is not yet valid; {} too early", delta)
                                       : fmt::format("token has expired; {} too late", delta);
    }
  }
  // Reached only for a kind value outside the listed enumerators.
  return "invalid token";
}

Result<Header, JsonError> Header::from_json(std::string_view text) {
  JsonDocument doc = VORN_TRY(read_json(text));
  Members m(doc.value, "Header", kHeaderNames);
  VORN_TRY(m.check_shape(doc.repeated_keys, std::nullopt));
  Header header;
  const json* alg = m.find(0);
  // alg is read by hand rather than through required_string so that any other name gets the
  // unknown-variant error.
  if (!alg) return err(JsonError{"missing field `alg`"});
  if (!alg->is_string()) return err(invalid_type(*alg, "a string", "alg"));
  const auto& name = alg->get_ref<const std::string&>();
  if (name == "EdDSA") {
    header.alg = Algorithm::EdDSA;
  } else if (name == "none") {
    header.alg = Algorithm::None;
  } else {
    return err(JsonError{fmt::format("unknown variant {:?}, expected `none` or `EdDSA`", name)});
  }
  header.kid = VORN_TRY(m.optional_string(1));
  return header;
}

Result<Claims, JsonError> Claims::from_json(std::string_view text) {
  JsonDocument doc = VORN_TRY(read_json(text));
  Members m(doc.value, "Claims", kClaimNames);
  VORN_TRY(m.check_shape(doc.repeated_keys, 3));  // uid, cid, rid

  Claims c;
  c.uid = VORN_TRY(m.required_string(0));
  c.cid = VORN_TRY(m.optional_string(1));
  auto rid = VORN_TRY(m.one_or_many<std::string>(2, as_string));
  // one_or_many returns nullopt for both absent and null. Since rid is required, both are errors,
  // and find tells the two cases apart.
  if (!rid) {
    if (!m.find(2)) return err(JsonError{"missing field `rid`"});
    return err(JsonError{kOneOrManyError});  // null
  }
  c.rid = std::move(*rid);
  c.nsp = VORN_TRY(m.optional_string(3));
  c.adr = VORN_TRY(m.optional_string(4));
  c.ups = VORN_TRY(m.optional_string(5));
  c.sub = VORN_TRY(m.one_or_many<Subject>(6, as_subject));
  c.aud = VORN_TRY(m.one_or_many<Audience>(7, as_audience));
  c.exp = VORN_TRY(m.timestamp(8));
  c.nbf = VORN_TRY(m.timestamp(9));
  if (const json* tgs = m.find(10); tgs && !tgs->is_null()) {
    // Unlike rid, sub and aud, tgs accepts only an array of strings; a lone string is an error.
    if (!tgs->is_array()) return err(invalid_type(*tgs, "a sequence of strings", "tgs"));
    std::vector<std::string> tags;
    tags.reserve(tgs->size());
    for (const json& tag : *tgs) {
      if (!tag.is_string()) return err(invalid_type(tag, "a string", "tgs"));
      tags.push_back(tag.get<std::string>());
    }
    c.tgs = std::move(tags);
  }
  c.tsp = VORN_TRY(m.timestamp(11));
  if (const json* pid = m.find(12); pid && !pid->is_null()) {
    if (pid->is_number_unsigned()) {
      c.pid = pid->get<std::uint64_t>();
    } else if (pid->is_number_integer()) {
      return err(JsonError{fmt::format("invalid value: {}, expected u64 (field `pid`)",
                                       describe_json(*pid))});
    } else {
      return err(invalid_type(*pid, "u64", "pid"));
    }
  }
  return c;
}

Status<TokenError> Claims::verify(std::chrono::nanoseconds leeway, Audience audience,
                                  std::optional<UtcTime> now) const {
  // An empty subject list is invalid, while an absent or single subject passes.
  if (sub && !sub->is_single() && std::get<1>(sub->value).empty())
    return err(TokenError{TokenError::Kind::InvalidSubject});
  if (aud && !aud->contains(audience)) return err(TokenError{TokenError::Kind::InvalidAudience});
  // Without nbf or exp the clock is never read.
  if (!nbf && !exp) return {};

  const TimeDelta at = split((now ? *now : current_time()).time_since_epoch());
  const TimeDelta slack = split(leeway);
  if (nbf) {
    // early = nbf - now, and the token fails only when that exceeds the leeway. Example: nbf 100
    // s, now 99.5 s, leeway 0 gives early 0.5 s > 0, so NotYetValid.
    TimeDelta early = subtract(TimeDelta{nbf->time_since_epoch().count(), 0}, at);
    if (early > slack) return err(TokenError{TokenError::Kind::NotYetValid, early});
  }
  if (exp) {
    TimeDelta late = subtract(at, TimeDelta{exp->time_since_epoch().count(), 0});
    // The test is >=, so with zero leeway a token expires exactly at exp (now == exp gives late 0
    // >= 0). For nbf, equality passes instead.
    if (late >= slack) return err(TokenError{TokenError::Kind::Expired, late});
  }
  return {};
}

bool Claims::is_in_audience(Audience audience, bool if_absent) const {
  return aud ? aud->contains(audience) : if_absent;
}

bool Claims::is_similar(const Claims& o) const {
  // exp, nbf, tsp and pid are left out of the comparison.
  return uid == o.uid && cid == o.cid && rid == o.rid && nsp == o.nsp && adr == o.adr &&
         ups == o.ups && sub == o.sub && aud == o.aud && tgs == o.tgs;
}

std::optional<Url> Claims::uri() const {
  if (!adr) return std::nullopt;
  auto url = parse_url("https://" + *adr);
  if (!url) return std::nullopt;
  return std::move(url).value();
}

Status<TokenError> Verify::verify_claims(const Verify& verify, const Claims& claims,
                                         std::optional<UtcTime> now) {
  if (const auto* m = std::get_if<ClaimsOnly>(&verify.mode))
    return claims.verify(m->leeway, m->audience, now);
  if (const auto* m = std::get_if<SignatureAndClaims>(&verify.mode))
    return claims.verify(m->leeway, m->audience, now);
  // Any other mode, SignatureOnly included, skips the claim checks.
  return {};
}

std::string Token::sign(std::optional<std::string_view> key_id, const Ed25519KeyPair& key,
                        std::span<const std::uint8_t> payload) {
  return sign_with(key_id, &key, payload);
}

std::string Token::sign_unsigned(std::optional<std::string_view> key_id,
                                 std::span<const std::uint8_t> payload) {
  return sign_with(key_id, nullptr, payload);
}

Result<Token, TokenError> Token::parse(std::string text, const Verify& verify,
                                       std::optional<UtcTime> now) {
  const std::string_view view = text;
  const std::size_t last = view.rfind('.');
  const std::size_t first = view.find('.');
  // At least two dots are needed, since first == last means only one. With more than two dots, the
  // extra ones end up inside the claims part and reach its Base64 decode.
  if (last == std::string_view::npos || first == last) return err(TokenError{TokenError::Kind::Format});

  // The header is decoded and parsed before the signature check because alg and kid come from it,
  // even in modes that check no signature.
  const std::string header_text = VORN_TRY(decode_part(view.substr(0, first)));
  auto header = Header::from_json(header_text);
  if (!header) return err(TokenError{TokenError::Kind::Json, header.error()});

  if (const auto* m = std::get_if<Verify::SignatureOnly>(&verify.mode)) {
    VORN_TRY(check_signature(*header, view.substr(0, last), view.substr(last + 1), m->keys,
                             m->allow_unsigned));
  } else if (const auto* m = std::get_if<Verify::SignatureAndClaims>(&verify.mode)) {
    VORN_TRY(check_signature(*header, view.substr(0, last), view.substr(last + 1), m->keys,
                             m->allow_unsigned));
  }

  // The claims are the text strictly between the first and last dot.
  const std::string claims_text = VORN_TRY(decode_part(view.substr(first + 1, last - first - 1)));
  auto claims = Claims::from_json(claims_text);
  if (!claims) return err(TokenError{TokenError::Kind::Json, claims.error()});

  VORN_TRY(Verify::verify_claims(verify, *claims, now));

  std::optional<std::string> key_id = std::move(header->kid);
  // The token keeps the original text alongside the parsed claims and the header's key ID.
  return Token{std::move(claims).value(), std::move(text), std::move(key_id)};
}

}  // namespace vorn
