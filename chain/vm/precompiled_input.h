// How precompiles read their input: fields at fixed offsets, where bytes beyond the end
// of the input read as zero, and the words that their per-word prices count.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvex::vm {

// size bytes from offset: the offset and the end are clamped to the input (the end never
// wraps), and the bytes between are right-filled with zeros to size bytes. Callers pass
// small fixed sizes; a field whose size comes from the input is read another way.
std::vector<uint8_t> getData(std::span<const uint8_t> input, uint64_t offset, uint64_t size);

// 32-byte words, a partial word counting as a whole one.
inline uint64_t InputWords(std::span<const uint8_t> input) { return (input.size() + 31) / 32; }

}  // namespace corvex::vm
