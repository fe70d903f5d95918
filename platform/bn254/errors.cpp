#include "platform/bn254/errors.h"

namespace corvex::bn254 {

const Error ErrCoordinateExceedsModulus("bn256: coordinate exceeds modulus");
const Error ErrCoordinateEqualsModulus("bn256: coordinate equals modulus");
const Error ErrNotEnoughData("bn256: not enough data");
const Error ErrMalformedPoint("bn256: malformed point");

}  // namespace corvex::bn254
