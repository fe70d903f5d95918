// The tower above Fp2 that holds pairing values:
//   Fp6  = Fp2[v]/(v^3 - xi), xi = 1 + u
//   Fp12 = Fp6[w]/(w^2 - v)
// Same contract as Fp: constant time in the values, no allocation, plain data.
#pragma once

#include "platform/bls12381/fp2.h"

namespace corvex::bls12381 {

struct Fp6 {
  Fp2 c0, c1, c2;  // c0 + c1·v + c2·v^2

  static constexpr Fp6 Zero() { return Fp6{}; }
  static constexpr Fp6 One() { return Fp6{Fp2::One(), Fp2::Zero(), Fp2::Zero()}; }
  bool IsZero() const { return c0.IsZero() & c1.IsZero() & c2.IsZero(); }
  Fp6 Square() const;
  Fp6 Inverse() const;
  Fp6 MulByV() const { return Fp6{c2.MulByXi(), c0, c1}; }
  // Products with the sparse values (b0 + b1·v) and (b1·v) that line functions give.
  Fp6 MulBy01(const Fp2& b0, const Fp2& b1) const;
  Fp6 MulBy1(const Fp2& b1) const;
  friend bool operator==(const Fp6& a, const Fp6& b) {
    return (a.c0 == b.c0) & (a.c1 == b.c1) & (a.c2 == b.c2);
  }
};

Fp6 operator*(const Fp6& a, const Fp6& b);
inline Fp6 operator+(const Fp6& a, const Fp6& b) {
  return Fp6{a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2};
}
inline Fp6 operator-(const Fp6& a, const Fp6& b) {
  return Fp6{a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2};
}
inline Fp6 operator-(const Fp6& a) { return Fp6{-a.c0, -a.c1, -a.c2}; }

struct Fp12 {
  Fp6 c0, c1;  // c0 + c1·w

  static constexpr Fp12 One() { return Fp12{Fp6::One(), Fp6::Zero()}; }
  bool IsOne() const { return *this == One(); }
  Fp12 Square() const;
  Fp12 Inverse() const;
  // The p^6-power Frobenius; the inverse for values of norm one (pairing values).
  Fp12 Conjugate() const { return Fp12{c0, -c1}; }
  // The p-power Frobenius.
  Fp12 Frobenius() const;
  // Squaring for elements of the cyclotomic subgroup (after the easy part of the
  // final exponentiation), cheaper than Square.
  Fp12 CyclotomicSquare() const;
  // Karabina's compressed squaring, for runs of squarings in the cyclotomic subgroup:
  // there the four coefficients c0.c1, c0.c2, c1.c0 and c1.c2 determine the value, and
  // CompressedSquare squares them (two thirds of CyclotomicSquare's work), leaving c0.c0
  // and c1.c1 zero. Decompress fills those two back in on every value, with one inversion
  // for all; it needs c1.c0 non-zero and returns false, changing nothing, when a value
  // has it zero. Time depends on the values (public pairing values only).
  Fp12 CompressedSquare() const;
  static bool Decompress(std::span<Fp12> values);
  // Multiplication by a line value a + b·w^2 + c·w^3 (= (a + b·v) + (c·v)·w).
  Fp12 MulByLine(const Fp2& a, const Fp2& b, const Fp2& c) const;
  // a^e for a public exponent; Cyclotomic selects the cheaper squaring (only valid in
  // the cyclotomic subgroup).
  Fp12 Pow(std::span<const uint64_t> e, bool cyclotomic) const;

  // The twelve Fp coefficients in the order c0.c0.c0, c0.c0.c1, c0.c1.c0, ... c1.c2.c1,
  // each 48 bytes big-endian (576 bytes).
  void ToBytes(std::span<uint8_t, 576> out) const;

  friend bool operator==(const Fp12& a, const Fp12& b) { return (a.c0 == b.c0) & (a.c1 == b.c1); }
  friend bool operator!=(const Fp12& a, const Fp12& b) { return !(a == b); }
};

Fp12 operator*(const Fp12& a, const Fp12& b);
inline Fp12& operator*=(Fp12& a, const Fp12& b) { return a = a * b; }

namespace tower_constants {
// xi^(1(p-1)/6)
inline constexpr Fp2 kFrob1 =
    Fp2{Fp{{0x07089552b319d465ULL, 0xc6695f92b50a8313ULL, 0x97e83cccd117228fULL,
            0xa35baecab2dc29eeULL, 0x1ce393ea5daace4dULL, 0x08f2220fb0fb66ebULL}},
        Fp{{0xb2f66aad4ce5d646ULL, 0x5842a06bfc497cecULL, 0xcf4895d42599d394ULL,
            0xc11b9cba40a8e8d0ULL, 0x2e3813cbe5a0de89ULL, 0x110eefda88847fafULL}}};
// xi^(2(p-1)/6)
inline constexpr Fp2 kFrob2 =
    Fp2{Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
            0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL}},
        Fp{{0xcd03c9e48671f071ULL, 0x5dab22461fcda5d2ULL, 0x587042afd3851b95ULL,
            0x8eb60ebe01bacb9eULL, 0x03f97d6e83d050d2ULL, 0x18f0206554638741ULL}}};
// xi^(3(p-1)/6)
inline constexpr Fp2 kFrob3 =
    Fp2{Fp{{0x7bcfa7a25aa30fdaULL, 0xdc17dec12a927e7cULL, 0x2f088dd86b4ebef1ULL,
            0xd1ca2087da74d4a7ULL, 0x2da2596696cebc1dULL, 0x0e2b7eedbbfd87d2ULL}},
        Fp{{0x7bcfa7a25aa30fdaULL, 0xdc17dec12a927e7cULL, 0x2f088dd86b4ebef1ULL,
            0xd1ca2087da74d4a7ULL, 0x2da2596696cebc1dULL, 0x0e2b7eedbbfd87d2ULL}}};
// xi^(4(p-1)/6)
inline constexpr Fp2 kFrob4 =
    Fp2{Fp{{0x890dc9e4867545c3ULL, 0x2af322533285a5d5ULL, 0x50880866309b7e2cULL,
            0xa20d1b8c7e881024ULL, 0x14e4f04fe2db9068ULL, 0x14e56d3f1564853aULL}},
        Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
            0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL}}};
// xi^(5(p-1)/6)
inline constexpr Fp2 kFrob5 =
    Fp2{Fp{{0x82d83cf50dbce43fULL, 0xa2813e53df9d018fULL, 0xc6f0caa53c65e181ULL,
            0x7525cf528d50fe95ULL, 0x4a85ed50f4798a6bULL, 0x171da0fd6cf8eebdULL}},
        Fp{{0x3726c30af242c66cULL, 0x7c2ac1aad1b6fe70ULL, 0xa04007fbba4b14a2ULL,
            0xef517c3266341429ULL, 0x0095ba654ed2226bULL, 0x02e370eccc86f7ddULL}}};
}  // namespace tower_constants

}  // namespace corvex::bls12381
