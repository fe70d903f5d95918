/*
 * Defines the error values that coordinate and point decoding return, one object each, so identity
 * comparison works.
 */
#include "platform/bn254/errors.h"

namespace corvex::bn254 {

const Error kErrCoordinateExceedsModulus("bn256: coordinate exceeds modulus");
const Error kErrCoordinateEqualsModulus("bn256: coordinate equals modulus");
const Error kErrNotEnoughData("bn256: not enough data");
const Error kErrMalformedPoint("bn256: malformed point");

}  // namespace corvex::bn254
