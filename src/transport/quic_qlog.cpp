/*
 * Scans qlog JSON records as plain text instead of parsing them. The record's event name decides
 * whether it counts a lost packet or is searched for STOP_SENDING frames. Each frame's stream id
 * and error code are pulled out by substring search and from_chars.
 */
#include "transport/quic_qlog.hpp"

#include <charconv>

namespace vorn::quic {

namespace {

// Parses the unsigned number that follows `key` in `s`.
std::optional<std::uint64_t> number_after(std::string_view s, std::string_view key) {
  auto pos = s.find(key);
  if (pos == std::string_view::npos) return std::nullopt;
  const char* first = s.data() + pos + key.size();
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  // A key followed by a non-digit, or a number too large for 64 bits, yields nothing.
  if (ec != std::errc() || ptr == first) return std::nullopt;
  return v;
}

}  // namespace

QlogObserver::Event QlogObserver::event_of(std::string_view record) {
  constexpr std::string_view kName = ",\"name\":\"";
  auto pos = record.find(kName);
  if (pos == std::string_view::npos) return Event::Other;
  // At most 32 characters of the name are compared; substr clamps at the record's end.
  std::string_view name = record.substr(pos + kName.size(), 32);
  if (name.starts_with("recovery:packet_lost")) return Event::PacketLost;
  if (name.starts_with("transport:packet_received")) return Event::PacketReceived;
  return Event::Other;
}

std::optional<QlogObserver::StopSending> QlogObserver::next_stop_sending(std::string_view& rest) {
  constexpr std::string_view kStop = "{\"frame_type\":\"stop_sending\"";
  auto pos = rest.find(kStop);
  if (pos == std::string_view::npos) {
    rest = {};
    return std::nullopt;
  }
  auto end = rest.find('}', pos);
  // The frame is cut at its first closing brace, or runs to the end when there is none, so both
  // keys are looked up only inside this frame.
  std::string_view frame = rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  // rest moves past the frame marker even when a field is missing below, so feed's loop always
  // advances.
  rest = rest.substr(pos + kStop.size());
  auto id = number_after(frame, "\"stream_id\":");
  auto code = number_after(frame, "\"error_code\":");
  if (!id || !code) return std::nullopt;
  return StopSending{*id, *code};
}

}  // namespace vorn::quic
