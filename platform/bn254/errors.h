// The error values of the BN254 arithmetic, made once at start; compare by identity
// (Error::Is or ==). Only decoding fails: no arithmetic operation reports an error.
//
// Thread safety: immutable after start.
#pragma once

#include "platform/error/error.h"

namespace corvex::bn254 {

extern const Error kErrCoordinateExceedsModulus;  // "bn256: coordinate exceeds modulus"
extern const Error kErrCoordinateEqualsModulus;   // "bn256: coordinate equals modulus"
extern const Error kErrNotEnoughData;             // "bn256: not enough data"
extern const Error kErrMalformedPoint;            // "bn256: malformed point"

}  // namespace corvex::bn254
