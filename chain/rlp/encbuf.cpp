/*
 * Encodes integers and string headers into str_ and later lays out the finished output. List
 * headers are not in str_: Emit merges them, the referenced strings and the stretches of str_ in
 * output order and feeds the pieces to a sink, which appends to a vector in ToBytes and calls a
 * Writer in ToWriter. PooledEncBuf lends buffers from a mutex-guarded free list.
 */
#include "chain/rlp/encbuf.h"

#include <mutex>

namespace corvex::rlp {
namespace detail {

size_t intsize(uint64_t i) {
  size_t n = 1;
  while (i >>= 8) n++;
  return n;
}

size_t putint(uint8_t* b, uint64_t i) {
  size_t n = intsize(i);
  // Most significant byte first: 1024 has n = 2, so k = 0 shifts by 8 and stores 04, then k = 1
  // stores 00.
  for (size_t k = 0; k < n; k++) b[k] = static_cast<uint8_t>(i >> (8 * (n - 1 - k)));
  return n;
}

size_t puthead(uint8_t* buf, uint8_t smalltag, uint8_t largetag, uint64_t size) {
  if (size < 56) {
    buf[0] = static_cast<uint8_t>(smalltag + size);
    return 1;
  }
  // The length goes in behind the tag, since the tag depends on its byte count: a list of 1024
  // bytes gives f9 04 00.
  size_t n = putint(buf + 1, size);
  buf[0] = static_cast<uint8_t>(largetag + n);
  return n + 1;
}

}  // namespace detail

void EncBuf::EncodeStringHeader(size_t size) {
  if (size < 56) {
    str_.push_back(static_cast<uint8_t>(0x80 + size));
    return;
  }
  size_t n = detail::putint(sizebuf_ + 1, size);
  sizebuf_[0] = static_cast<uint8_t>(0xb7 + n);
  str_.insert(str_.end(), sizebuf_, sizebuf_ + n + 1);
}

void EncBuf::EncodeUint(uint64_t i) {
  if (i == 0) {
    str_.push_back(0x80);
  } else if (i < 128) {
    str_.push_back(static_cast<uint8_t>(i));
  } else {
    size_t n = detail::putint(sizebuf_ + 1, i);
    sizebuf_[0] = static_cast<uint8_t>(0x80 + n);
    str_.insert(str_.end(), sizebuf_, sizebuf_ + n + 1);
  }
}

template <class Sink>
Status EncBuf::Emit(Sink&& sink) const {
  size_t pos = 0;
  // One tag byte and up to eight length bytes.
  uint8_t head[9];
  size_t r = 0;
  auto upto = [&](size_t offset) -> Status {
    // Referenced strings at or before `offset` come first: a list opened right after
    // a string sits behind it.
    for (; r < refs_.size() && refs_[r].offset <= offset; r++) {
      if (refs_[r].offset > pos) {
        if (auto st = sink(str_.data() + pos, refs_[r].offset - pos); !st) return st;
        pos = refs_[r].offset;
      }
      if (auto st = sink(refs_[r].data, refs_[r].size); !st) return st;
    }
    if (offset > pos) {
      if (auto st = sink(str_.data() + pos, offset - pos); !st) return st;
      pos = offset;
    }
    return {};
  };
  // List() appends heads while str_ only grows, so offsets never decrease and one forward pass is
  // enough; lists opened at the same offset come out outermost first.
  for (const ListHead& h : lheads_) {
    if (auto st = upto(h.offset); !st) return st;
    size_t n = detail::puthead(head, 0xc0, 0xf7, h.size);
    if (auto st = sink(head, n); !st) return st;
  }
  return upto(str_.size());
}

std::vector<uint8_t> EncBuf::ToBytes() const {
  std::vector<uint8_t> out;
  out.reserve(Size());  // the one allocation; inserts below never grow it
  (void)Emit([&](const uint8_t* p, size_t n) -> Status {
    out.insert(out.end(), p, p + n);
    return {};
  });
  return out;
}

Status EncBuf::ToWriter(Writer& w) const {
  return Emit([&](const uint8_t* p, size_t n) -> Status { return w.Write({p, n}); });
}

namespace detail {
namespace {

// Buffers that grew past this are dropped rather than kept: one huge encoding should
// not pin its storage for the life of the process.
constexpr size_t kMaxPooledCapacity = 4 << 20;
constexpr size_t kMaxPooled = 64;

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<EncBuf>> free;
};

Pool& ThePool() {
  // Never deleted, so a buffer released during static destruction still finds a live pool.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

PooledEncBuf::PooledEncBuf() {
  Pool& p = ThePool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      buf_ = std::move(p.free.back());
      p.free.pop_back();
    }
  }
  if (!buf_) buf_ = std::make_unique<EncBuf>();
  // Clears whatever the previous use left, including a half-written failed encoding.
  buf_->Reset();
}

PooledEncBuf::~PooledEncBuf() {
  if (buf_->Capacity() > kMaxPooledCapacity) return;
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  // With a full pool buf_ keeps the buffer and frees it after the lock is released.
  if (p.free.size() < kMaxPooled) p.free.push_back(std::move(buf_));
}

}  // namespace detail
}  // namespace corvex::rlp
