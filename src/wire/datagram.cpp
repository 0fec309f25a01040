/*
 * Encodes and decodes the datagram body that follows the session prefix, as MessagePack. The body
 * is a kind byte written as a positive fixint, then a media header (peer ID and up to kMaxChannels
 * channel positions) or a socket header, then for audio a map of keyed sections and for socket the
 * raw remaining bytes. Reading takes two steps on one reader: DatagramHeader::deserialize reads
 * the kind and header, then Datagram::deserialize reads what follows, and parse chains the two.
 * Local adapters wrap msgpack read errors and ByteWriter I/O errors into DeserializationError and
 * SerializationError. Payloads that are read are views that borrow from the input bytes.
 */
#include "wire/datagram.hpp"

#include <limits>
#include <utility>

namespace vorn {

namespace {

using Rule = DeserializationError::Rule;

constexpr const char* kUnknownKindText = "unsupported operation: cannot write a datagram of unknown kind";
// A position entry holds at most the channel plus three coordinates.
constexpr std::size_t kMaxEntryElements = 4;

// Adapters from the layer below.
Err<SerializationError> io_fail(IoError e) { return err(SerializationError::from_io(std::move(e))); }

template <class T>
Result<T, DeserializationError> num(Result<T, msgpack::ReadError>&& r) {
  if (!r.ok()) return err(DeserializationError::num_value_read(r.error()));
  return std::move(r).value();
}

template <class T>
Result<T, DeserializationError> val(Result<T, msgpack::ReadError>&& r) {
  if (!r.ok()) return err(DeserializationError::value_read(r.error()));
  return std::move(r).value();
}

Status<SerializationError> io(Status<IoError>&& s) {
  if (!s.ok()) return io_fail(std::move(s).error());
  return {};
}

Status<SerializationError> put_kind(ByteWriter& w, DatagramKind kind) {
  // The kind's underlying value goes out as one fixint byte, so the DatagramKind numbers are part
  // of the wire format.
  return io(msgpack::write_pfix(w, std::uint8_t(kind)));
}

Status<DeserializationError> expect_end(const msgpack::Reader& r) {
  // Only media and audio bodies call this; a socket body takes whatever follows its header as
  // payload.
  if (!r.empty()) return err(DeserializationError::invalid(Rule::TrailingBytes));
  return {};
}

}  // namespace

std::string SerializationError::message() const {
  switch (kind) {
    case Kind::Io: return io.message();
    case Kind::ValueWrite: return "error while writing multi-byte MessagePack value";
  }
  // Reached only for a kind value outside the enum.
  return "serialization error";
}

DeserializationError DeserializationError::invalid(Rule r) {
  DeserializationError e;
  e.kind = Kind::Invalid;
  e.rule = r;
  return e;
}

DeserializationError DeserializationError::invalid_channel() {
  DeserializationError e;
  e.kind = Kind::InvalidChannel;
  return e;
}

DeserializationError DeserializationError::num_value_read(msgpack::ReadError r) {
  DeserializationError e;
  e.kind = Kind::NumValueRead;
  e.read = r;
  return e;
}

DeserializationError DeserializationError::value_read(msgpack::ReadError r) {
  DeserializationError e;
  // A body cut off inside a value is therefore reported as an I/O error carrying the reader's
  // message, not as ValueRead.
  if (r.kind == msgpack::ReadError::Kind::UnexpectedEof) {
    e.kind = Kind::Io;
    e.io = IoError{r.message()};
  } else {
    e.kind = Kind::ValueRead;
    e.read = r;
  }
  return e;
}

std::string DeserializationError::message() const {
  switch (kind) {
    case Kind::Io: return io.message();
    case Kind::Invalid:
      switch (rule) {
        case Rule::TooManyChannels: return "too many channels";
        case Rule::Only3dPosition: return "only 3d position supported";
        case Rule::TrailingBytes: return "trailing bytes";
      }
      return "invalid datagram";
    case Kind::NumValueRead:
    case Kind::ValueRead: return read.message();
    case Kind::InvalidChannel: return InvalidChannelError{}.message();
  }
  return "deserialization error";
}

// ---- ChannelPosition ------------------------------------------------------

Status<SerializationError> ChannelPosition::serialize(ByteWriter& w) const {
  // Trailing zero elements are dropped but inner ones are kept: channel 3, x 5, y 0, z 0 writes
  // [3, 5]; a nonzero z writes all four elements; channel 0 with all coordinates 0 writes an empty
  // array.
  std::uint32_t n = z.bits != 0 ? 4 : y.bits != 0 ? 3 : x.bits != 0 ? 2 : channel.value() != 0 ? 1 : 0;
  VORN_TRY(io(msgpack::write_array_len(w, n)));
  // The element order is channel, x, y, z; deserialize reads them back in the same order.
  const std::int64_t elements[4] = {channel.value(), x.bits, y.bits, z.bits};
  for (std::uint32_t i = 0; i < n; ++i) VORN_TRY(io(msgpack::write_sint(w, elements[i])));
  return {};
}

Result<ChannelPosition, DeserializationError> ChannelPosition::deserialize(msgpack::Reader& r) {
  std::uint32_t n = VORN_TRY(val(r.read_array_len()));
  // The count is checked before any element is read; elements past the count keep their
  // default-constructed values.
  if (n > kMaxEntryElements) return err(DeserializationError::invalid(Rule::Only3dPosition));
  ChannelPosition p;
  if (n >= 1) {
    // The channel is read as an 8-bit unsigned value, and a value that Channel::make refuses gives
    // InvalidChannel rather than a read error.
    std::uint8_t c = VORN_TRY(num(r.read_int<std::uint8_t>()));
    auto channel = Channel::make(c);
    if (!channel.ok()) return err(DeserializationError::invalid_channel());
    p.channel = *channel;
  }
  Fixed* coords[3] = {&p.x, &p.y, &p.z};
  // Element i (counting from 1) is coordinate i-1, so an array of 2 sets only x.
  for (std::uint32_t i = 1; i < n; ++i) coords[i - 1]->bits = VORN_TRY(num(r.read_int<std::int32_t>()));
  return p;
}

// ---- MediaHeader ----------------------------------------------------------

ChannelMask MediaHeader::channel_mask() const {
  ChannelMask mask;
  // One insert for each listed channel, in header order.
  for (const auto& c : channels) mask.insert(c.channel);
  return mask;
}

Status<SerializationError> MediaHeader::serialize(ByteWriter& w) const {
  VORN_TRY(io(msgpack::write_uint(w, peer_id)));
  VORN_TRY(io(msgpack::write_array_len(w, std::uint32_t(channels.size()))));
  for (const auto& c : channels) VORN_TRY(c.serialize(w));
  return {};
}

Result<MediaHeader, DeserializationError> MediaHeader::deserialize(msgpack::Reader& r) {
  MediaHeader h;
  // The peer ID is written with write_uint but read back as a 32-bit value, so it must fit 32 bits
  // to round-trip.
  h.peer_id = VORN_TRY(num(r.read_int<std::uint32_t>()));
  std::uint32_t n = VORN_TRY(val(r.read_array_len()));
  // A length above kMaxChannels is refused before any entry is read, so the InlineVector cannot
  // overflow.
  if (n > kMaxChannels) return err(DeserializationError::invalid(Rule::TooManyChannels));
  // Reading stops at the first entry that fails, and that entry's error is returned.
  for (std::uint32_t i = 0; i < n; ++i) h.channels.push_back(VORN_TRY(ChannelPosition::deserialize(r)));
  return h;
}

// ---- AudioContent ---------------------------------------------------------

Status<SerializationError> AudioSection::serialize(ByteWriter& w) const {
  VORN_TRY(io(msgpack::write_pfix(w, std::uint8_t(key))));
  // The value's type depends on the key: a 32-bit number for sequence, time point and Reserved, a
  // bool for end of spurt, bin for the payload.
  switch (key) {
    case Key::SequenceNumber:
    case Key::TimePoint:
    case Key::Reserved: return io(msgpack::write_u32(w, number));
    case Key::EndOfSpurt: return io(msgpack::write_bool(w, flag));
    case Key::Payload: return io(msgpack::write_bin(w, payload));
  }
  // Reached only for a key outside the enum.
  return {};
}

AudioContent::Sections AudioContent::get_sections() const {
  Sections s;
  // The order is fixed: sequence number, time point, end of spurt only when set, then payload, so
  // an ordinary frame has three entries and the last one of a spurt has four.
  s.push_back(AudioSection::sequence_number(sequence_number));
  s.push_back(AudioSection::time_point(time_point));
  if (is_end_of_spurt) s.push_back(AudioSection::end_of_spurt(true));
  s.push_back(AudioSection::payload_bytes(payload));
  return s;
}

Status<SerializationError> AudioContent::serialize_sections(ByteWriter& w, std::span<const AudioSection> sections) {
  // Sections from get_sections number at most four, so only other callers of serialize_sections
  // can reach this limit.
  if (sections.size() > std::numeric_limits<std::uint32_t>::max()) return err(SerializationError::value_write());
  VORN_TRY(io(msgpack::write_map_len(w, std::uint32_t(sections.size()))));
  for (const auto& s : sections) VORN_TRY(s.serialize(w));
  return {};
}

Status<SerializationError> AudioContent::serialize(ByteWriter& w) const {
  auto sections = get_sections();
  return serialize_sections(w, sections.span());
}

Result<AudioContent, DeserializationError> AudioContent::deserialize(msgpack::Reader& r) {
  AudioContent a;
  std::uint32_t n = VORN_TRY(val(r.read_map_len()));
  // Keys may come in any order. A repeated key overwrites the earlier value, a missing key leaves
  // its default, and ssrc_id is never read.
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t key = VORN_TRY(val(r.read_pfix()));
    switch (key) {
      case std::uint8_t(AudioSection::Key::SequenceNumber):
        a.sequence_number = VORN_TRY(num(r.read_int<std::uint32_t>()));
        break;
      case std::uint8_t(AudioSection::Key::TimePoint):
        a.time_point = VORN_TRY(num(r.read_int<std::uint32_t>()));
        break;
      case std::uint8_t(AudioSection::Key::EndOfSpurt):
        a.is_end_of_spurt = VORN_TRY(val(r.read_bool()));
        break;
      case std::uint8_t(AudioSection::Key::Payload):
        a.payload = VORN_TRY(val(r.read_bin()));
        break;
      default:
        // Unknown keys, Reserved (5) included, are skipped whole, so readers accept sections they
        // do not use.
        VORN_TRY(val(r.skip()));
        break;
    }
  }
  return a;
}

// ---- SocketHeader ---------------------------------------------------------

Status<SerializationError> SocketHeader::serialize(ByteWriter& w) const {
  // Checked before anything is written, so a failure leaves w untouched: for example an address of
  // exactly 2^53 gives ValueWrite.
  if (address >= kAddressLimit || priority < 0 || label < 0) return err(SerializationError::value_write());
  VORN_TRY(io(msgpack::write_uint(w, address)));
  VORN_TRY(io(msgpack::write_uint(w, std::uint64_t(priority))));
  return io(msgpack::write_uint(w, std::uint64_t(label)));
}

Result<SocketHeader, DeserializationError> SocketHeader::deserialize(msgpack::Reader& r) {
  SocketHeader h;
  h.address = VORN_TRY(num(r.read_int<std::uint64_t>()));
  // An address of 2^53 or more is reported as an OutOfRange numeric read, matching the limit that
  // serialize enforces.
  if (h.address >= kAddressLimit)
    return err(DeserializationError::num_value_read({msgpack::ReadError::Kind::OutOfRange}));
  h.priority = VORN_TRY(num(r.read_int<std::int32_t>()));
  h.label = VORN_TRY(num(r.read_int<std::int32_t>()));
  return h;
}

// ---- DatagramHeader -------------------------------------------------------

std::uint8_t DatagramHeader::kind_byte() const {
  // The index follows the variant's alternative order Media, Audio, Socket, Unknown; reordering
  // the alternatives changes the byte each one reports.
  switch (value.index()) {
    case 0: return std::uint8_t(DatagramKind::Media);
    case 1: return std::uint8_t(DatagramKind::Audio);
    case 2: return std::uint8_t(DatagramKind::Socket);
    default: return std::get<Unknown>(value).kind;
  }
}

const MediaHeader* DatagramHeader::media_header() const {
  // Reuses the non-const overload, which only looks up and returns an address and writes nothing.
  return const_cast<DatagramHeader*>(this)->media_header();
}

MediaHeader* DatagramHeader::media_header() {
  if (auto* m = std::get_if<Media>(&value)) return &m->header;
  if (auto* a = std::get_if<Audio>(&value)) return &a->header;
  // An unknown kind has a header only when one could be read after its kind byte.
  if (auto* u = std::get_if<Unknown>(&value)) return u->header ? &*u->header : nullptr;
  return nullptr;
}

Status<SerializationError> DatagramHeader::serialize(ByteWriter& w) const {
  if (auto* m = std::get_if<Media>(&value)) {
    VORN_TRY(put_kind(w, DatagramKind::Media));
    return m->header.serialize(w);
  }
  if (auto* a = std::get_if<Audio>(&value)) {
    VORN_TRY(put_kind(w, DatagramKind::Audio));
    return a->header.serialize(w);
  }
  if (auto* s = std::get_if<Socket>(&value)) {
    VORN_TRY(put_kind(w, DatagramKind::Socket));
    return s->header.serialize(w);
  }
  // An Unknown header writes nothing and fails, so unknown datagrams can be read but not re-sent.
  return io_fail(IoError{kUnknownKindText});
}

Result<DatagramHeader, DeserializationError> DatagramHeader::deserialize(msgpack::Reader& r) {
  std::uint8_t kind = VORN_TRY(val(r.read_pfix()));
  switch (kind) {
    case std::uint8_t(DatagramKind::Media): return DatagramHeader{Media{VORN_TRY(MediaHeader::deserialize(r))}};
    case std::uint8_t(DatagramKind::Audio): return DatagramHeader{Audio{VORN_TRY(MediaHeader::deserialize(r))}};
    case std::uint8_t(DatagramKind::Socket): return DatagramHeader{Socket{VORN_TRY(SocketHeader::deserialize(r))}};
    default: {
      // For any other kind a media header is tried, and a failure is dropped rather than returned:
      // the header is then nullopt and the datagram still parses.
      auto media = MediaHeader::deserialize(r);
      Unknown u{kind, std::nullopt};
      if (media.ok()) u.header = std::move(media).value();
      return DatagramHeader{std::move(u)};
    }
  }
}

// ---- Datagram -------------------------------------------------------------

DatagramHeader Datagram::header() const {
  // Each branch copies the stored header; an Unknown keeps its kind byte and its optional media
  // header.
  if (auto* m = std::get_if<Media>(&value)) return {DatagramHeader::Media{m->header}};
  if (auto* a = std::get_if<Audio>(&value)) return {DatagramHeader::Audio{a->header}};
  if (auto* s = std::get_if<Socket>(&value)) return {DatagramHeader::Socket{s->header}};
  const auto& u = std::get<Unknown>(value);
  return {DatagramHeader::Unknown{u.kind, u.header}};
}

const MediaHeader* Datagram::media_header() const {
  if (auto* m = std::get_if<Media>(&value)) return &m->header;
  if (auto* a = std::get_if<Audio>(&value)) return &a->header;
  if (auto* u = std::get_if<Unknown>(&value)) return u->header ? &*u->header : nullptr;
  return nullptr;
}

Status<SerializationError> Datagram::serialize(ByteWriter& w) const {
  if (auto* m = std::get_if<Media>(&value)) {
    VORN_TRY(put_kind(w, DatagramKind::Media));
    // A media datagram has no content after its header.
    return m->header.serialize(w);
  }
  if (auto* a = std::get_if<Audio>(&value)) {
    VORN_TRY(put_kind(w, DatagramKind::Audio));
    VORN_TRY(a->header.serialize(w));
    return a->content.serialize(w);
  }
  if (auto* s = std::get_if<Socket>(&value)) {
    VORN_TRY(put_kind(w, DatagramKind::Socket));
    VORN_TRY(s->header.serialize(w));
    // The socket payload is written raw with no length, so it must be the last thing in the
    // datagram.
    return io(w.write(s->payload));
  }
  return io_fail(IoError{kUnknownKindText});
}

Result<Datagram, DeserializationError> Datagram::deserialize(msgpack::Reader& r, const DatagramHeader& header) {
  if (auto* m = std::get_if<DatagramHeader::Media>(&header.value)) {
    // A media body must end at its header; any byte left over gives TrailingBytes.
    VORN_TRY(expect_end(r));
    return Datagram{Media{m->header}};
  }
  if (auto* a = std::get_if<DatagramHeader::Audio>(&header.value)) {
    AudioContent content = VORN_TRY(AudioContent::deserialize(r));
    VORN_TRY(expect_end(r));
    return Datagram{Audio{a->header, content}};
  }
  if (auto* s = std::get_if<DatagramHeader::Socket>(&header.value)) {
    // Everything left becomes the payload, a view into the reader's input that lives only as long
    // as those bytes.
    return Datagram{Socket{s->header, r.take_rest()}};
  }
  const auto& u = std::get<DatagramHeader::Unknown>(header.value);
  // The rest of an unknown body is consumed and dropped, so it never counts as trailing bytes.
  r.take_rest();
  return Datagram{Unknown{u.kind, u.header}};
}

Result<Datagram, DeserializationError> Datagram::parse(std::span<const std::uint8_t> body) {
  // body must start after the session prefix; this function neither reads nor checks the prefix.
  msgpack::Reader r(body);
  DatagramHeader header = VORN_TRY(DatagramHeader::deserialize(r));
  return deserialize(r, header);
}

}  // namespace vorn
