// NewPipe: an in-memory duplex stream, two ends joined back to back. What one end
// writes, the other reads. Each direction buffers up to `capacity` bytes; a writer
// blocks while its direction is full.
//
// Closing either end ends both directions: reads on the closed end fail, reads on the
// other end drain what is buffered and then see the end of the stream, and writes on
// either end fail with ErrClosedPipe.
//
// Thread contract: as Stream; the two ends may be used from different threads.
#pragma once

#include <memory>
#include <utility>

#include "platform/rpc/stream.h"

namespace corvex::netrpc {

extern const Error ErrClosedPipe;  // "io: read/write on closed pipe"

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> NewPipe(size_t capacity = 64 * 1024);

}  // namespace corvex::netrpc
