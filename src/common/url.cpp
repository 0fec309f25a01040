/*
 * Parses an absolute URL in one left-to-right pass. It reads the scheme, then the authority up to
 * the first '/', '?' or '#', split into optional userinfo, host and port, then the path and the
 * query. check_component checks each component's characters and percent escapes, and parse_ipv6 or
 * check_domain checks hosts. The first failure returns a UrlError; for character errors it carries
 * the byte offset in the input.
 */
#include "common/url.hpp"

#include <fmt/format.h>

namespace vorn {
namespace {

using Kind = UrlError::Kind;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Checks that text[begin, end) holds only `allowed` characters and well-formed
// percent escapes.
template <class Allowed>
Status<UrlError> check_component(std::string_view text, std::size_t begin, std::size_t end,
                                 Allowed allowed) {
  for (std::size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two hex digits before `end`; in "a%4" with end 3, the '%' at 1 gives i + 2
      // = 3, so the error points at offset 1.
      if (i + 2 >= end || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))
        return err(UrlError{Kind::InvalidPercentEncoding, i});
      i += 2;
    } else if (!allowed(c)) {
      return err(UrlError{Kind::InvalidCharacter, i});
    }
  }
  return {};
}

bool is_pchar(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

// Dotted-quad IPv4: four decimal octets without leading zeros.
bool parse_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    std::size_t len = i - start;
    // Rejects an empty octet, a value over 255 and a leading zero such as "01", while a lone "0"
    // passes.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// Colon-separated hex groups; `v4_tail` allows a dotted quad as the last piece
// (counting as two groups).
bool parse_ipv6_groups(std::string_view s, bool v4_tail, int& count) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (true) {
    std::size_t end = s.find(':', i);
    std::string_view piece = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
    if (piece.find('.') != std::string_view::npos) {
      // A dotted quad is accepted only as the last piece and only where v4_tail allows it, and it
      // stands for two groups.
      if (!v4_tail || end != std::string_view::npos || !parse_ipv4(piece)) return false;
      count += 2;
      return true;
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece)
      if (!is_hex(c)) return false;
    ++count;
    if (end == std::string_view::npos) return true;
    i = end + 1;
  }
}

bool parse_ipv6(std::string_view s) {
  std::size_t gap = s.find("::");
  int count = 0;
  if (gap == std::string_view::npos) return parse_ipv6_groups(s, true, count) && count == 8;
  std::string_view head = s.substr(0, gap);
  // Only the first "::" splits; any later one leaves an empty piece in the tail, which
  // parse_ipv6_groups rejects.
  std::string_view tail = s.substr(gap + 2);
  if (!parse_ipv6_groups(head, false, count) || !parse_ipv6_groups(tail, true, count)) return false;
  // The gap stands for at least one group, so the two sides may hold at most seven; "::1" counts
  // 1.
  return count <= 7;
}

// A DNS name or, when its last label is numeric, a dotted-quad IPv4 address.
Result<HostKind, UrlError> check_domain(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin == end) return err(UrlError{Kind::EmptyHost});
  for (std::size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'))
      return err(UrlError{Kind::InvalidCharacter, i});
  }
  std::string_view host = text.substr(begin, end - begin);
  // A single trailing dot is allowed and left out of the label and length checks.
  std::string_view name = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  std::size_t last_dot = name.rfind('.');
  std::string_view last = last_dot == std::string_view::npos ? name : name.substr(last_dot + 1);
  bool numeric = !last.empty();
  for (char c : last) numeric = numeric && is_digit(c);
  // Any all-digit last label makes the host an IPv4 candidate, so "example.123" fails as
  // InvalidIpv4 rather than as a domain.
  if (numeric) {
    if (!parse_ipv4(host)) return err(UrlError{Kind::InvalidIpv4});
    return HostKind::Ipv4;
  }
  // Limits: at most 253 characters without the trailing dot, and each label 1 to 63; "a..b" and
  // "." fail here.
  if (name.empty() || name.size() > 253) return err(UrlError{Kind::InvalidDomain});
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return err(UrlError{Kind::InvalidDomain});
      label = 0;
    } else {
      ++label;
    }
  }
  return HostKind::Domain;
}

}  // namespace

std::string UrlError::message() const {
  switch (kind) {
    case Kind::MissingScheme: return "relative URL without a scheme";
    case Kind::InvalidScheme: return "invalid scheme";
    case Kind::MissingAuthority: return "URL has no authority";
    case Kind::CredentialsNotAllowed: return "credentials are not allowed in the URL";
    case Kind::EmptyHost: return "empty host";
    case Kind::InvalidDomain: return "invalid domain name";
    case Kind::InvalidIpv4: return "invalid IPv4 address";
    case Kind::InvalidIpv6: return "invalid IPv6 address";
    case Kind::InvalidPort: return "invalid port number";
    case Kind::InvalidCharacter: return fmt::format("invalid character at offset {}", offset);
    case Kind::InvalidPercentEncoding:
      return fmt::format("invalid percent-encoding at offset {}", offset);
  }
  return "invalid URL";
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  // 443 for https and wss, 80 for http and ws, nothing for any other scheme.
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return std::nullopt;
}

std::string Url::authority() const {
  std::string out = host_kind == HostKind::Ipv6 ? "[" + host + "]" : host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string Url::request_target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::to_string() const {
  std::string out = scheme + "://";
  if (userinfo) out += *userinfo + "@";
  out += authority();
  out += path;
  if (query) out += "?" + *query;
  return out;
}

Result<Url, UrlError> parse_url(std::string_view text, UrlOptions options) {
  Url url;

  std::size_t i = 0;
  // The scheme is a letter followed by letters, digits, '+', '-' or '.'; the scan stops at the
  // first other byte, which must then be ':'.
  while (i < text.size() && (is_alpha(text[i]) ||
                             (i > 0 && (is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                                        text[i] == '.'))))
    ++i;
  if (i == text.size() || text[i] != ':' || i == 0) {
    if (text.find(':') == std::string_view::npos) return err(UrlError{Kind::MissingScheme});
    return err(UrlError{Kind::InvalidScheme});
  }
  url.scheme = to_lower(text.substr(0, i));
  // Both slashes are required, so "mailto:x" fails here; auth_begin then skips past "://".
  if (text.substr(i + 1, 2) != "//") return err(UrlError{Kind::MissingAuthority});

  const std::size_t auth_begin = i + 3;
  // The authority ends at the first '/', '?' or '#'; a '#' then fails the path or query character
  // check, which is how fragments are rejected.
  std::size_t auth_end = text.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = text.size();

  std::size_t host_begin = auth_begin;
  // The last '@' splits userinfo from host; an earlier '@' stays in the userinfo, where it fails
  // the character check.
  std::size_t at = text.substr(auth_begin, auth_end - auth_begin).rfind('@');
  if (at != std::string_view::npos) {
    // The option is checked before the userinfo is validated, so any '@' in the authority is
    // rejected when credentials are off.
    if (!options.allow_credentials) return err(UrlError{Kind::CredentialsNotAllowed});
    const std::size_t at_pos = auth_begin + at;
    VORN_TRY(check_component(text, auth_begin, at_pos,
                             [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }));
    url.userinfo = std::string(text.substr(auth_begin, at));
    host_begin = at_pos + 1;
  }

  std::size_t host_end;
  std::size_t port_begin = std::string_view::npos;
  if (host_begin < auth_end && text[host_begin] == '[') {
    std::size_t close = text.find(']', host_begin);
    if (close == std::string_view::npos || close >= auth_end) return err(UrlError{Kind::InvalidIpv6});
    std::string_view literal = text.substr(host_begin + 1, close - host_begin - 1);
    if (!parse_ipv6(literal)) return err(UrlError{Kind::InvalidIpv6});
    url.host = to_lower(literal);
    url.host_kind = HostKind::Ipv6;
    host_end = close + 1;
    if (host_end < auth_end) {
      if (text[host_end] != ':') return err(UrlError{Kind::InvalidCharacter, host_end});
      port_begin = host_end + 1;
    }
  } else {
    std::size_t colon = text.find(':', host_begin);
    host_end = colon < auth_end ? colon : auth_end;
    if (colon < auth_end) port_begin = colon + 1;
    url.host_kind = VORN_TRY(check_domain(text, host_begin, host_end));
    url.host = to_lower(text.substr(host_begin, host_end - host_begin));
  }

  if (port_begin != std::string_view::npos) {
    if (port_begin == auth_end) return err(UrlError{Kind::InvalidPort});
    std::uint32_t port = 0;
    for (std::size_t p = port_begin; p < auth_end; ++p) {
      if (!is_digit(text[p])) return err(UrlError{Kind::InvalidPort});
      port = port * 10 + static_cast<std::uint32_t>(text[p] - '0');
      // Checked after every digit, so the value never passes 655359 and cannot wrap; "65536" fails
      // on its last digit, while "0080" gives 80.
      if (port > 65535) return err(UrlError{Kind::InvalidPort});
    }
    url.port = static_cast<std::uint16_t>(port);
  }

  std::size_t path_end = text.find('?', auth_end);
  if (path_end == std::string_view::npos) path_end = text.size();
  // The path runs from the authority to the first '?' and may be empty; '#' and any other byte
  // outside pchar and '/' fails here.
  VORN_TRY(check_component(text, auth_end, path_end, [](char c) { return is_pchar(c) || c == '/'; }));
  url.path = std::string(text.substr(auth_end, path_end - auth_end));
  if (path_end < text.size()) {
    // The query takes everything after the first '?', which may include further '?' and '/'.
    VORN_TRY(check_component(text, path_end + 1, text.size(),
                             [](char c) { return is_pchar(c) || c == '/' || c == '?'; }));
    url.query = std::string(text.substr(path_end + 1));
  }
  return url;
}

}  // namespace vorn
