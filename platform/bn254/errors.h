// The error values of the BN254 arithmetic, made once at start; compare by identity
// (Error::Is or ==). Only decoding fails: no arithmetic operation reports an error.
//
// Thread safety: immutable after start.
#pragma once

#include "platform/error/error.h"

namespace corvex::bn254 {

extern const Error ErrCoordinateExceedsModulus;  // "bn256: coordinate exceeds modulus"
extern const Error ErrCoordinateEqualsModulus;   // "bn256: coordinate equals modulus"
extern const Error ErrNotEnoughData;             // "bn256: not enough data"
extern const Error ErrMalformedPoint;            // "bn256: malformed point"

}  // namespace corvex::bn254
