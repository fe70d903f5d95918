// EncBuf, the encoding buffer, and the header helpers shared with the stream.
//
// All output except list headers goes to `str` in order. A list's header is only
// known once its content is written, so List() notes where the header belongs and
// ListEnd() its size; the headers are put in place when the output is produced
// (ToBytes, ToWriter), and the content is never moved. Header byte forms:
//   string: 0x80+len (len < 56), or 0xB7+n then n big-endian length bytes
//   list:   0xC0+len (len < 56), or 0xF7+n then n big-endian length bytes
// A single byte 0x00..0x7F is its own encoding.
//
// Buffers are pooled (TakeEncBuf); a buffer belongs to one call on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chain/rlp/io.h"

namespace corvex::rlp {

namespace detail {
// Writes `i` big-endian in the fewest bytes (1..8; 0 gives one zero byte) at b[0..].
size_t putint(uint8_t* b, uint64_t i);
// The count putint would write.
size_t intsize(uint64_t i);
// Writes a header with the given small and large tags; returns its length.
size_t puthead(uint8_t* buf, uint8_t smalltag, uint8_t largetag, uint64_t size);
// 1 below 56, else 1 plus intsize(size).
inline size_t headsize(uint64_t size) { return size < 56 ? 1 : 1 + intsize(size); }
}  // namespace detail

class EncBuf final : public Writer {
 public:
  EncBuf() = default;
  EncBuf(const EncBuf&) = delete;
  EncBuf& operator=(const EncBuf&) = delete;

  // Appends already-encoded bytes unchanged.
  Status Write(std::span<const uint8_t> b) override {
    str_.insert(str_.end(), b.begin(), b.end());
    return {};
  }
  EncBuf* AsEncBuf() override { return this; }

  void AppendByte(uint8_t b) { str_.push_back(b); }
  // A byte string: a single byte below 0x80 stands alone, else header and bytes.
  void EncodeString(std::span<const uint8_t> b) {
    if (b.size() == 1 && b[0] <= 0x7f) {
      str_.push_back(b[0]);
      return;
    }
    EncodeStringHeader(b.size());
    str_.insert(str_.end(), b.begin(), b.end());
  }
  void EncodeStringHeader(size_t size);
  void EncodeUint(uint64_t i);

  // Opens a list; returns the handle ListEnd takes.
  size_t List() {
    lheads_.push_back(ListHead{str_.size(), lhsize_});
    return lheads_.size() - 1;
  }
  void ListEnd(size_t index) {
    ListHead& h = lheads_[index];
    h.size = Size() - h.offset - h.size;
    lhsize_ += detail::headsize(h.size);
  }

  // Total encoded size so far, list headers included.
  size_t Size() const { return str_.size() + lhsize_; }
  void Reset() {
    lhsize_ = 0;
    str_.clear();
    lheads_.clear();
  }
  // The output as one new byte string (one allocation of the exact size).
  std::vector<uint8_t> ToBytes() const;
  // The output written to w, in as few writes as the headers allow.
  Status ToWriter(Writer& w) const;
  // Storage kept, for the pool's bound.
  size_t Capacity() const { return str_.capacity() + lheads_.capacity() * sizeof(ListHead); }

 private:
  struct ListHead {
    size_t offset;  // where in str_ the header belongs
    size_t size;    // while open: lhsize_ at opening; once closed: content size
  };
  std::vector<uint8_t> str_;
  std::vector<ListHead> lheads_;
  size_t lhsize_ = 0;
  uint8_t sizebuf_[9];
};

namespace detail {
// A buffer from the pool shared by all threads, reset; it goes back on destruction.
class PooledEncBuf {
 public:
  PooledEncBuf();
  ~PooledEncBuf();
  PooledEncBuf(const PooledEncBuf&) = delete;
  PooledEncBuf& operator=(const PooledEncBuf&) = delete;
  EncBuf& operator*() { return *buf_; }
  EncBuf* operator->() { return buf_.get(); }

 private:
  std::unique_ptr<EncBuf> buf_;
};
}  // namespace detail

}  // namespace corvex::rlp
