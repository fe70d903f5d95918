// Nibbles: a trie key in hex form, one nibble per byte.
//
// A short vector of bytes that keeps up to kInline elements inside itself and only longer
// keys on the heap. The keys of a live trie are short runs (a leaf's remaining path, an
// extension's shared nibbles), and every short node holds one, so keeping them inline
// saves an allocation and a free for nearly every node a trie makes.
//
// It offers the part of std::vector<uint8_t> the trie uses; iterators are pointers, so a
// Nibbles converts to std::span<const uint8_t>. Any operation that changes the size may
// move the elements (iterators and pointers into it become invalid, as with a vector).
//
// Thread safety: a value type; const methods may be called from any number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace corvex::trie {

class Nibbles {
 public:
  using value_type = uint8_t;
  using size_type = size_t;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;
  static constexpr size_t kInline = 24;

  Nibbles() = default;
  Nibbles(std::initializer_list<uint8_t> init) { assign(init.begin(), init.end()); }
  template <typename It>
  Nibbles(It first, It last) {
    assign(first, last);
  }
  // From a byte string (stored nodes carry their keys in compact form for a while).
  Nibbles(const std::vector<uint8_t>& v) { assign(v.begin(), v.end()); }  // NOLINT: implicit
  Nibbles(const Nibbles& o) { assign(o.begin(), o.end()); }
  Nibbles(Nibbles&& o) noexcept { take(o); }
  Nibbles& operator=(const Nibbles& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  Nibbles& operator=(Nibbles&& o) noexcept {
    if (this != &o) {
      heap_.reset();
      take(o);
    }
    return *this;
  }
  ~Nibbles() = default;

  uint8_t* data() { return heap_ ? heap_.get() : inline_; }
  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return heap_ ? cap_ : kInline; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  uint8_t back() const { return data()[size_ - 1]; }

  void reserve(size_t n) {
    if (n <= capacity()) return;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[n]);
    if (size_) std::memcpy(grown.get(), data(), size_);
    heap_ = std::move(grown);
    cap_ = n;
  }
  // New elements are zero.
  void resize(size_t n) {
    if (n > size_) {
      reserve(std::max(n, 2 * size_));
      std::memset(data() + size_, 0, n - size_);
    }
    size_ = n;
  }
  void clear() { size_ = 0; }
  void push_back(uint8_t v) {
    if (size_ == capacity()) reserve(2 * capacity());
    data()[size_++] = v;
  }
  void pop_back() { --size_; }
  template <typename It>
  void assign(It first, It last) {
    size_t n = static_cast<size_t>(std::distance(first, last));
    size_ = 0;
    reserve(n);
    std::copy(first, last, data());
    size_ = n;
  }
  // Inserts [first, last), which must not lie inside this object, before pos.
  template <typename It>
  iterator insert(const_iterator pos, It first, It last) {
    size_t at = static_cast<size_t>(pos - begin());
    size_t n = static_cast<size_t>(std::distance(first, last));
    if (size_ + n > capacity()) reserve(std::max(size_ + n, 2 * size_));
    uint8_t* d = data();
    std::memmove(d + at + n, d + at, size_ - at);
    std::copy(first, last, d + at);
    size_ += n;
    return d + at;
  }
  iterator erase(const_iterator first, const_iterator last) {
    size_t at = static_cast<size_t>(first - begin());
    size_t n = static_cast<size_t>(last - first);
    uint8_t* d = data();
    std::memmove(d + at, d + at + n, size_ - at - n);
    size_ -= n;
    return d + at;
  }

  friend bool operator==(const Nibbles& a, const Nibbles& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void take(Nibbles& o) {
    size_ = o.size_;
    cap_ = o.cap_;
    if (o.heap_) {
      heap_ = std::move(o.heap_);
    } else {
      std::memcpy(inline_, o.inline_, o.size_);
    }
    o.size_ = 0;
    o.cap_ = 0;
  }

  std::unique_ptr<uint8_t[]> heap_;  // null while the elements fit inline
  size_t size_ = 0;
  size_t cap_ = 0;  // of heap_
  uint8_t inline_[kInline];
};

}  // namespace corvex::trie
