// A vector with a fixed capacity, stored inline (no allocation).
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <span>

namespace vorn {

// Holds up to N items of T in a std::array, with size_ counting the live prefix. Every slot is
// value-initialized up front and items are copy-assigned into it, so T must be default
// constructible and copy assignable. push_back refuses rather than grows once N items are held,
// and the initializer-list constructor keeps only the first N. clear only resets the count,
// leaving old items in place. Indexing asserts i < size, and equality compares only the live
// prefixes.
template <class T, std::size_t N>
class InlineVector {
 public:
  static constexpr std::size_t kCapacity = N;

  constexpr InlineVector() = default;
  // Keeps the first N items of `items`.
  constexpr InlineVector(std::initializer_list<T> items) {
    for (const T& item : items)
      if (!push_back(item)) break;
  }

  // False (and nothing stored) when full.
  constexpr bool push_back(const T& item) {
    if (size_ == N) return false;
    items_[size_++] = item;
    return true;
  }
  constexpr void clear() { size_ = 0; }

  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr bool full() const { return size_ == N; }
  static constexpr std::size_t capacity() { return N; }

  constexpr T& operator[](std::size_t i) { assert(i < size_); return items_[i]; }
  constexpr const T& operator[](std::size_t i) const { assert(i < size_); return items_[i]; }
  constexpr T* begin() { return items_.data(); }
  constexpr T* end() { return items_.data() + size_; }
  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + size_; }
  constexpr std::span<T> span() { return {items_.data(), size_}; }
  constexpr std::span<const T> span() const { return {items_.data(), size_}; }

  friend constexpr bool operator==(const InlineVector& a, const InlineVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

}  // namespace vorn
