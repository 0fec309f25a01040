// Writes two voice datagrams, shows their bytes part by part, and reads them back.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/msgpack.hpp"
#include "common/random.hpp"
#include "wire/datagram.hpp"

using namespace vorn;

namespace {

// Two lower-case hex digits per byte, separated by spaces; an empty span gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format("{:02x}", bytes[i]);
  }
  return s;
}

// Appends one part to `out` and prints its bytes with a note.
void part(std::vector<std::uint8_t>& out, const std::string& note,
          const std::function<bool(ByteWriter&)>& write) {
  // Remembers where this part begins so that only the bytes it appends get printed.
  std::size_t start = out.size();
  ByteWriter w(out);
  // On failure the note is printed without bytes, and whatever the writer had already appended
  // stays in out.
  if (!write(w)) {
    fmt::print("  write failed: {}\n", note);
    return;
  }
  fmt::print("  {:<32} {}\n", hex(std::span(out).subspan(start)), note);
}

// Turns any status or result type with ok() into the bool the part callbacks return.
template <class S>
bool ok(const S& status) {
  return status.ok();
}

// Prints a Fixed coordinate through its double value.
std::string coord(Fixed f) { return fmt::format("{}", f.to_f64()); }

// Builds the datagram part by part with low-level writers, compares the result with
// Datagram::serialize, and then parses it back. The part order below has to match the layout
// serialize produces, or the comparison reports MISMATCH.
void show(const std::string& title, const MediaHeader& header, const AudioContent& audio) {
  fmt::print("{}\n", title);
  std::vector<std::uint8_t> parts;
  part(parts, "session prefix (quarter stream ID 0)", [](ByteWriter& w) { return ok(w.put(kSessionPrefix)); });
  part(parts, "kind 1: media header + audio", [](ByteWriter& w) { return ok(msgpack::write_pfix(w, 1)); });
  part(parts, fmt::format("peer_id {} (0: the room stamps it)", header.peer_id),
       [&](ByteWriter& w) { return ok(msgpack::write_uint(w, header.peer_id)); });
  const std::size_t n = header.channels.size();
  // n decides the wording: 1 gives "entry", any other count gives "entries".
  part(parts, fmt::format("array header: {} channel entr{}", n, n == 1 ? "y" : "ies"),
       [&](ByteWriter& w) { return ok(msgpack::write_array_len(w, std::uint32_t(header.channels.size()))); });
  for (const auto& c : header.channels) {
    part(parts,
         fmt::format("channel {} at ({}, {}, {}), trailing zeros dropped", c.channel.value(), coord(c.x), coord(c.y),
                     coord(c.z)),
         [&](ByteWriter& w) { return ok(c.serialize(w)); });
  }
  // The map length and the entries written after it both come from this one sections list, so they
  // stay in step.
  auto sections = audio.get_sections();
  part(parts, fmt::format("audio map of {} entries", sections.size()),
       [&](ByteWriter& w) { return ok(msgpack::write_map_len(w, std::uint32_t(sections.size()))); });
  for (const auto& s : sections) {
    std::string note;
    switch (s.key) {
      case AudioSection::Key::SequenceNumber: note = fmt::format("key 1: sequence_number {}", s.number); break;
      case AudioSection::Key::TimePoint: note = fmt::format("key 2: time_point {} (90 kHz clock)", s.number); break;
      case AudioSection::Key::EndOfSpurt: note = "key 3: end of spurt"; break;
      case AudioSection::Key::Payload: note = fmt::format("key 4: {}-byte Opus packet", s.payload.size()); break;
      case AudioSection::Key::Reserved: note = "key 5"; break;
    }
    part(parts, note, [&](ByteWriter& w) { return ok(s.serialize(w)); });
  }

  // The same bytes through the one-call writer.
  std::vector<std::uint8_t> whole{kSessionPrefix};
  ByteWriter w(whole);
  Datagram d{Datagram::Audio{header, audio}};
  if (auto s = d.serialize(w); !s.ok()) {
    fmt::print("  serialize failed: {}\n", s.error().message());
    return;
  }
  fmt::print("  {} bytes, {}\n", whole.size(), whole == parts ? "same as Datagram::serialize" : "MISMATCH");

  // Read back, after the one-byte prefix.
  auto back = Datagram::parse(std::span<const std::uint8_t>(whole).subspan(1));
  if (!back.ok()) {
    fmt::print("  read failed: {}\n", back.error().message());
    return;
  }
  // std::get throws if the parsed datagram is not the Audio alternative.
  const auto& a = std::get<Datagram::Audio>(back->value);
  fmt::print("  read back: peer_id={} channel_mask={:#x} sequence_number={} time_point={} end_of_spurt={} "
             "payload=[{}]\n",
             a.header.peer_id, a.header.channel_mask().bits, a.content.sequence_number, a.content.time_point,
             a.content.is_end_of_spurt, hex(a.content.payload));
  for (const auto& c : a.header.channels)
    fmt::print("    channel {}: x={} y={} z={}\n", c.channel.value(), coord(c.x), coord(c.y), coord(c.z));
  fmt::print("\n");
}

}  // namespace

int main() {
  // Three fixed payload bytes that the demo carries and prints as they are.
  const std::vector<std::uint8_t> opus = {0xf8, 0xff, 0xfe};

  // A fresh encoder: random starting counters, peer 0, channel 0 at the origin.
  AudioContent first{random_u32(), random_u32(), random_u32(), false, opus};
  MediaHeader origin;
  (void)origin.channels.push_back(ChannelPosition::from(Position::origin(Channel())));
  show("Audio datagram, peer 0, channel 0 at the origin:", origin, first);

  // The next frame of a peer on two positioned channels, ending a spurt.
  AudioContent next{first.sequence_number + 1, first.time_point + 1800, first.ssrc_id, true, opus};
  MediaHeader placed;
  placed.peer_id = 42;
  (void)placed.channels.push_back(ChannelPosition::from(Position::make(*Channel::make(3), 1.5, -2.0, 0.0)));
  (void)placed.channels.push_back(ChannelPosition::from(Position::make(*Channel::make(10), 0.0, 0.0, 100.25)));
  show("Audio datagram, peer 42, two positioned channels, end of spurt:", placed, next);
  return 0;
}
