// Operations on 256-bit words over GMP integers (namespace math): signed reading (S256),
// exponentiation modulo 2^256 (Exp), powers (BigPow), and fixed-width byte forms
// (ReadBits, PaddedBigBytes).
//
// Thread safety: pure functions, except that Exp uses its base as working storage; a base
// shared between threads must not be passed to it. The constants are made once on first
// use and never changed.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <span>
#include <vector>

namespace corvex::common::math {

const mpz_class& tt255Val();      // 2^255
const mpz_class& tt256Val();      // 2^256
const mpz_class& tt256m1Val();    // 2^256 - 1
const mpz_class& tt63Val();       // 2^63
const mpz_class& MaxBig256Val();  // 2^256 - 1 (a number of its own)
const mpz_class& MaxBig63Val();   // 2^63 - 1

// a^b; 1 when b <= 0.
mpz_class BigPow(int64_t a, int64_t b);
// x when x < 2^255 (negative values included), else x - 2^256.
mpz_class S256(const mpz_class& x);
// base^exponent mod 2^256 by square and multiply over every bit of every word of the
// exponent's magnitude (leading zero bits of the top word included). Each step keeps the
// low 256 bits of the two's complement form, so a negative base gives a non-negative
// result. base is left holding its last square.
mpz_class Exp(mpz_class& base, const mpz_class& exponent);
// Writes n's magnitude into buf from its end backwards, least significant byte first,
// until the magnitude or buf runs out; positions in front keep their values.
void ReadBits(const mpz_class& n, std::span<uint8_t> buf);
// The plain big-endian magnitude when bitlen(n)/8 >= size (it may be longer than size);
// else `size` bytes, zeros in front of the magnitude.
std::vector<uint8_t> PaddedBigBytes(const mpz_class& n, size_t size);

}  // namespace corvex::common::math
