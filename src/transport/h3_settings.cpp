/*
 * A single table of member pointers maps each known SETTINGS identifier to its field. decode,
 * encode and size all walk that table, so they agree on the identifiers and their order. The
 * client preamble writes size() as the frame length ahead of encode()'s pairs, so those two must
 * agree byte for byte.
 */
#include "transport/h3_settings.hpp"

#include <array>
#include <fmt/format.h>
#include <utility>

namespace vorn::h3 {

namespace {

using Field = std::uint64_t Settings::*;

// The array order fixes encode()'s byte order. Identifiers must stay distinct, or decode would set
// two fields from one pair.
constexpr std::array<std::pair<std::uint64_t, Field>, 8> kFields{{
    {setting_id::kQpackMaxTableCapacity, &Settings::qpack_max_table_capacity},
    {setting_id::kMaxFieldSectionSize, &Settings::max_field_section_size},
    {setting_id::kQpackBlockedStreams, &Settings::qpack_blocked_streams},
    {setting_id::kEnableConnectProtocol, &Settings::enable_connect_protocol},
    {setting_id::kH3Datagram, &Settings::h3_datagram},
    {setting_id::kH3DatagramDraft4, &Settings::h3_datagram_draft4},
    {setting_id::kEnableWebTransportDraft4, &Settings::enable_webtransport_draft4},
    {setting_id::kWebTransportMaxSessions, &Settings::webtransport_max_sessions},
}};

}  // namespace

std::string SettingsError::message() const {
  // {:#x} adds a 0x prefix, so a repeated identifier 8 reads "0x8 was repeated".
  if (kind == Kind::Repeated) return fmt::format("{:#x} was repeated", id);
  return "invalid format";
}

Result<Settings, SettingsError> Settings::decode(Cursor payload) {
  Settings s;
  // Only known identifiers are checked for repeats. A truncated identifier or value gives Invalid,
  // and an empty payload gives all-zero Settings.
  std::array<bool, kFields.size()> seen{};
  while (payload.remaining() > 0) {
    auto id = payload.read_varint();
    if (!id) return err(SettingsError::invalid());
    auto value = payload.read_varint();
    if (!value) return err(SettingsError::invalid());
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].first != *id) continue;
      if (seen[i]) return err(SettingsError::repeated(*id));
      seen[i] = true;
      s.*kFields[i].second = *value;
    }
  }
  return s;
}

Status<VarIntBoundsExceeded> Settings::encode(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  for (const auto& [id, field] : kFields) {
    // Zero means absent, so a setting decoded with value 0 is not written back.
    if (this->*field == 0) continue;
    if (!encode_varint(id, out).ok() || !encode_varint(this->*field, out).ok()) {
      out.resize(start);
      return err(VarIntBoundsExceeded{});
    }
  }
  return {};
}

std::size_t Settings::size() const {
  std::size_t n = 0;
  for (const auto& [id, field] : kFields) {
    if (this->*field != 0) n += varint_size(id) + varint_size(this->*field);
  }
  return n;
}

std::string Settings::debug_string() const {
  return fmt::format(
      "Settings {{ qpack_max_table_capacity: {}, max_field_section_size: {}, qpack_blocked_streams: {}, "
      "enable_connect_protocol: {}, h3_datagram: {}, h3_datagram_draft4: {}, enable_webtransport_draft4: {}, "
      "webtransport_max_sessions: {} }}",
      qpack_max_table_capacity, max_field_section_size, qpack_blocked_streams, enable_connect_protocol, h3_datagram,
      h3_datagram_draft4, enable_webtransport_draft4, webtransport_max_sessions);
}

Settings client_settings() {
  Settings s;
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.h3_datagram_draft4 = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = 1;
  return s;
}

std::vector<std::uint8_t> client_control_stream_preamble() {
  const Settings s = client_settings();
  // 0x00 is the control stream type and 0x04 the SETTINGS frame type; the payload length and then
  // the pairs follow.
  std::vector<std::uint8_t> out{0x00, 0x04};
  (void)encode_varint(s.size(), out);
  (void)s.encode(out);
  return out;
}

}  // namespace vorn::h3
