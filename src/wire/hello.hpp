// The first message of every WebTransport unidirectional stream of a peer
// socket: UniHello, whose one variant Socket carries a HelloSocket.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_writer.hpp"
#include "common/error.hpp"
#include "common/msgpack_stream.hpp"
#include "common/result.hpp"

namespace vorn {

struct HelloSocket {
  std::uint64_t address = 0;  // the socket address, bits 0 to 52
  std::int32_t priority = 0;
  std::int32_t label = 0;

  bool operator==(const HelloSocket&) const = default;
};

struct UniHello {
  HelloSocket socket;  // variant Socket

  // {"Socket": {"address": .., "priority": .., "label": ..}}
  Status<IoError> encode(ByteWriter& w) const;

  // Reads one complete object. Besides the written form it accepts records as
  // arrays of their fields, fields and variants named by index, and skips map
  // keys that name no field. Errors are DecodeError::Invalid with the reason.
  static Result<UniHello, msgpack::DecodeError> decode(std::span<const std::uint8_t> message);

  bool operator==(const UniHello&) const = default;
};

}  // namespace vorn
