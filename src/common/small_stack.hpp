// A stack whose first N items live inline: the walks of shallow values
// allocate nothing, deeper ones spill to the heap.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace vorn {

template <class T, std::size_t N>
class SmallStack {
 public:
  void push_back(T item) {
    if (size_ < N) {
      inline_[size_] = std::move(item);
    } else {
      spill_.push_back(std::move(item));
    }
    ++size_;
  }
  void pop_back() {
    --size_;
    if (size_ >= N) {
      spill_.pop_back();
    } else {
      inline_[size_] = T();
    }
  }
  T& back() { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
  const T& back() const { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

}  // namespace vorn
