/*
 * Turns wire codes into the enums declared alongside them. stream_type_from maps a unidirectional
 * stream type code to StreamType, or to an UnknownStreamType error that carries the rejected code.
 * name gives the text name of each H3ErrorCode.
 */
#include "transport/h3_types.hpp"

#include <fmt/format.h>

namespace vorn::h3 {

// The code is printed in decimal, so 33 gives "invalid StreamType value 33".
std::string UnknownStreamType::message() const { return fmt::format("invalid StreamType value {}", value); }

// Only the five listed codes succeed. Any other value becomes an error that keeps the value, so
// the caller can report it.
Result<StreamType, UnknownStreamType> stream_type_from(std::uint64_t value) {
  switch (value) {
    case 0x00: return StreamType::Control;
    case 0x01: return StreamType::Push;
    case 0x02: return StreamType::QpackEncoder;
    case 0x03: return StreamType::QpackDecoder;
    case 0x54: return StreamType::WebTransport;
    default: return err(UnknownStreamType{value});
  }
}

std::string_view name(H3ErrorCode c) {
  switch (c) {
    case H3ErrorCode::NoError: return "H3_NO_ERROR";
    case H3ErrorCode::GeneralProtocolError: return "H3_GENERAL_PROTOCOL_ERROR";
    case H3ErrorCode::InternalError: return "H3_INTERNAL_ERROR";
    case H3ErrorCode::StreamCreationError: return "H3_STREAM_CREATION_ERROR";
    case H3ErrorCode::ClosedCriticalStream: return "H3_CLOSED_CRITICAL_STREAM";
    case H3ErrorCode::FrameUnexpected: return "H3_FRAME_UNEXPECTED";
    case H3ErrorCode::FrameError: return "H3_FRAME_ERROR";
    case H3ErrorCode::ExcessiveLoad: return "H3_EXCESSIVE_LOAD";
    case H3ErrorCode::SettingsError: return "H3_SETTINGS_ERROR";
    case H3ErrorCode::MissingSettings: return "H3_MISSING_SETTINGS";
    case H3ErrorCode::RequestRejected: return "H3_REQUEST_REJECTED";
    case H3ErrorCode::RequestIncomplete: return "H3_REQUEST_INCOMPLETE";
  }
  // Reached only for a value that matches no enumerator. For example,
  // static_cast<H3ErrorCode>(0x108) falls through every case and yields "H3_UNKNOWN".
  return "H3_UNKNOWN";
}

}  // namespace vorn::h3
