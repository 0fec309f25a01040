// The HTTP/3 SETTINGS payload restricted to the settings this library knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "transport/buffer_chain.hpp"
#include "transport/h3_varint.hpp"

namespace vorn::h3 {

namespace setting_id {
inline constexpr std::uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kH3Datagram = 0x33;
inline constexpr std::uint64_t kH3DatagramDraft4 = 0xffd277;
inline constexpr std::uint64_t kEnableWebTransportDraft4 = 0x2b603742;
inline constexpr std::uint64_t kWebTransportMaxSessions = 0xc671706a;
}  // namespace setting_id

struct SettingsError {
  enum class Kind { Invalid, Repeated };
  Kind kind = Kind::Invalid;
  std::uint64_t id = 0;  // the repeated identifier

  static SettingsError invalid() { return {Kind::Invalid, 0}; }
  static SettingsError repeated(std::uint64_t id) { return {Kind::Repeated, id}; }
  std::string message() const;
  bool operator==(const SettingsError&) const = default;
};

// Each field belongs to one setting identifier; 0 means the setting is absent.
struct Settings {
  std::uint64_t qpack_max_table_capacity = 0;
  std::uint64_t max_field_section_size = 0;
  std::uint64_t qpack_blocked_streams = 0;
  std::uint64_t enable_connect_protocol = 0;
  std::uint64_t h3_datagram = 0;
  std::uint64_t h3_datagram_draft4 = 0;
  std::uint64_t enable_webtransport_draft4 = 0;
  std::uint64_t webtransport_max_sessions = 0;

  // Reads identifier/value pairs until `payload` is used up. Unknown
  // identifiers are skipped.
  static Result<Settings, SettingsError> decode(Cursor payload);
  // Appends the non-zero settings in field order; leaves `out` untouched on failure.
  Status<VarIntBoundsExceeded> encode(std::vector<std::uint8_t>& out) const;
  // Byte count of encode()'s output.
  std::size_t size() const;

  std::string debug_string() const;
  bool operator==(const Settings&) const = default;
};

// What this client announces on its control stream.
Settings client_settings();

// The start of the client's control stream: stream type 0 and its SETTINGS frame.
std::vector<std::uint8_t> client_control_stream_preamble();

}  // namespace vorn::h3
