// The WebTransport extended CONNECT: building the client's request, checking
// the response, and classifying a request on the serving side.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "common/result.hpp"
#include "transport/h3_frame.hpp"
#include "transport/qpack.hpp"

namespace vorn::h3 {

enum class ApiVersion { V1, V2 };

constexpr std::string_view api_version_text(ApiVersion v) { return v == ApiVersion::V2 ? "v2" : "v1"; }

// Value of the request's one ordinary header, "origin".
inline constexpr std::string_view kOrigin = "null";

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

// CONNECT https "." with :protocol "webtransport" and origin "null".
HeaderSection connect_request(std::string path);
// The request's HEADERS frame, written to the request stream as one chunk.
Status<VarIntBoundsExceeded> encode_connect_request(std::string path, std::vector<std::uint8_t>& out);

struct RequestError {
  enum class Kind { Rejected, Connection, Send, Frame, UnsupportedApiVersion, VarIntBoundsExceeded };
  Kind kind = Kind::Rejected;
  std::string text;          // Rejected: the status value; Connection, Send: the QUIC error's text
  FrameError frame{};        // Frame

  static RequestError rejected(std::string status) { return {Kind::Rejected, std::move(status), {}}; }
  static RequestError connection(std::string text) { return {Kind::Connection, std::move(text), {}}; }
  static RequestError send(std::string text) { return {Kind::Send, std::move(text), {}}; }
  static RequestError of_frame(FrameError e) { return {Kind::Frame, {}, e}; }
  static RequestError unsupported_api_version() { return {Kind::UnsupportedApiVersion, {}, {}}; }
  static RequestError varint_bounds_exceeded() { return {Kind::VarIntBoundsExceeded, {}, {}}; }

  std::string message() const;
  bool operator==(const RequestError&) const = default;
};

// Checks the first frame of the response: HEADERS with ":status" "200" opens
// the session; "501" is UnsupportedApiVersion; any other status, a missing one
// ("444") or another frame kind is Rejected.
Status<RequestError> check_response(const Frame& first);
// The same for what a FrameReaderState returned: a decoding error becomes
// Frame(error), the stream ending first Frame(Incomplete).
Status<RequestError> check_response(const ReadOutcome& first);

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

  static Result<QueryParameters, QueryError> try_parse(const PseudoHeaders& pseudo);
  bool operator==(const QueryParameters&) const = default;
};

struct RequestClass {
  enum class Kind { NotWebTransport, BadRequest, UnsupportedApiVersion, Accepted };
  Kind kind = Kind::NotWebTransport;
  QueryParameters params;  // Accepted
  bool draft02 = false;    // "sec-webtransport-http3-draft02: 1" was sent

  // "421", "400", "501" or, for an accepted request, "200".
  std::string_view reply_status() const;
};

RequestClass classify_request(const PseudoHeaders& pseudo, const HeaderMap& headers,
                              std::span<const ApiVersion> accepted);

// A HEADERS frame whose only field is ":status".
Status<VarIntBoundsExceeded> encode_status_reply(std::string_view status, std::vector<std::uint8_t>& out);
// The answer to an accepted request: "200" and sec-webtransport-http3-draft: draft02.
Status<VarIntBoundsExceeded> encode_accept_response(std::vector<std::uint8_t>& out);

}  // namespace vorn::h3
