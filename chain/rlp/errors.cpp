/*
 * Turns an item kind into its printable name and defines the error objects that errors.h declares
 * extern. That declaration gives these namespace-scope constants external linkage; without it each
 * const would be private to its own source file.
 */
#include "chain/rlp/errors.h"

#include <fmt/format.h>

namespace corvex::rlp {

std::string String(Kind k) {
  switch (k) {
    case Kind::Byte:
      return "Byte";
    case Kind::String:
      return "String";
    case Kind::List:
      return "List";
  }
  // Reached only for a value outside the enumerators, which a cast can produce: 7 gives
  // "Unknown(7)". The switch has no default, so compilers can warn when a new kind is left out.
  return fmt::format("Unknown({})", static_cast<int>(k));
}

const Error EOL("rlp: end of list");
const Error ErrExpectedString("rlp: expected String or Byte");
const Error ErrExpectedList("rlp: expected List");
const Error ErrCanonInt("rlp: non-canonical integer format");
const Error ErrCanonSize("rlp: non-canonical size information");
const Error ErrElemTooLarge("rlp: element is larger than containing list");
const Error ErrValueTooLarge("rlp: value size exceeds available input length");
const Error ErrMoreThanOneValue("rlp: input contains more than one value");
const Error ErrTooDeep("rlp: lists nested too deeply");

namespace detail {
const Error errNotInList("rlp: call of ListEnd outside of any list");
const Error errNotAtEOL("rlp: call of ListEnd not positioned at EOL");
const Error errUintOverflow("rlp: uint overflow");
const Error errNoPointer("rlp: interface given to Decode must be a pointer");
const Error errDecodeIntoNil("rlp: pointer given to Decode must not be nil");
const Error kErrDecodeKind("rlp: decode error");
}  // namespace detail

}  // namespace corvex::rlp
