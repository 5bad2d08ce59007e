// A queue in one growing array: pushed at the back, popped at the front, indexed from the front.
// Unlike std::deque it keeps its room when it empties, so a queue that fills and drains over and
// over allocates only while it grows. Not thread-safe.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vornalith::rtc::detail {

template <typename T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  T& front() { return slots_[head_]; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(value);
    ++size_;
  }
  // The front element is left as a default one, so whatever it held is released now.
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

  class Iterator {
   public:
    Iterator(Ring* ring, size_t at) : ring_(ring), at_(at) {}
    T& operator*() const { return (*ring_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    Ring* ring_;
    size_t at_;
  };
  Iterator begin() { return Iterator(this, 0); }
  Iterator end() { return Iterator(this, size_); }

 private:
  static constexpr size_t kFirstRoom = 64;  // a power of two, as every later room

  void grow() {
    std::vector<T> slots(slots_.empty() ? kFirstRoom : 2 * slots_.size());
    for (size_t i = 0; i < size_; ++i)
      slots[i] = std::move((*this)[i]);
    slots_ = std::move(slots);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace vornalith::rtc::detail
