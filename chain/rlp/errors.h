// The kinds of RLP item and the package's error values.
//
// Each error value is made once at start; callers compare with them by identity
// (Error::Is or ==). The names that begin with a capital are for other packages; the
// detail:: ones are the stream's own and are exposed only so that tests can name them.
//
// Thread safety: everything here is immutable after start.
#pragma once

#include <string>

#include "platform/error/eof.h"
#include "platform/error/error.h"

namespace corvex::rlp {

// The kind of an RLP item: Byte is a single byte 0x00..0x7F that is its own encoding.
enum class Kind : int { Byte = 0, String = 1, List = 2 };

// "Byte", "String", "List", or "Unknown(n)".
std::string String(Kind k);

extern const Error EOL;                  // "rlp: end of list"
extern const Error ErrExpectedString;    // "rlp: expected String or Byte"
extern const Error ErrExpectedList;      // "rlp: expected List"
extern const Error ErrCanonInt;          // "rlp: non-canonical integer format"
extern const Error ErrCanonSize;         // "rlp: non-canonical size information"
extern const Error ErrElemTooLarge;      // "rlp: element is larger than containing list"
extern const Error ErrValueTooLarge;     // "rlp: value size exceeds available input length"
extern const Error ErrMoreThanOneValue;  // "rlp: input contains more than one value"
extern const Error ErrTooDeep;           // "rlp: lists nested too deeply"

// End of input between items ("EOF") and inside an item ("unexpected EOF"). Readers
// handed to a Stream report the end of their input with ErrEOF.
inline const Error& ErrEOF = kErrEof;
inline const Error& ErrUnexpectedEOF = kErrUnexpectedEof;

namespace detail {
extern const Error errNotInList;      // "rlp: call of ListEnd outside of any list"
extern const Error errNotAtEOL;       // "rlp: call of ListEnd not positioned at EOL"
extern const Error errUintOverflow;   // "rlp: uint overflow"
extern const Error errNoPointer;      // "rlp: interface given to Decode must be a pointer"
extern const Error errDecodeIntoNil;  // "rlp: pointer given to Decode must not be nil"
// The kind shared by every typed decoding error ("rlp: <message> for <type><path>").
extern const Error kErrDecodeKind;
}  // namespace detail

}  // namespace corvex::rlp
