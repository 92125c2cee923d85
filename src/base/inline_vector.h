#pragma once
// A list that keeps its first N elements inside itself and moves to the heap
// only when it grows past them. A request's fields and a reply's segments
// live inside objects of the request (the connection's coroutine frame), so
// the few elements most requests have cost no allocation of their own.
//
// Elements are contiguous, as in std::vector; moving the list moves the
// elements one by one while they are inline, and takes the heap block whole
// once they are not.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tovrin {

template <typename T, size_t N>
class InlineVector {
  static_assert(N > 0);
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                "elements are moved between the inline room and the heap");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() = default;
  InlineVector(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  InlineVector(const InlineVector& other) { assign(other.begin(), other.end()); }
  InlineVector(InlineVector&& other) noexcept { takeFrom(other); }
  ~InlineVector() {
    clear();
    freeHeap();
  }

  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) {
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      clear();
      freeHeap();
      takeFrom(other);
    }
    return *this;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // True while the elements are in the inline room.
  bool isInline() const { return data_ == inlineData(); }

  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow(capacity_ * 2);
    T* slot = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  void pop_back() {
    --size_;
    std::destroy_at(data_ + size_);
  }

  // Removes [first, last), moving the rest down.
  iterator erase(const_iterator first, const_iterator last) {
    T* f = data_ + (first - data_);
    T* l = data_ + (last - data_);
    if (f == l) return f;
    T* newEnd = std::move(l, end(), f);
    std::destroy(newEnd, end());
    size_ = static_cast<size_t>(newEnd - data_);
    return f;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

  void clear() {
    std::destroy(begin(), end());
    size_ = 0;
  }

 private:
  T* inlineData() { return reinterpret_cast<T*>(inline_); }
  const T* inlineData() const { return reinterpret_cast<const T*>(inline_); }

  template <typename It>
  void assign(It first, It last) {
    reserve(static_cast<size_t>(last - first));
    for (; first != last; ++first) emplace_back(*first);
  }

  // Moves the elements into a heap block of room for `n`.
  void grow(size_t n) {
    T* block = static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}));
    std::uninitialized_move(begin(), end(), block);
    std::destroy(begin(), end());
    freeHeap();
    data_ = block;
    capacity_ = n;
  }

  void freeHeap() {
    if (!isInline()) ::operator delete (data_, std::align_val_t{alignof(T)});
    data_ = inlineData();
    capacity_ = N;
  }

  // `other` is left empty and inline; this is empty and inline on entry.
  void takeFrom(InlineVector& other) {
    if (other.isInline()) {
      std::uninitialized_move(other.begin(), other.end(), data_);
      size_ = other.size_;
      other.clear();
      return;
    }
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = other.inlineData();
    other.size_ = 0;
    other.capacity_ = N;
  }

  T* data_ = inlineData();
  size_t size_ = 0;
  size_t capacity_ = N;
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace tovrin
