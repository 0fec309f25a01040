// The room service's session request path: the query the client sends
// (api-version, version, platform, uid) and its reading on the serving side.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/random.hpp"
#include "common/result.hpp"
#include "transport/qpack.hpp"

namespace vorn::client {

enum class ApiVersion { V1, V2 };

constexpr std::string_view api_version_text(ApiVersion v) { return v == ApiVersion::V2 ? "v2" : "v1"; }

// Processor architecture and operating system of the build target.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kTargetArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kTargetArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kTargetArch = "x86";
#elif defined(__arm__)
inline constexpr std::string_view kTargetArch = "arm";
#else
inline constexpr std::string_view kTargetArch = "unknown";
#endif
#if defined(__linux__)
inline constexpr std::string_view kTargetOs = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kTargetOs = "macos";
#elif defined(_WIN32)
inline constexpr std::string_view kTargetOs = "windows";
#else
inline constexpr std::string_view kTargetOs = "unknown";
#endif

// A request path with a byte that a header value cannot hold.
struct InvalidPath {
  std::string path;
  std::string message() const;
  bool operator==(const InvalidPath&) const = default;
};

// The path component of `server_uri` (before any "?" or "#"; "/" when empty)
// followed by "?api-version=..&version=..&platform=<arch>-<os>&uid=<client id>".
Result<std::string, InvalidPath> build_path(std::string_view server_uri, std::string_view version, ApiVersion api,
                                            std::string_view client_id = vorn::client_id());

// "1.2.3-pre.1+build" (semver 2.0.0).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  static std::optional<SemVer> parse(std::string_view text);
  bool operator==(const SemVer&) const = default;
};

enum class RequestedApiVersion { V1, V2, Unknown };

struct QueryError {
  enum class Kind { MissingPath, InvalidPath, InvalidVersion };
  Kind kind = Kind::InvalidPath;
  std::string message() const;
  bool operator==(const QueryError&) const = default;
};

// The query of a request's ":path". Keys other than these are ignored; of a
// repeated key the first occurrence counts. Keys and values are
// form-urlencoded.
struct QueryParameters {
  std::optional<RequestedApiVersion> api_version;
  std::optional<SemVer> version;
  std::string uid;

  static Result<QueryParameters, QueryError> try_parse(const h3::PseudoHeaders& pseudo);
  bool operator==(const QueryParameters&) const = default;
};

// How a server answers an extended CONNECT (see reply_status()).
struct RequestClass {
  enum class Kind { NotWebTransport, BadRequest, UnsupportedApiVersion, Accepted };
  Kind kind = Kind::NotWebTransport;
  QueryParameters params;  // Accepted
  bool draft02 = false;    // "sec-webtransport-http3-draft02: 1" was sent

  // "421", "400", "501" or, for an accepted request, "200".
  std::string_view reply_status() const;
};

RequestClass classify_request(const h3::PseudoHeaders& pseudo, const h3::HeaderMap& headers,
                              std::span<const ApiVersion> accepted);

// The status this client answers to a request the server sends it on a
// bidirectional stream: it serves no session, so at best "501".
std::string_view judge_server_request(const h3::PseudoHeaders& pseudo, const h3::HeaderMap& headers);

}  // namespace vorn::client
