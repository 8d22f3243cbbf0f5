// The stack of pending nodes that the walks over expression trees keep instead of recursing. Its
// first entries live inside the object, so a walk over a small tree (a filter's few nodes) never
// asks the heap; deeper trees spill the rest into a vector, so no depth exhausts the call stack.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace vaskor {

template <typename T, size_t kInline = 16>
class TNodeStack {
 public:
  TNodeStack() = default;
  TNodeStack(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }
  TNodeStack(const TNodeStack&) = delete;
  TNodeStack& operator=(const TNodeStack&) = delete;

  bool empty() const { return size_ == 0; }
  void push_back(T item) {
    if (size_ < kInline) [[likely]] {
      inline_[size_++] = std::move(item);
      return;
    }
    Spill(std::move(item));
  }
  template <typename... Args>
  void emplace_back(Args&&... args) {
    push_back(T(std::forward<Args>(args)...));
  }
  T& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void pop_back() {
    if (size_ > kInline) [[unlikely]]
      spill_.pop_back();
    --size_;
  }

 private:
  // Kept out of line, so that the common push stays small enough to inline into every walk.
  [[gnu::noinline]] void Spill(T item) {
    spill_.push_back(std::move(item));
    ++size_;
  }

  // Only the entries below size_ are ever read: the rest need no clearing.
  std::array<T, kInline> inline_;
  std::vector<T> spill_;
  size_t size_ = 0;
};

}  // namespace vaskor
