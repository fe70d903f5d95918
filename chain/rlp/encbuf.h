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
// Long byte strings (kRefMin bytes and more) of the value being encoded are not copied
// into `str` but referenced where they lie and copied once, straight into the output;
// such a string must stay unchanged until the output is produced, which holds for the
// value handed to Encode/EncodeToBytes. What an EncodeRLP writes is always copied, as it
// may come from a temporary (see HookScope).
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
    if (b.size() >= kRefMin && hooks_ == 0) {
      refs_.push_back(Ref{str_.size(), b.data(), b.size()});
      outside_ += b.size();
      return;
    }
    str_.insert(str_.end(), b.begin(), b.end());
  }
  static constexpr size_t kRefMin = 4096;
  // While one lives, strings are copied: an EncodeRLP may write temporaries.
  class HookScope {
   public:
    explicit HookScope(EncBuf& b) : b_(b) { b_.hooks_++; }
    ~HookScope() { b_.hooks_--; }
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;

   private:
    EncBuf& b_;
  };
  void EncodeStringHeader(size_t size);
  void EncodeUint(uint64_t i);

  // Opens a list; returns the handle ListEnd takes.
  size_t List() {
    lheads_.push_back(ListHead{str_.size(), outside_});
    return lheads_.size() - 1;
  }
  void ListEnd(size_t index) {
    ListHead& h = lheads_[index];
    h.size = Size() - h.offset - h.size;
    outside_ += detail::headsize(h.size);
  }

  // Total encoded size so far, list headers included.
  size_t Size() const { return str_.size() + outside_; }
  void Reset() {
    outside_ = 0;
    hooks_ = 0;
    str_.clear();
    lheads_.clear();
    refs_.clear();
  }
  // The output as one new byte string (one allocation of the exact size).
  std::vector<uint8_t> ToBytes() const;
  // The output written to w, in as few writes as the headers allow.
  Status ToWriter(Writer& w) const;
  // Storage kept, for the pool's bound.
  size_t Capacity() const {
    return str_.capacity() + lheads_.capacity() * sizeof(ListHead) + refs_.capacity() * sizeof(Ref);
  }

 private:
  struct ListHead {
    size_t offset;  // where in str_ the header belongs
    size_t size;    // while open: outside_ at opening; once closed: content size
  };
  struct Ref {
    size_t offset;  // where in str_ the bytes belong
    const uint8_t* data;
    size_t size;
  };
  // Walks the output in order: stretches of str_, list headers and referenced strings.
  template <class Sink>
  Status Emit(Sink&& sink) const;

  std::vector<uint8_t> str_;
  std::vector<ListHead> lheads_;
  std::vector<Ref> refs_;
  // Output bytes not in str_: closed list headers (the lhsize of the design) and
  // referenced strings.
  size_t outside_ = 0;
  int hooks_ = 0;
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
