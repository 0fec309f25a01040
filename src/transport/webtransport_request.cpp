/*
 * Builds and checks the WebTransport extended CONNECT exchange as HTTP/3 HEADERS frames. The
 * client side builds the CONNECT section and encodes it with encode_headers_frame, then
 * check_response accepts only a first HEADERS frame whose status is "200". The serving side
 * recognises such a request with is_webtransport_connect and answers with a bare status or the
 * accept response. RequestError::message turns a failure into text and quotes a rejected status
 * with debug_quoted.
 */
#include "transport/webtransport_request.hpp"

#include <fmt/format.h>

namespace vorn::h3 {

namespace {

// Quoted, with quotes, backslashes and non-printable bytes escaped.
std::string debug_quoted(std::string_view s) {
  // Example: the bytes ok, a double quote and a newline become "ok\"\xa", with the hex digits
  // lower case and not padded.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      // Covers control bytes other than tab, DEL and every byte of 0x80 or above, one byte at a
      // time.
      out += fmt::format("\\x{:x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

HeaderSection connect_request(std::string path) {
  HeaderSection s;
  s.pseudo.method = "CONNECT";
  s.pseudo.scheme = "https";
  s.pseudo.authority = ".";
  s.pseudo.path = std::move(path);
  s.pseudo.protocol = "webtransport";
  s.headers.append("origin", std::string(kOrigin));
  return s;
}

Status<VarIntBoundsExceeded> encode_connect_request(std::string path, std::vector<std::uint8_t>& out) {
  return encode_headers_frame(connect_request(std::move(path)), out);
}

std::string RequestError::message() const {
  switch (kind) {
    // Only a Rejected status is quoted; for example rejected("404") gives "404" with its quotes,
    // while connection and send texts pass through unchanged.
    case Kind::Rejected: return debug_quoted(text);
    case Kind::Connection:
    case Kind::Send: return text;
    case Kind::Frame: return frame.message();
    case Kind::VarIntBoundsExceeded: return VarIntBoundsExceeded{}.message();
  }
  // Reached only for a kind value outside the enum.
  return text;
}

Status<RequestError> check_response(const Frame& first) {
  const auto* headers = first.get_if<HeadersFrame>();
  // Any first frame other than HEADERS, and a HEADERS frame without :status, both become
  // Rejected("444").
  if (!headers) return err(RequestError::rejected("444"));
  const std::string status = headers->section->pseudo.status.value_or("444");
  if (status == "200") return {};
  return err(RequestError::rejected(status));
}

Status<RequestError> check_response(const ReadOutcome& first) {
  if (const auto* f = std::get_if<Frame>(&first)) return check_response(*f);
  if (const auto* e = std::get_if<FrameError>(&first)) return err(RequestError::of_frame(*e));
  if (const auto* m = std::get_if<NeedMore>(&first)) return err(RequestError::of_frame(FrameError::incomplete(m->bytes)));
  // Whatever ReadOutcome holds besides Frame, FrameError and NeedMore lands here and is reported
  // as Incomplete with a fixed count of 2.
  return err(RequestError::of_frame(FrameError::incomplete(2)));
}

bool is_webtransport_connect(const PseudoHeaders& pseudo) {
  return pseudo.method == "CONNECT" && pseudo.scheme == "https" && pseudo.protocol == "webtransport" &&
         pseudo.path.has_value();
}

Status<VarIntBoundsExceeded> encode_status_reply(std::string_view status, std::vector<std::uint8_t>& out) {
  HeaderSection s;
  s.pseudo.status = std::string(status);
  return encode_headers_frame(s, out);
}

Status<VarIntBoundsExceeded> encode_accept_response(std::vector<std::uint8_t>& out) {
  HeaderSection s;
  s.pseudo.status = "200";
  s.headers.append("sec-webtransport-http3-draft", "draft02");
  return encode_headers_frame(s, out);
}

}  // namespace vorn::h3
