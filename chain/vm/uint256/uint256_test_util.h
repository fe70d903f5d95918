// The reference arithmetic that U256 is checked against: GMP integers reduced modulo
// 2^256, and the two's-complement reading of a 256-bit value. For tests and fuzz targets.
#pragma once

#include <gmpxx.h>

namespace corvex::vm::uint256::testutil {

inline const mpz_class& Two256() {
  static const mpz_class v = mpz_class(1) << 256;
  return v;
}

// v modulo 2^256, a negative v becoming its two's complement.
inline mpz_class Wrap(const mpz_class& v) {
  mpz_class r = v % Two256();
  if (r < 0) r += Two256();
  return r;
}

// v (below 2^256) read as a signed 256-bit number.
inline mpz_class Signed(const mpz_class& v) {
  static const mpz_class two255 = mpz_class(1) << 255;
  return v >= two255 ? mpz_class(v - Two256()) : v;
}

}  // namespace corvex::vm::uint256::testutil
