/*
 * Implements bounds-checked copying, viewing and printing of a byte store that Resize in the
 * header grows. Sizes of zero return first; after that a write outside the store, or a read that
 * starts inside it and runs past the end, ends the process.
 */
#include "chain/vm/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/error/fatal.h"

namespace corvex::vm {
namespace {

[[noreturn]] void InvalidMemory() { Fatal("invalid memory: store empty"); }

// Subtracting avoids the wrap that offset + size could suffer: with len 64, offset 32 and size
// 2^64 - 1 the sum would wrap to 31 and pass, but here size exceeds 64 - 32 and the test fails.
bool InRange(uint64_t offset, uint64_t size, uint64_t len) {
  return offset <= len && size <= len - offset;
}

}  // namespace

void Memory::Set(uint64_t offset, uint64_t size, std::span<const uint8_t> value) {
  if (size == 0) return;
  if (!InRange(offset, size, store_.size())) InvalidMemory();
  const uint64_t n = std::min<uint64_t>(size, value.size());
  if (n > 0) std::memcpy(store_.data() + offset, value.data(), n);
}

void Memory::Set32(uint64_t offset, const Word& val) {
  if (!InRange(offset, 32, store_.size())) InvalidMemory();
  val.ToBytes32(store_.data() + offset);
}

std::vector<uint8_t> Memory::Get(int64_t offset, int64_t size) const {
  if (size == 0) return {};
  if (offset < 0 || static_cast<uint64_t>(offset) >= store_.size()) return {};
  if (size < 0 || !InRange(offset, size, store_.size())) InvalidMemory();
  return std::vector<uint8_t>(store_.begin() + offset, store_.begin() + offset + size);
}

std::span<uint8_t> Memory::GetPtr(int64_t offset, int64_t size) {
  if (size == 0) return {};
  if (offset < 0 || static_cast<uint64_t>(offset) >= store_.size()) return {};
  if (size < 0 || !InRange(offset, size, store_.size())) InvalidMemory();
  return std::span<uint8_t>(store_.data() + offset, size);
}

void Memory::Print() const {
  std::string out = fmt::format("### mem {} bytes ###\n", store_.size());
  if (store_.empty()) {
    out += "-- empty --\n";
  } else {
    // Only whole words are printed, so a store of 40 bytes gives one line and its last 8 bytes are
    // left out.
    for (size_t i = 0; i + 32 <= store_.size(); i += 32) {
      out += fmt::format("{:03}:", i / 32);
      for (size_t k = 0; k < 32; ++k) out += fmt::format(" {:02x}", store_[i + k]);
      out += "\n";
    }
  }
  out += "####################\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace corvex::vm
