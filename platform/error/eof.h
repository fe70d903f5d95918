// The two end-of-input sentinels of every reader in the suite: sockets, byte streams, the
// protobuf, RLP and AMF decoders, the console. Errors compare by identity, so each layer
// names these two objects (net::kErrEof, rlp::ErrEOF, ...) rather than making its own: an
// end of input raised by one layer then matches the check of any other.
//
// Thread safety: constants.
#pragma once

#include "platform/error/error.h"

namespace corvex {

inline const Error kErrEof("EOF");                       // the input ended cleanly
inline const Error kErrUnexpectedEof("unexpected EOF");  // it ended inside a unit

}  // namespace corvex
