// Stream: the byte connection under an RPC codec (a socket, a websocket read as one
// continuous stream, an HTTP request body with its response, or an in-memory pipe). It is
// the suite's one ByteStream: Read returns 0 at the end, Write writes all or fails, and
// Close, from any thread, makes blocked Read and Write calls return.
//
// Thread contract: one thread may read while another writes; Close may be called from
// any thread at any time.
#pragma once

#include "platform/net/byte_stream.h"

namespace corvex::netrpc {

using Stream = net::ByteStream;

}  // namespace corvex::netrpc
