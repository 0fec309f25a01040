/*
 * Decodes Huffman-coded string literals by walking a binary code tree built from the per-symbol
 * code table. The tree is built once, on the first call to tree(), by threading each symbol's code
 * from its most significant bit and placing a leaf at the last bit. huffman_decode then follows
 * one child per input bit, emits a byte at each leaf and jumps back to the root. It tracks the
 * bits read since the last symbol, so that it can reject trailing padding that is too long or not
 * all ones, and it rejects an EOS leaf reached inside the data.
 */
#include "transport/qpack_huffman.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <vector>

namespace vorn::h3 {

namespace {

// One code: the low `len` bits of `bits`, sent from bit len-1 down to bit 0.
struct Code {
  std::uint32_t bits;
  std::uint8_t len;
};

// RFC 7541 Appendix B, indexed by symbol; 256 is EOS.
constexpr Code kCodes[257] = {
    {0x1ff8, 13}, {0x7fffd8, 23}, {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28}, {0xfffffe5, 28},
    {0xfffffe6, 28}, {0xfffffe7, 28}, {0xfffffe8, 28}, {0xffffea, 24}, {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28}, {0xfffffee, 28},
    {0xfffffef, 28}, {0xffffff0, 28}, {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28}, {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28}, {0xffffff9, 28},
    {0xffffffa, 28}, {0xffffffb, 28}, {0x14, 6}, {0x3f8, 10}, {0x3f9, 10}, {0xffa, 12},
    {0x1ff9, 13}, {0x15, 6}, {0xf8, 8}, {0x7fa, 11}, {0x3fa, 10}, {0x3fb, 10},
    {0xf9, 8}, {0x7fb, 11}, {0xfa, 8}, {0x16, 6}, {0x17, 6}, {0x18, 6},
    {0x0, 5}, {0x1, 5}, {0x2, 5}, {0x19, 6}, {0x1a, 6}, {0x1b, 6},
    {0x1c, 6}, {0x1d, 6}, {0x1e, 6}, {0x1f, 6}, {0x5c, 7}, {0xfb, 8},
    {0x7ffc, 15}, {0x20, 6}, {0xffb, 12}, {0x3fc, 10}, {0x1ffa, 13}, {0x21, 6},
    {0x5d, 7}, {0x5e, 7}, {0x5f, 7}, {0x60, 7}, {0x61, 7}, {0x62, 7},
    {0x63, 7}, {0x64, 7}, {0x65, 7}, {0x66, 7}, {0x67, 7}, {0x68, 7},
    {0x69, 7}, {0x6a, 7}, {0x6b, 7}, {0x6c, 7}, {0x6d, 7}, {0x6e, 7},
    {0x6f, 7}, {0x70, 7}, {0x71, 7}, {0x72, 7}, {0xfc, 8}, {0x73, 7},
    {0xfd, 8}, {0x1ffb, 13}, {0x7fff0, 19}, {0x1ffc, 13}, {0x3ffc, 14}, {0x22, 6},
    {0x7ffd, 15}, {0x3, 5}, {0x23, 6}, {0x4, 5}, {0x24, 6}, {0x5, 5},
    {0x25, 6}, {0x26, 6}, {0x27, 6}, {0x6, 5}, {0x74, 7}, {0x75, 7},
    {0x28, 6}, {0x29, 6}, {0x2a, 6}, {0x7, 5}, {0x2b, 6}, {0x76, 7},
    {0x2c, 6}, {0x8, 5}, {0x9, 5}, {0x2d, 6}, {0x77, 7}, {0x78, 7},
    {0x79, 7}, {0x7a, 7}, {0x7b, 7}, {0x7ffe, 15}, {0x7fc, 11}, {0x3ffd, 14},
    {0x1ffd, 13}, {0xffffffc, 28}, {0xfffe6, 20}, {0x3fffd2, 22}, {0xfffe7, 20}, {0xfffe8, 20},
    {0x3fffd3, 22}, {0x3fffd4, 22}, {0x3fffd5, 22}, {0x7fffd9, 23}, {0x3fffd6, 22}, {0x7fffda, 23},
    {0x7fffdb, 23}, {0x7fffdc, 23}, {0x7fffdd, 23}, {0x7fffde, 23}, {0xffffeb, 24}, {0x7fffdf, 23},
    {0xffffec, 24}, {0xffffed, 24}, {0x3fffd7, 22}, {0x7fffe0, 23}, {0xffffee, 24}, {0x7fffe1, 23},
    {0x7fffe2, 23}, {0x7fffe3, 23}, {0x7fffe4, 23}, {0x1fffdc, 21}, {0x3fffd8, 22}, {0x7fffe5, 23},
    {0x3fffd9, 22}, {0x7fffe6, 23}, {0x7fffe7, 23}, {0xffffef, 24}, {0x3fffda, 22}, {0x1fffdd, 21},
    {0xfffe9, 20}, {0x3fffdb, 22}, {0x3fffdc, 22}, {0x7fffe8, 23}, {0x7fffe9, 23}, {0x1fffde, 21},
    {0x7fffea, 23}, {0x3fffdd, 22}, {0x3fffde, 22}, {0xfffff0, 24}, {0x1fffdf, 21}, {0x3fffdf, 22},
    {0x7fffeb, 23}, {0x7fffec, 23}, {0x1fffe0, 21}, {0x1fffe1, 21}, {0x3fffe0, 22}, {0x1fffe2, 21},
    {0x7fffed, 23}, {0x3fffe1, 22}, {0x7fffee, 23}, {0x7fffef, 23}, {0xfffea, 20}, {0x3fffe2, 22},
    {0x3fffe3, 22}, {0x3fffe4, 22}, {0x7ffff0, 23}, {0x3fffe5, 22}, {0x3fffe6, 22}, {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26}, {0xfffeb, 20}, {0x7fff1, 19}, {0x3fffe7, 22}, {0x7ffff2, 23},
    {0x3fffe8, 22}, {0x1ffffec, 25}, {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26}, {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26}, {0xfffff1, 24}, {0x1ffffed, 25}, {0x7fff2, 19}, {0x1fffe3, 21},
    {0x3ffffe6, 26}, {0x7ffffe0, 27}, {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27}, {0xfffff2, 24},
    {0x1fffe4, 21}, {0x1fffe5, 21}, {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28}, {0x7ffffe3, 27},
    {0x7ffffe4, 27}, {0x7ffffe5, 27}, {0xfffec, 20}, {0xfffff3, 24}, {0xfffed, 20}, {0x1fffe6, 21},
    {0x3fffe9, 22}, {0x1fffe7, 21}, {0x1fffe8, 21}, {0x7ffff3, 23}, {0x3fffea, 22}, {0x3fffeb, 22},
    {0x1ffffee, 25}, {0x1ffffef, 25}, {0xfffff4, 24}, {0xfffff5, 24}, {0x3ffffea, 26}, {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27}, {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27}, {0x7ffffe8, 27},
    {0x7ffffe9, 27}, {0x7ffffea, 27}, {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27}, {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27}, {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30},
};

// The only symbol that is not a byte value; reaching its leaf while decoding is an error.
constexpr int kEos = 256;

// Binary code tree in a flat array. A child >= 0 is the index of an inner
// node; a negative child -(s + 1) is the leaf of symbol s.
struct Tree {
  // nodes[0] is the root. During building, a child of 0 means "not yet created"; this is
  // unambiguous because the root is never anyone's child.
  std::vector<std::array<std::int16_t, 2>> nodes;

  Tree() {
    // The root is pushed first, so that it gets index 0.
    nodes.push_back({0, 0});
    for (int sym = 0; sym <= kEos; ++sym) {
      const Code c = kCodes[sym];
      std::size_t node = 0;
      // Example: a hypothetical 5-bit code 0b00011 for symbol s goes down the 0, 0, 0 and 1
      // branches, creating inner nodes as needed. At the fifth bit it stores -(s + 1) in the
      // 1-child of the node reached.
      for (int i = c.len - 1; i >= 0; --i) {
        const int bit = (c.bits >> i) & 1;
        if (i == 0) {
          // The leaf is written directly; this relies on no code being a prefix of another, so no
          // inner node is overwritten.
          nodes[node][bit] = static_cast<std::int16_t>(-(sym + 1));
        } else {
          if (nodes[node][bit] == 0) {
            // A complete tree with 257 leaves has 256 inner nodes, so these indices stay far below
            // the int16_t limit.
            nodes[node][bit] = static_cast<std::int16_t>(nodes.size());
            nodes.push_back({0, 0});
          }
          node = static_cast<std::size_t>(nodes[node][bit]);
        }
      }
    }
    // The code is complete: every inner node has two children.
    assert(std::all_of(nodes.begin(), nodes.end(), [](const auto& n) { return n[0] != 0 && n[1] != 0; }));
  }
};

// A function-local static: it is built on the first call and, per C++11, initialised only once
// even when threads race.
const Tree& tree() {
  static const Tree t;
  return t;
}

}  // namespace

std::optional<std::string> huffman_decode(std::span<const std::uint8_t> in) {
  const auto& nodes = tree().nodes;
  std::string out;
  // An upper bound on the output size when no code is shorter than 5 bits.
  out.reserve(in.size() * 8 / 5);
  std::size_t node = 0;
  unsigned pending = 0;  // bits read since the last complete symbol
  // Whether every bit since the last complete symbol was a one; only such a tail is valid padding.
  bool all_ones = true;
  for (std::uint8_t byte : in) {
    for (int i = 7; i >= 0; --i) {
      const int bit = (byte >> i) & 1;
      ++pending;
      all_ones = all_ones && bit;
      const std::int16_t next = nodes[node][bit];
      if (next >= 0) {
        node = static_cast<std::size_t>(next);
        continue;
      }
      const int sym = -next - 1;
      // An EOS leaf inside the data makes the whole string invalid.
      if (sym == kEos) return std::nullopt;
      out.push_back(static_cast<char>(sym));
      // A symbol is complete, so the walk restarts at the root and the padding tracking resets.
      node = 0;
      pending = 0;
      all_ones = true;
    }
  }
  // Padding: at most 7 bits, all ones, so that it is a prefix of EOS.
  if (pending > 7 || !all_ones) return std::nullopt;
  // Example: leftover bits 111 give pending 3 with all_ones, which is accepted; 101 or eight
  // trailing ones are rejected. Empty input yields an empty string.
  return out;
}

}  // namespace vorn::h3
