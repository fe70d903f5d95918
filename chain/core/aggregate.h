// What the two BLS vote aggregates of the chain (the Sentrix tier's AggregatedVotes and
// the Ostrel tier's AggregatedOstrelVotes) share: their plain Merge and Pick errors and
// the arithmetic on their multiplier lists.
//
// Thread safety: the errors are made once and only read; the functions are pure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error/error.h"

namespace corvex::core {

// "Cannot merge incompatible votes": the aggregates are on other blocks (or pools), or a
// peer's malformed aggregate cannot be walked.
extern const Error ErrVotesIncompatible;
// "Signiature multipliers overflowed" (the text peers and logs already carry).
extern const Error ErrMultipliersOverflow;
// "Cannot compare incompatible votes"
extern const Error ErrVotesIncomparable;

// The aggregate's weight: how many multipliers are not zero.
inline size_t NonZeroCount(std::span<const uint32_t> multipliers) {
  return static_cast<size_t>(
      std::count_if(multipliers.begin(), multipliers.end(), [](uint32_t m) { return m != 0; }));
}

// a + b as unsigned 32-bit numbers into *sum; false when the sum wraps.
inline bool AddMultipliers(uint32_t a, uint32_t b, uint32_t* sum) {
  *sum = a + b;  // wraps modulo 2^32
  return *sum >= a && *sum >= b;
}

}  // namespace corvex::core
