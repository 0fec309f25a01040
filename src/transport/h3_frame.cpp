/*
 * Encodes and decodes HTTP/3 frames as a type varint, a length varint and a payload, and reads
 * them incrementally from a BufferChain. Frame::decode works on a copy of the caller's cursor and
 * commits it only once the whole frame is present. Otherwise it reports Incomplete with the byte
 * count needed. FrameReaderState::poll uses that count to wait for data, to enforce its size limit
 * and to consume exactly one frame per success. The encoders cut the output back to its starting
 * size when a varint is out of range, so a failed encode leaves no partial header.
 */
#include "transport/h3_frame.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/overloaded.hpp"

namespace vorn::h3 {

namespace {

constexpr std::string_view kLogTarget = "vorn::transport::h3";

// Writes the type and then the length. The first varint out of range returns early.
Status<VarIntBoundsExceeded> put_header(std::uint64_t type, std::uint64_t len, std::vector<std::uint8_t>& out) {
  VORN_TRY(encode_varint(type, out));
  VORN_TRY(encode_varint(len, out));
  return {};
}

Status<VarIntBoundsExceeded> put_with_payload(std::uint64_t type, const std::vector<std::uint8_t>& payload,
                                              std::vector<std::uint8_t>& out) {
  VORN_TRY(put_header(type, payload.size(), out));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

}  // namespace

std::string FrameError::message() const {
  switch (kind) {
    case Kind::Settings: return fmt::format("failed parsing settings({})", settings.message());
    case Kind::Headers: return fmt::format("failed parsing headers({})", headers.message());
    case Kind::Incomplete: return "not enough data in buffer";
    case Kind::UnknownFrame: return fmt::format("unknown frame of type {:#04x}", type);
    case Kind::TooLarge: return fmt::format("frame of {} bytes exceeds the limit of {} bytes", size, limit);
  }
  // Reached only for a kind value outside the listed enumerators.
  return "not enough data in buffer";
}

Result<Frame, FrameError> Frame::decode(Cursor& in) {
  const std::size_t available = in.remaining();
  Cursor c = in;
  const auto type = c.read_varint();
  const auto len = type ? c.read_varint() : std::nullopt;
  // When the header itself is cut short, one byte more than what is buffered is requested. For
  // example, 2 buffered bytes yield incomplete(3), so poll waits for more data.
  if (!type || !len) return err(FrameError::incomplete(available + 1));

  // The second integer is the session ID; no payload follows.
  if (*type == static_cast<std::uint64_t>(FrameType::WebTransportStream)) {
    in = c;
    return Frame(WebTransportStreamFrame{*len});
  }

  // Example: type 0x00 and length 5 take one byte each, so header is 2. With only 4 payload bytes
  // buffered, the error asks for 7 bytes.
  const std::size_t header = c.offset() - in.offset();
  if (c.remaining() < *len) return err(FrameError::incomplete(header + *len));
  const auto n = static_cast<std::size_t>(*len);
  // The payload cursor is limited to exactly n bytes, so the settings and header decoders cannot
  // read into the next frame. `in` is committed before parsing, so a frame with a malformed
  // payload is still consumed.
  Cursor payload = c.limited(n);
  c.advance(n);
  in = c;

  switch (*type) {
    case static_cast<std::uint64_t>(FrameType::Data):
      // read_vec cannot fail here, since at least n bytes were shown to remain.
      return Frame(DataFrame{*payload.read_vec(n)});
    case static_cast<std::uint64_t>(FrameType::Settings): {
      auto s = Settings::decode(payload);
      if (!s.ok()) return err(FrameError::of_settings(s.error()));
      return Frame(*s);
    }
    case static_cast<std::uint64_t>(FrameType::Headers): {
      auto h = decode_field_section(payload);
      if (!h.ok()) return err(FrameError::of_headers(h.error()));
      return Frame(HeadersFrame(std::move(h).value()));
    }
    default:
      // Reserved frame types are kept along with their payload. Any other unknown type is an
      // error, but its bytes have already been consumed.
      if (is_reserved_frame_type(*type)) return Frame(ReservedFrame{*type, *payload.read_vec(n)});
      return err(FrameError::unknown_frame(*type));
  }
}

Status<VarIntBoundsExceeded> Frame::encode(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  auto r = std::visit(
      Overloaded{
          [&](const DataFrame& f) { return put_with_payload(0x00, f.payload, out); },
          [&](const Settings& s) -> Status<VarIntBoundsExceeded> {
            // The length comes from s.size(), and the body is written straight into `out` with no
            // intermediate buffer.
            VORN_TRY(put_header(0x04, s.size(), out));
            return s.encode(out);
          },
          [&](const HeadersFrame& f) {
            std::vector<std::uint8_t> section;
            encode_field_section(*f.section, section);
            return put_with_payload(0x01, section, out);
          },
          [&](const ReservedFrame& f) { return put_with_payload(f.type, f.payload, out); },
          [&](const WebTransportStreamFrame& f) { return put_header(0x41, f.session_id, out); },
      },
      v_);
  // On failure, `out` is truncated to where this frame began.
  if (!r.ok()) out.resize(start);
  return r;
}

std::string Frame::debug_string() const {
  return std::visit(
      Overloaded{
          [](const DataFrame& f) { return fmt::format("Data {{ len: {} }}", f.payload.size()); },
          [](const Settings& s) { return s.debug_string(); },
          [](const HeadersFrame& f) {
            std::string fields;
            auto add = [&](std::string_view n, std::string_view v) {
              // Entries are separated by ", ", and values are printed in fmt's escaped, quoted
              // debug form.
              fields += fmt::format("{}{}: {:?}", fields.empty() ? "" : ", ", n, v);
            };
            for (const auto& [n, v] : f.section->pseudo.entries()) add(n, v);
            for (const auto& [n, v] : f.section->headers.entries()) add(n, v);
            return fmt::format("Headers {{ {} }}", fields);
          },
          [](const ReservedFrame& f) {
            return fmt::format("Reserved {{ frame_type: {:#x}, len: {} }}", f.type, f.payload.size());
          },
          [](const WebTransportStreamFrame& f) {
            return fmt::format("WebTransportStream {{ session_id: {} }}", f.session_id);
          },
      },
      v_);
}

Status<VarIntBoundsExceeded> encode_headers_frame(const HeaderSection& section, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> payload;
  encode_field_section(section, payload);
  const std::size_t start = out.size();
  auto r = put_with_payload(0x01, payload, out);
  if (!r.ok()) out.resize(start);
  return r;
}

Status<VarIntBoundsExceeded> encode_webtransport_bidi_header(std::uint64_t session_id,
                                                             std::vector<std::uint8_t>& out) {
  // The bidirectional header is the WebTransportStream frame: type 0x41 followed by the session
  // ID, with no payload.
  return Frame(WebTransportStreamFrame{session_id}).encode(out);
}

Status<VarIntBoundsExceeded> encode_webtransport_uni_header(std::uint64_t session_id,
                                                            std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  // A unidirectional stream opens with the WebTransport stream type followed by the session ID.
  auto r = put_header(static_cast<std::uint64_t>(StreamType::WebTransport), session_id, out);
  if (!r.ok()) out.resize(start);
  return r;
}

ReadOutcome FrameReaderState::poll() {
  // needed_ starts at kMinHeader and is raised to the full frame size after an Incomplete. This
  // means poll does not decode again until that many bytes are buffered.
  if (chain_.size() < needed_) return NeedMore{needed_ - chain_.size()};
  Cursor c = chain_.cursor();
  auto r = Frame::decode(c);
  if (!r.ok() && r.error().kind == FrameError::Kind::Incomplete) {
    const std::uint64_t n = r.error().size;
    // The limit is checked against the size the frame claims, so an oversized frame fails before
    // its payload is buffered.
    if (n > max_frame_size_) return FrameError::too_large(n, max_frame_size_);
    needed_ = static_cast<std::size_t>(n);
    return NeedMore{needed_ - chain_.size()};
  }
  // Any complete decode drops the bytes it read, including decodes that end in an error such as an
  // unknown frame type, and resets the wait to a bare header.
  chain_.consume(c.offset());
  needed_ = kMinHeader;
  if (!r.ok()) return std::move(r).error();
  return std::move(r).value();
}

ReadOutcome FrameReaderState::finish() {
  if (!chain_.empty()) {
    // At end of stream, one more frame is tried. Each call returns one outcome, so further
    // complete frames come out on later calls.
    ReadOutcome o = poll();
    if (!std::holds_alternative<NeedMore>(o)) return o;
  }
  // Only an empty chain ends cleanly. Leftover bytes that form no full frame are reported as
  // Incomplete with the size still needed.
  if (chain_.empty()) return EndOfStream{};
  VORN_DEBUG(kLogTarget, "unexpected end of stream, while reading h3 frame");
  return FrameError::incomplete(needed_);
}

}  // namespace vorn::h3
