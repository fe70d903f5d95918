// Keccak-f[1600]: the 24-round permutation under every sponge hash of the chain library.
//
// The state is 25 unsigned 64-bit lanes; lane i is lane (x, y) = (i mod 5, i div 5).
// The functions are pure: they touch only the lanes (and input bytes) they are given, so
// any number of threads may call them on different states.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvex::crypto {

// Applies the permutation to `a` in place.
void KeccakF1600(uint64_t a[25]);

// For each of `blocks` consecutive blocks of `lanes` * 8 bytes at `data`: XORs the block
// into the first `lanes` lanes (little-endian) and applies the permutation. This is the
// absorbing loop of the sponge, kept in one function so that the lanes stay in registers
// from one block to the next. 1 <= lanes <= 21.
void KeccakAbsorbBlocks(uint64_t a[25], const uint8_t* data, size_t blocks, size_t lanes);

}  // namespace corvex::crypto
