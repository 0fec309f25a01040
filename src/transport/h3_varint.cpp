/*
 * Encodes and decodes QUIC variable-length integers, where the top two bits of the first byte give
 * the total length. encode_varint writes the shortest form and decode_varint reads one integer
 * from a complete buffer. VarIntReader gathers the bytes across several feeds and then decodes its
 * own buffer with decode_varint.
 */
#include "transport/h3_varint.hpp"

namespace vorn::h3 {

Status<VarIntBoundsExceeded> encode_varint(std::uint64_t v, std::vector<std::uint8_t>& out) {
  const std::size_t n = varint_size(v);
  if (n == 0) return err(VarIntBoundsExceeded{});
  // Indexed by the encoded length n, which is only ever 1, 2, 4 or 8. The other slots are never
  // read.
  static constexpr std::uint8_t kTag[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes are written most significant first. For example, 300 (0x12c) has n=2 and gives 0x01
    // 0x2c; the first byte is ORed with 0x40 to make 0x41 0x2c.
    auto byte = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? static_cast<std::uint8_t>(byte | kTag[n]) : byte);
  }
  return {};
}

std::optional<std::pair<std::uint64_t, std::size_t>> decode_varint(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  const std::size_t n = varint_size_from_first(in[0]);
  if (in.size() < n) return std::nullopt;
  // Masks off the two length bits. 0x41 0x2c gives (0x01 << 8) | 0x2c = 300.
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = v << 8 | in[i];
  return std::pair{v, n};
}

std::size_t VarIntReader::feed(std::span<const std::uint8_t> in) {
  std::size_t used = 0;
  while (used < in.size() && !done()) {
    // The first byte fixes size_, and the loop stops when have_ reaches it, so no byte past the
    // integer is taken.
    if (have_ == 0) size_ = varint_size_from_first(in[used]);
    bytes_[have_++] = in[used++];
  }
  return used;
}

std::optional<std::uint64_t> VarIntReader::value() const {
  if (!done()) return std::nullopt;
  // done() ensures all size_ bytes are present, so decode_varint cannot return nullopt here.
  return decode_varint(std::span<const std::uint8_t>(bytes_, size_))->first;
}

}  // namespace vorn::h3
