// The address of a peer socket: a remote peer ID (32 bits), a socket number
// (the port, 20 bits) and a reply flag packed into bits 0 to 52 of one
// 64-bit number, in interleaved bit groups.
#pragma once

#include <cstdint>

namespace vorn {

class SocketAddress {
 public:
  static constexpr std::uint32_t kMaxPort = (std::uint32_t{1} << 20) - 1;

  constexpr SocketAddress() = default;
  constexpr explicit SocketAddress(std::uint64_t bits) : bits_(bits) {}

  // Port bits above bit 19 are dropped.
  static constexpr SocketAddress make(std::uint32_t peer_id, std::uint32_t port, bool reply = false) {
    return SocketAddress(move_bits(peer_id, 0, 4, 1) | move_bits(port, 0, 3, 5) | move_bits(peer_id, 4, 4, 8) |
                         move_bits(port, 3, 12, 12) | move_bits(peer_id, 8, 8, 24) | move_bits(port, 15, 5, 32) |
                         move_bits(peer_id, 16, 16, 37) | (reply ? 1u : 0u));
  }

  constexpr std::uint64_t bits() const { return bits_; }
  constexpr std::uint32_t remote_peer_id() const {
    return static_cast<std::uint32_t>(move_bits(bits_, 1, 4, 0) | move_bits(bits_, 8, 4, 4) |
                                      move_bits(bits_, 24, 8, 8) | move_bits(bits_, 37, 16, 16));
  }
  constexpr std::uint32_t port() const {
    return static_cast<std::uint32_t>(move_bits(bits_, 5, 3, 0) | move_bits(bits_, 12, 12, 3) |
                                      move_bits(bits_, 32, 5, 15));
  }
  // Set on the side that did not open the socket.
  constexpr bool is_reply() const { return (bits_ & 1u) != 0; }
  // Also clears bits 53 to 63.
  constexpr void set_is_reply(bool reply) { bits_ = (bits_ & kUsedBits & ~std::uint64_t{1}) | (reply ? 1u : 0u); }

  constexpr bool operator==(const SocketAddress&) const = default;

 private:
  static constexpr std::uint64_t kUsedBits = (std::uint64_t{1} << 53) - 1;

  // `count` bits of `v` starting at bit `from`, placed at bit `to`.
  static constexpr std::uint64_t move_bits(std::uint64_t v, int from, int count, int to) {
    return ((v >> from) & ((std::uint64_t{1} << count) - 1)) << to;
  }

  std::uint64_t bits_ = 0;
};

}  // namespace vorn
