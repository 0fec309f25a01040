// A small strict parser for absolute network URLs:
//   scheme "://" [userinfo "@"] host [":" port] [path] ["?" query]
// Hosts are DNS names, dotted IPv4 addresses or bracketed IPv6 literals.
// Nothing is percent-decoded; fragments, IPv6 zone IDs, whitespace and
// non-ASCII bytes are rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn {

struct UrlError {
  enum class Kind {
    MissingScheme,
    InvalidScheme,
    MissingAuthority,
    CredentialsNotAllowed,
    EmptyHost,
    InvalidDomain,
    InvalidIpv4,
    InvalidIpv6,
    InvalidPort,
    InvalidCharacter,      // at `offset`
    InvalidPercentEncoding,  // at `offset`
  };
  Kind kind;
  std::size_t offset = 0;

  std::string message() const;
  bool operator==(const UrlError&) const = default;
};

enum class HostKind { Domain, Ipv4, Ipv6 };

struct Url {
  std::string scheme;  // lower case
  std::optional<std::string> userinfo;
  std::string host;    // lower case; an IPv6 literal without its brackets
  HostKind host_kind = HostKind::Domain;
  std::optional<std::uint16_t> port;
  std::string path;    // as written, possibly empty
  std::optional<std::string> query;

  // The explicit port, else 443 for https and 80 for http.
  std::optional<std::uint16_t> port_or_default() const;
  // host[:port], with brackets around an IPv6 literal.
  std::string authority() const;
  // path (or "/") followed by "?query".
  std::string request_target() const;
  std::string to_string() const;

  bool operator==(const Url&) const = default;
};

struct UrlOptions {
  bool allow_credentials = false;  // keep userinfo instead of rejecting it
};

Result<Url, UrlError> parse_url(std::string_view text, UrlOptions options = {});

}  // namespace vorn
