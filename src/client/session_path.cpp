/*
 * Builds the path and query a client sends to open a room session, and on the serving side reads
 * such a request back and picks its reply status. build_path appends the query fields to the path
 * part that uri_path takes from the server URI. classify_request runs the WebTransport CONNECT
 * check, then try_parse, then matches the requested API version against the accepted list, so the
 * first failure decides the status. try_parse form-decodes the query and checks the version with
 * SemVer::parse.
 */
#include "client/session_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "transport/webtransport_request.hpp"

namespace vorn::client {

namespace {

// Applied to every character before "://", the first one included, so a scheme may start with a
// digit here.
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The path of a URI or of a bare path reference, without query and fragment.
std::string_view uri_path(std::string_view uri) {
  std::size_t start = 0;
  const std::size_t sep = uri.find("://");
  if (sep != std::string_view::npos && sep > 0 &&
      std::all_of(uri.begin(), uri.begin() + static_cast<std::ptrdiff_t>(sep), is_scheme_char)) {
    start = sep + 3;
  } else if (uri.starts_with("//")) {
    start = 2;
  } else {
    start = std::string_view::npos;  // no authority
  }
  if (start != std::string_view::npos) {
    start = uri.find_first_of("/?#", start);
    if (start == std::string_view::npos) return {};
  } else {
    start = 0;
  }
  const std::size_t end = uri.find_first_of("?#", start);
  return uri.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: '+' is a space, %XX a byte; a '%' not
// followed by two hex digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present, so "%4" at the end or "%zz" is copied as is. Example:
    // "a%41+b" decodes to "aA b".
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_numeric(std::string_view s) {
  // Rejects empty text, non-digits and leading zeros ("01"), while "0" alone passes. A value
  // beyond uint64 fails in from_chars and also gives nullopt.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated non-empty identifiers; pre-release numerics have no leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
    // Only pre-release numerics are held to this rule: build "001" passes, pre-release "01" fails,
    // and "0" passes in both.
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string InvalidPath::message() const { return fmt::format("'{}' can not be encoded as path", path); }

Result<std::string, InvalidPath> build_path(std::string_view server_uri, std::string_view version, ApiVersion api,
                                            std::string_view client_id) {
  const std::string_view base = uri_path(server_uri);
  // A bare relative reference gets its leading slash; an empty path is "/".
  std::string path = fmt::format("{}{}?api-version={}&version={}&platform={}-{}&uid={}",
                                 base.starts_with('/') ? "" : "/", base, api_version_text(api), version, kTargetArch,
                                 kTargetOs, client_id);
  // version and client_id go in without percent-encoding. Any byte a header value cannot hold, in
  // them or in the base path, fails the whole build, and the error carries the path.
  if (!h3::is_valid_header_value(path)) return err(InvalidPath{std::move(path)});
  return path;
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // '+' is split off first, so a '-' inside build metadata ("1.0.0+b-1") is not read as a
  // pre-release. The first remaining '-' then splits, so "1.0.0-a-b" has pre-release "a-b".
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_numeric(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

std::string QueryError::message() const {
  switch (kind) {
    case Kind::MissingPath: return "request has no path";
    case Kind::InvalidPath: return "request path is not a valid path and query";
    case Kind::InvalidVersion: return "version is not a valid semantic version";
  }
  return "invalid query";
}

Result<QueryParameters, QueryError> QueryParameters::try_parse(const h3::PseudoHeaders& pseudo) {
  if (!pseudo.path) return err(QueryError{QueryError::Kind::MissingPath});
  const std::string_view path = *pseudo.path;
  // Only printable ASCII and tab are allowed. The lambda takes unsigned char, so bytes from 0x80
  // up compare as large and are rejected.
  const bool valid = !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
    return (c >= 0x20 || c == '\t') && c <= 0x7e;
  });
  if (!valid) return err(QueryError{QueryError::Kind::InvalidPath});

  QueryParameters q;
  const std::size_t qmark = path.find('?');
  // Without a query every field stays unset, and classify_request answers that with 501.
  if (qmark == std::string_view::npos) return q;
  std::string_view query = path.substr(qmark + 1);
  query = query.substr(0, query.find('#'));

  bool seen_api = false, seen_version = false, seen_uid = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    // A key with no '=' gets an empty value. For "version" that makes SemVer::parse fail, and the
    // whole query is rejected.
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key == "api-version" && !seen_api) {
      seen_api = true;
      // An unknown api-version value is recorded as Unknown, not as an error; only a bad version
      // rejects the query.
      q.api_version = value == "v1"   ? RequestedApiVersion::V1
                      : value == "v2" ? RequestedApiVersion::V2
                                      : RequestedApiVersion::Unknown;
    } else if (key == "version" && !seen_version) {
      seen_version = true;
      q.version = SemVer::parse(value);
      if (!q.version) return err(QueryError{QueryError::Kind::InvalidVersion});
    } else if (key == "uid" && !seen_uid) {
      seen_uid = true;
      q.uid = value;
    }
  }
  return q;
}

std::string_view RequestClass::reply_status() const {
  switch (kind) {
    case Kind::NotWebTransport: return "421";
    case Kind::BadRequest: return "400";
    case Kind::UnsupportedApiVersion: return "501";
    case Kind::Accepted: return "200";
  }
  return "400";
}

RequestClass classify_request(const h3::PseudoHeaders& pseudo, const h3::HeaderMap& headers,
                              std::span<const ApiVersion> accepted) {
  RequestClass c;
  // Anything but a WebTransport extended CONNECT keeps the default NotWebTransport ("421"),
  // without reading headers or query.
  if (!h3::is_webtransport_connect(pseudo)) return c;
  const std::string* draft = headers.get("sec-webtransport-http3-draft02");
  c.draft02 = draft && *draft == "1";

  auto params = QueryParameters::try_parse(pseudo);
  if (!params.ok()) {
    c.kind = RequestClass::Kind::BadRequest;
    return c;
  }
  const auto wanted = params->api_version;
  // A missing, unknown or unaccepted API version gives 501. A query that failed to parse has
  // already given 400 above, and params are kept only when the request is accepted.
  const bool supported =
      wanted && *wanted != RequestedApiVersion::Unknown &&
      std::any_of(accepted.begin(), accepted.end(), [&](ApiVersion a) {
        return (a == ApiVersion::V1 && *wanted == RequestedApiVersion::V1) ||
               (a == ApiVersion::V2 && *wanted == RequestedApiVersion::V2);
      });
  if (!supported) {
    c.kind = RequestClass::Kind::UnsupportedApiVersion;
    return c;
  }
  c.kind = RequestClass::Kind::Accepted;
  c.params = std::move(params).value();
  return c;
}

std::string_view judge_server_request(const h3::PseudoHeaders& pseudo, const h3::HeaderMap& headers) {
  return classify_request(pseudo, headers, {}).reply_status();
}

}  // namespace vorn::client
