// The voice and socket datagram format: session prefix, kind byte, media or
// socket header, audio content. Sans-IO: writers take a ByteWriter, readers a
// msgpack::Reader over the bytes after the session prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/error.hpp"
#include "common/inline_vector.hpp"
#include "common/msgpack.hpp"
#include "common/result.hpp"
#include "wire/position.hpp"

namespace vorn {

// The one-byte session prefix the encoder writes before every datagram and the
// decoder expects: that of a session on its connection's first request stream,
// as every room session is. Session prefixes in general are read and written
// by the transport's WebTransport session.
inline constexpr std::uint8_t kSessionPrefix = 0x00;

struct SerializationError {
  enum class Kind { Io, ValueWrite };
  Kind kind = Kind::Io;
  IoError io;  // Kind::Io

  static SerializationError from_io(IoError e) { return {Kind::Io, std::move(e)}; }
  static SerializationError value_write() { return {Kind::ValueWrite, {}}; }

  std::string message() const;
  bool operator==(const SerializationError&) const = default;
};

struct DeserializationError {
  enum class Kind { Io, Invalid, NumValueRead, ValueRead, InvalidChannel };
  enum class Rule { TooManyChannels, Only3dPosition, TrailingBytes };

  Kind kind = Kind::Io;
  IoError io;                                                 // Kind::Io
  Rule rule = Rule::TooManyChannels;                          // Kind::Invalid
  msgpack::ReadError read{msgpack::ReadError::Kind::InvalidMarkerRead};  // NumValueRead, ValueRead

  static DeserializationError invalid(Rule r);
  static DeserializationError invalid_channel();
  // A failed numeric read.
  static DeserializationError num_value_read(msgpack::ReadError e);
  // A failed marker or value read; missing content bytes become an I/O error.
  static DeserializationError value_read(msgpack::ReadError e);

  std::string message() const;
  bool operator==(const DeserializationError&) const = default;
};

// One channel of a media header with its position.
struct ChannelPosition {
  Fixed x;
  Fixed y;
  Fixed z;
  Channel channel;

  static constexpr ChannelPosition from(const Position& p) { return {p.x, p.y, p.z, p.channel}; }
  constexpr Position position() const { return {x, y, z, channel}; }

  // An array of channel, x, y, z with trailing zeros dropped.
  Status<SerializationError> serialize(ByteWriter& w) const;
  static Result<ChannelPosition, DeserializationError> deserialize(msgpack::Reader& r);

  bool operator==(const ChannelPosition&) const = default;
};

struct MediaHeader {
  static constexpr std::size_t kMaxChannels = 12;
  using Channels = InlineVector<ChannelPosition, kMaxChannels>;

  std::uint32_t peer_id = 0;  // 0: not stamped yet
  Channels channels;

  ChannelMask channel_mask() const;

  Status<SerializationError> serialize(ByteWriter& w) const;
  static Result<MediaHeader, DeserializationError> deserialize(msgpack::Reader& r);

  bool operator==(const MediaHeader&) const = default;
};

// One (key, value) entry of the audio map.
struct AudioSection {
  enum class Key : std::uint8_t {
    SequenceNumber = 1,
    TimePoint = 2,
    EndOfSpurt = 3,
    Payload = 4,
    Reserved = 5,  // a 32-bit value readers skip; never produced by get_sections
  };
  Key key;
  std::uint32_t number = 0;               // SequenceNumber, TimePoint, Reserved
  bool flag = false;                      // EndOfSpurt
  std::span<const std::uint8_t> payload;  // Payload

  static AudioSection sequence_number(std::uint32_t v) { return {Key::SequenceNumber, v, false, {}}; }
  static AudioSection time_point(std::uint32_t v) { return {Key::TimePoint, v, false, {}}; }
  static AudioSection end_of_spurt(bool v) { return {Key::EndOfSpurt, 0, v, {}}; }
  static AudioSection payload_bytes(std::span<const std::uint8_t> p) { return {Key::Payload, 0, false, p}; }
  static AudioSection reserved(std::uint32_t v) { return {Key::Reserved, v, false, {}}; }

  Status<SerializationError> serialize(ByteWriter& w) const;
};

// One encoded audio frame. `payload` is a view: into the caller's packet when
// writing, into the input when read.
struct AudioContent {
  static constexpr std::size_t kMaxSections = 4;
  using Sections = InlineVector<AudioSection, kMaxSections>;

  std::uint32_t sequence_number = 0;
  std::uint32_t time_point = 0;
  std::uint32_t ssrc_id = 0;  // kept by the encoder, never written; 0 after reading
  bool is_end_of_spurt = false;
  std::span<const std::uint8_t> payload;

  // Keys 1 and 2, key 3 when at the end of a spurt, key 4.
  Sections get_sections() const;

  Status<SerializationError> serialize(ByteWriter& w) const;
  // A map of the given sections, in order.
  static Status<SerializationError> serialize_sections(ByteWriter& w, std::span<const AudioSection> sections);
  static Result<AudioContent, DeserializationError> deserialize(msgpack::Reader& r);
};

struct SocketHeader {
  static constexpr std::uint64_t kAddressLimit = std::uint64_t(1) << 53;

  std::uint64_t address = 0;  // below 2^53
  std::int32_t priority = 0;  // never negative
  std::int32_t label = 0;     // never negative

  // Fails with ValueWrite for an address of 2^53 or more or a negative priority or label.
  Status<SerializationError> serialize(ByteWriter& w) const;
  static Result<SocketHeader, DeserializationError> deserialize(msgpack::Reader& r);

  bool operator==(const SocketHeader&) const = default;
};

enum class DatagramKind : std::uint8_t { Media = 0, Audio = 1, Socket = 2 };

// The kind byte and the header after it.
struct DatagramHeader {
  struct Media {
    MediaHeader header;
    bool operator==(const Media&) const = default;
  };
  struct Audio {
    MediaHeader header;
    bool operator==(const Audio&) const = default;
  };
  struct Socket {
    SocketHeader header;
    bool operator==(const Socket&) const = default;
  };
  struct Unknown {
    std::uint8_t kind = 0;
    std::optional<MediaHeader> header;  // when one could be read after the kind byte
    bool operator==(const Unknown&) const = default;
  };

  std::variant<Media, Audio, Socket, Unknown> value;

  std::uint8_t kind_byte() const;
  // The media header of a media or audio datagram, or of an unknown one that carries one.
  const MediaHeader* media_header() const;
  MediaHeader* media_header();

  // Writes the kind byte and header; an unknown kind fails with an I/O error.
  Status<SerializationError> serialize(ByteWriter& w) const;
  static Result<DatagramHeader, DeserializationError> deserialize(msgpack::Reader& r);

  bool operator==(const DatagramHeader&) const = default;
};

class Datagram {
 public:
  struct Media {
    MediaHeader header;
  };
  struct Audio {
    MediaHeader header;
    AudioContent content;
  };
  struct Socket {
    SocketHeader header;
    std::span<const std::uint8_t> payload;  // everything after the header, unframed
  };
  // Kept only so that it can be ignored.
  struct Unknown {
    std::uint8_t kind = 0;
    std::optional<MediaHeader> header;
  };

  std::variant<Media, Audio, Socket, Unknown> value;

  DatagramHeader header() const;
  const MediaHeader* media_header() const;

  // Writes kind byte, header and content (no session prefix); an unknown
  // datagram fails with an I/O error.
  Status<SerializationError> serialize(ByteWriter& w) const;
  // Reads what follows `header`. Payload views borrow from the reader's input.
  static Result<Datagram, DeserializationError> deserialize(msgpack::Reader& r, const DatagramHeader& header);
  // Header and body of the bytes after the session prefix.
  static Result<Datagram, DeserializationError> parse(std::span<const std::uint8_t> body);
};

}  // namespace vorn
