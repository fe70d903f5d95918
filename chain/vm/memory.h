// Memory: the byte memory of one frame. The interpreter only ever grows it, in whole
// 32-byte words, and new bytes are zero; lastGasCost is the memory fee charged so far for
// the current size.
//
// Writes (Set, Set32) must lie inside the store: the interpreter grows the memory before
// any instruction writes, so a write past the end is a broken invariant and ends the
// process with "invalid memory: store empty".
//
// Thread safety: one frame on one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chain/vm/word.h"

namespace corvex::vm {

class Memory {
 public:
  Memory() = default;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Copies the first min(size, value.size()) bytes of value to offset; the rest of the
  // range keeps its bytes. Nothing when size is 0.
  void Set(uint64_t offset, uint64_t size, std::span<const uint8_t> value);
  // The 32 bytes from offset become val, big-endian.
  void Set32(uint64_t offset, const Word& val);
  // Appends zero bytes up to size; never shrinks.
  void Resize(uint64_t size) {
    if (size > store_.size()) store_.resize(size, 0);
  }
  // A copy of size bytes from offset; empty when size is 0 or offset is at or past the
  // end. The range must otherwise lie inside the store.
  std::vector<uint8_t> Get(int64_t offset, int64_t size) const;
  // As Get, but a view into the store, valid until the memory next grows.
  std::span<uint8_t> GetPtr(int64_t offset, int64_t size);

  uint64_t Len() const { return store_.size(); }
  std::span<const uint8_t> Data() const { return store_; }
  std::span<uint8_t> Data() { return store_; }

  // "### mem <n> bytes ###", one "%03d: % x" line per 32-byte word (or "-- empty --"),
  // then "####################", on standard output.
  void Print() const;

  uint64_t lastGasCost = 0;

 private:
  std::vector<uint8_t> store_;
};

}  // namespace corvex::vm
