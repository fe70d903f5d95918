// Pool: carves message payloads out of 512,000-byte blocks.
//
// Payloads are taken one after another from the current block; a block is never rewritten
// while a payload of it is held, so a payload stays valid for as long as its holder keeps
// it (the block lives until its last payload goes). A block whose last payload has gone
// is kept for reuse (two at most), so that a long broadcast does not fault in fresh
// memory for every block. A message longer than a block gets a buffer of its own that
// grows with the bytes actually received, up to the length its header declared.
//
// Thread safety: a Pool belongs to one thread at a time; Payloads may be read from any
// number of threads once filled.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace corvex::relay::media::rtmp {

inline constexpr size_t kPoolBlockSize = 512000;

// A message payload: a window of a shared block, or a buffer of its own.
class Payload {
 public:
  Payload() = default;
  // A payload holding a copy of `bytes` (for messages we write).
  static Payload FromBytes(std::span<const uint8_t> bytes);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return own_ ? own_->data() : block_.get() + offset_; }
  std::span<const uint8_t> span() const { return {data(), size_}; }
  uint8_t operator[](size_t i) const { return data()[i]; }

  // Stores bytes at offset `at`; a payload of its own grows to hold them.
  void Store(size_t at, std::span<const uint8_t> bytes);
  // Makes room for `n` bytes at `at`, returning where to write them.
  uint8_t* Reserve(size_t at, size_t n);
  // What keeps the bytes alive: the block or the payload's own buffer. Once the payload is
  // filled, holders of this may read span() for as long as they keep it.
  std::shared_ptr<const void> Owner() const {
    if (own_) return own_;
    return std::shared_ptr<const void>(block_, block_.get());
  }
  // Whether the payload shares `other`'s block.
  bool SameBlock(const Payload& other) const { return block_ && block_ == other.block_; }

 private:
  friend class Pool;
  std::shared_ptr<uint8_t[]> block_;
  size_t offset_ = 0;
  std::shared_ptr<std::vector<uint8_t>> own_;
  size_t size_ = 0;
};

class Pool {
 public:
  Pool();
  // A payload of n bytes.
  Payload Get(size_t n);

 private:
  class Spares;
  // A block from the spares, or a new one; it returns to the spares when its last holder
  // lets go.
  std::shared_ptr<uint8_t[]> NewBlock();

  std::shared_ptr<Spares> spares_;  // shared with the blocks, which may outlive the pool
  std::shared_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
};

}  // namespace corvex::relay::media::rtmp
