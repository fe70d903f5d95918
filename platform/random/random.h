// RandomSource: where key generation and IVs draw their bytes from.
//
// SystemRandom() is the operating system's cryptographic generator (through OpenSSL).
// Tests hand in their own deterministic source to get repeatable keys.
//
// Thread safety: SystemRandom() may be read from any thread at once; other sources say
// their own contract.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error/error.h"

namespace corvex {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`, or fails; a short read is an error.
  virtual Status Read(std::span<uint8_t> out) = 0;
};

RandomSource& SystemRandom();

}  // namespace corvex
