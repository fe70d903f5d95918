// Taking raw RLP bytes apart without decoding them. Nothing is copied: contents and
// rests are views into the input. A short input fails with ErrUnexpectedEOF.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>

#include "chain/rlp/errors.h"

namespace corvex::rlp {

struct SplitResult {
  rlp::Kind kind;
  std::span<const uint8_t> content;  // for a Byte, the byte itself
  std::span<const uint8_t> rest;     // what follows the item
};

// The first item of b.
Expected<SplitResult> Split(std::span<const uint8_t> b);

struct SplitParts {
  std::span<const uint8_t> content;
  std::span<const uint8_t> rest;
};
// The first item of b, which must be a string or byte (else ErrExpectedString).
Expected<SplitParts> SplitString(std::span<const uint8_t> b);
// The first item of b, which must be a list (else ErrExpectedList).
Expected<SplitParts> SplitList(std::span<const uint8_t> b);

// The number of items in b, one after another.
Expected<size_t> CountValues(std::span<const uint8_t> b);

}  // namespace corvex::rlp
