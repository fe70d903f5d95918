// SharedBytes: a read-only view into a byte buffer that several packet records share.
//
// A media message body is received once and then handed to several writers (the
// fan-out's copies, the stream cache). Each record holds its own view; narrowing a
// view (past an FLV tag header, for instance) never touches the bytes or the other
// views. A view may also borrow bytes it does not own (owner null): the caller then
// keeps the bytes alive for as long as the view is used.
//
// Thread safety: the bytes are immutable, so any number of threads may read views of
// one buffer; a single SharedBytes value is not safe to modify from two threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace corvex::relay::media::av {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes ownership of the bytes.
  explicit SharedBytes(std::vector<uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    view_ = *owner;
    owner_ = std::move(owner);
  }
  // A view of bytes [offset, offset + len) of a shared buffer (offset + len <= size).
  SharedBytes(std::shared_ptr<const std::vector<uint8_t>> owner, size_t offset, size_t len)
      : view_(std::span<const uint8_t>(*owner).subspan(offset, len)) {
    owner_ = std::move(owner);
  }
  // A view of bytes that `owner` keeps alive (any shared buffer, such as a received
  // message's payload), so that they are handed on without a copy.
  static SharedBytes Keep(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
    SharedBytes b;
    b.owner_ = std::move(owner);
    b.view_ = bytes;
    return b;
  }
  // Borrows: `bytes` must outlive every use of this view and its copies.
  static SharedBytes Borrow(std::span<const uint8_t> bytes) {
    SharedBytes b;
    b.view_ = bytes;
    return b;
  }

  std::span<const uint8_t> span() const { return view_; }
  const uint8_t* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  uint8_t operator[](size_t i) const { return view_[i]; }

  // Drops the first n bytes of this view (n <= size()).
  void RemovePrefix(size_t n) { view_ = view_.subspan(n); }

 private:
  std::shared_ptr<const void> owner_;  // keeps the viewed bytes alive; null when borrowed
  std::span<const uint8_t> view_;
};

}  // namespace corvex::relay::media::av
