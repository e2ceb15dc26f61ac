// A first-in first-out queue over one growing block, for the sliding time windows of the
// posture pipeline (the stillness gate's two-second windows, the score's thirty seconds).
//
// A window holds a bounded number of entries, so once its block has grown to that size,
// appending and dropping never touch the heap again: the pipeline runs for hours without an
// allocation per sample. The block only grows (doubling, so its size stays a power of two and
// an index wraps with a mask) and is never shrunk.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kestrova_core::posture {

template <class T>
class Ring {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The i-th entry, oldest first; i < size().
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const T& front() const { return (*this)[0]; }

  // Appends at the back, growing the block when it is full.
  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(value);
    ++count_;
  }

  // Drops the oldest entry; the queue must not be empty.
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }

  // Drops every entry and keeps the block.
  void clear() {
    head_ = 0;
    count_ = 0;
  }

  friend bool operator==(const Ring& a, const Ring& b) {
    if (a.count_ != b.count_) return false;
    for (std::size_t i = 0; i < a.count_; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? kFirstBlock : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  static constexpr std::size_t kFirstBlock = 32;  // a power of two

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace kestrova_core::posture
