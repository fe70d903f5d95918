// The I/O sentinels of the socket layer, shared by every ByteStream of the suite. Compare
// with Error::Is, which also finds them wrapped.
//
// Thread safety: constants.
#pragma once

#include "platform/error/eof.h"
#include "platform/error/error.h"

namespace corvex::net {

using corvex::kErrEof;                 // "EOF": the input ended cleanly
using corvex::kErrUnexpectedEof;       // "unexpected EOF": it ended inside a unit
extern const Error kErrTimeout;        // "i/o timeout": a deadline passed
extern const Error kErrClosed;         // "use of closed network connection"

}  // namespace corvex::net
