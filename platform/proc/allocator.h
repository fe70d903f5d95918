// ReturnLargeBlocks: has the C library's allocator give each block of kLargeBlockBytes or
// more back to the system when it is freed.
//
// glibc's malloc raises its threshold for mapping a block on its own each time such a
// block is freed (up to 32 MiB); from then on large blocks come from its per-thread arenas,
// which keep the memory once freed. Large request bodies posted side by side on a program's
// many threads thus left a relay node holding over a gigabyte after the requests were gone.
// A threshold set once stays fixed. The system allocator of macOS returns large blocks on
// its own; there, and with other C libraries, this does nothing.
//
//   int main(int argc, char** argv) {
//     corvex::proc::ReturnLargeBlocks();
//
// Thread safety: call it at the start of main, before other threads allocate.
#pragma once

#include <cstddef>

namespace corvex::proc {

inline constexpr size_t kLargeBlockBytes = size_t{1} << 20;

void ReturnLargeBlocks();

}  // namespace corvex::proc
