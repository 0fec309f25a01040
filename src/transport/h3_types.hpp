// HTTP/3 frame types, unidirectional stream types and error codes (RFC 9114).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::h3 {

enum class FrameType : std::uint64_t {
  Data = 0x00,
  Headers = 0x01,
  Settings = 0x04,
  WebTransportStream = 0x41,
};

enum class StreamType : std::uint64_t {
  Control = 0x00,
  Push = 0x01,
  QpackEncoder = 0x02,
  QpackDecoder = 0x03,
  WebTransport = 0x54,
};

// A stream type code outside StreamType.
struct UnknownStreamType {
  std::uint64_t value = 0;
  std::string message() const;
  bool operator==(const UnknownStreamType&) const = default;
};

Result<StreamType, UnknownStreamType> stream_type_from(std::uint64_t value);

enum class H3ErrorCode : std::uint64_t {
  NoError = 0x100,
  GeneralProtocolError = 0x101,
  InternalError = 0x102,
  StreamCreationError = 0x103,
  ClosedCriticalStream = 0x104,
  FrameUnexpected = 0x105,
  FrameError = 0x106,
  ExcessiveLoad = 0x107,
  SettingsError = 0x109,
  MissingSettings = 0x10a,
  RequestRejected = 0x10b,
  RequestIncomplete = 0x10d,
};

constexpr std::uint64_t code(H3ErrorCode c) { return static_cast<std::uint64_t>(c); }

// The RFC 9114 name, e.g. "H3_NO_ERROR".
std::string_view name(H3ErrorCode c);

}  // namespace vorn::h3
