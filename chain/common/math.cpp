/*
 * Helpers over GMP for 256-bit arithmetic and big-endian byte output. The power-of-two constants
 * are function-local statics, built on first use and then shared by reference, so they do not
 * depend on initialization order across translation units. The byte writers build on Magnitude,
 * which drops the sign.
 */
#include "chain/common/math.h"

#include <algorithm>

namespace corvex::common::math {
namespace {
mpz_class Pow2(unsigned long e) {
  mpz_class v;
  mpz_ui_pow_ui(v.get_mpz_t(), 2, e);
  return v;
}

std::vector<uint8_t> Magnitude(const mpz_class& n) {
  std::vector<uint8_t> out((mpz_sizeinbase(n.get_mpz_t(), 2) + 7) / 8);
  // Zero needs its own exit: mpz_sizeinbase reports 1 digit for it, yet its magnitude is the empty
  // byte string.
  if (sgn(n) == 0) return {};
  size_t written = 0;
  mpz_export(out.data(), &written, 1, 1, 1, 0, n.get_mpz_t());
  out.resize(written);
  return out;
}
}  // namespace

const mpz_class& tt255Val() {
  static const mpz_class v = Pow2(255);
  return v;
}
const mpz_class& tt256Val() {
  static const mpz_class v = Pow2(256);
  return v;
}
const mpz_class& tt256m1Val() {
  static const mpz_class v = Pow2(256) - 1;
  return v;
}
const mpz_class& tt63Val() {
  static const mpz_class v = Pow2(63);
  return v;
}
const mpz_class& MaxBig256Val() {
  static const mpz_class v = tt256m1Val();
  return v;
}
const mpz_class& MaxBig63Val() {
  static const mpz_class v = Pow2(63) - 1;
  return v;
}

mpz_class BigPow(int64_t a, int64_t b) {
  // A negative exponent also yields 1, not a fraction.
  if (b <= 0) return 1;
  mpz_class base;
  mpz_set_si(base.get_mpz_t(), static_cast<long>(a));
  mpz_class r;
  mpz_pow_ui(r.get_mpz_t(), base.get_mpz_t(), static_cast<unsigned long>(b));
  return r;
}

// Reads a 256-bit word as two's complement: 2^256 - 1 becomes -1. Expects x in [0, 2^256), as
// nothing is reduced here.
mpz_class S256(const mpz_class& x) {
  if (x < tt255Val()) return x;
  return x - tt256Val();
}

// Square-and-multiply modulo 2^256, lowest bit first. For 3^5 (binary 101) result goes 3, then 3 *
// 81 = 243. The caller's base is overwritten by the squarings, so pass a copy if it is needed
// afterwards.
mpz_class Exp(mpz_class& base, const mpz_class& exponent) {
  const mpz_class& mask = tt256m1Val();
  mpz_class result = 1;
  const size_t words = mpz_size(exponent.get_mpz_t());
  for (size_t w = 0; w < words; ++w) {
    mp_limb_t word = mpz_getlimbn(exponent.get_mpz_t(), static_cast<mp_size_t>(w));
    for (int bit = 0; bit < GMP_NUMB_BITS; ++bit) {
      if ((word >> bit) & 1) {
        result *= base;
        mpz_and(result.get_mpz_t(), result.get_mpz_t(), mask.get_mpz_t());
      }
      base *= base;
      mpz_and(base.get_mpz_t(), base.get_mpz_t(), mask.get_mpz_t());
    }
  }
  return result;
}

void ReadBits(const mpz_class& n, std::span<uint8_t> buf) {
  std::vector<uint8_t> mag = Magnitude(n);
  size_t count = std::min(mag.size(), buf.size());
  // Right-aligned copy: a short buf keeps only the low bytes, and leading bytes of a longer one
  // are left as they were, so callers zero it first.
  for (size_t i = 0; i < count; ++i) buf[buf.size() - 1 - i] = mag[mag.size() - 1 - i];
}

std::vector<uint8_t> PaddedBigBytes(const mpz_class& n, size_t size) {
  size_t bitlen = sgn(n) == 0 ? 0 : mpz_sizeinbase(n.get_mpz_t(), 2);
  // Returns the full magnitude when it fills or exceeds size, so nothing is cut: 0x010000 with
  // size 2 gives three bytes, while 256 has 9 bits, 9 / 8 = 1, and is padded to 01 00.
  if (bitlen / 8 >= size) return Magnitude(n);
  std::vector<uint8_t> out(size, 0);
  ReadBits(n, out);
  return out;
}

}  // namespace corvex::common::math
