// The WebTransport extended CONNECT: building the client's request, checking
// the response, and the serving side's recognition and replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "transport/h3_frame.hpp"
#include "transport/qpack.hpp"

namespace vorn::h3 {

// Value of the request's one ordinary header, "origin".
inline constexpr std::string_view kOrigin = "null";

// CONNECT https "." to `path` with :protocol "webtransport" and origin "null".
HeaderSection connect_request(std::string path);
// The request's HEADERS frame, written to the request stream as one chunk.
Status<VarIntBoundsExceeded> encode_connect_request(std::string path, std::vector<std::uint8_t>& out);

struct RequestError {
  enum class Kind { Rejected, Connection, Send, Frame, VarIntBoundsExceeded };
  Kind kind = Kind::Rejected;
  std::string text;          // Rejected: the status value; Connection, Send: the QUIC error's text
  FrameError frame{};        // Frame

  static RequestError rejected(std::string status) { return {Kind::Rejected, std::move(status), {}}; }
  static RequestError connection(std::string text) { return {Kind::Connection, std::move(text), {}}; }
  static RequestError send(std::string text) { return {Kind::Send, std::move(text), {}}; }
  static RequestError of_frame(FrameError e) { return {Kind::Frame, {}, e}; }
  static RequestError varint_bounds_exceeded() { return {Kind::VarIntBoundsExceeded, {}, {}}; }

  std::string message() const;
  bool operator==(const RequestError&) const = default;
};

// Checks the first frame of the response: HEADERS with ":status" "200" opens
// the session; any other status, a missing one ("444") or another frame kind is
// Rejected.
Status<RequestError> check_response(const Frame& first);
// The same for what a FrameReaderState returned: a decoding error becomes
// Frame(error), the stream ending first Frame(Incomplete).
Status<RequestError> check_response(const ReadOutcome& first);

// An extended CONNECT for a WebTransport session: method CONNECT, scheme https,
// protocol webtransport and a path.
bool is_webtransport_connect(const PseudoHeaders& pseudo);

// A HEADERS frame whose only field is ":status".
Status<VarIntBoundsExceeded> encode_status_reply(std::string_view status, std::vector<std::uint8_t>& out);
// The answer to an accepted request: "200" and sec-webtransport-http3-draft: draft02.
Status<VarIntBoundsExceeded> encode_accept_response(std::vector<std::uint8_t>& out);

}  // namespace vorn::h3
