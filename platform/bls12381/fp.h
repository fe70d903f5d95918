// The base field Fp of BLS12-381: integers modulo the 381-bit prime p, held in
// Montgomery form (a·2^384 mod p) on six 64-bit limbs, always fully reduced so that
// equal values have equal limbs.
//
// Every operation here runs in time independent of the values (no branch or memory
// access depends on a limb), except Pow and PowPair, whose time depends on their public
// exponent only; Inverse too runs a fixed number of steps. Nothing allocates. Values are
// plain data: share them freely between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// The MULX/ADX product is built for x86-64 with a GNU-compatible compiler.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVEX_BLS_HAVE_ADX_KERNEL 1
#else
#define CORVEX_BLS_HAVE_ADX_KERNEL 0
#endif

namespace corvex::bls12381 {

using Limbs = std::array<uint64_t, 6>;  // little-endian 64-bit words

namespace fp_constants {
// Montgomery arithmetic on 6 limbs: the modulus, -p^-1 mod 2^64, R mod p and R^2 mod p.
inline constexpr Limbs kP = {0xb9feffffffffaaabULL, 0x1eabfffeb153ffffULL, 0x6730d2a0f6b0f624ULL,
                             0x64774b84f38512bfULL, 0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
inline constexpr uint64_t kPInv = 0x89f3fffcfffcfffdULL;
inline constexpr Limbs kOne = {0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL,
                               0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL};
inline constexpr Limbs kR2 = {0xf4df1f341c341746ULL, 0x0a76e6a609d104f1ULL, 0x8de5476c4c95b6d5ULL,
                              0x67eb88a9939d83c0ULL, 0x9a793e85b519952dULL, 0x11988fe592cae3aaULL};
// (p-1)/2, (p-3)/4, (p+1)/4 and p-2: exponents for the square test, roots and inverses.
inline constexpr Limbs kPMinus1Half = {0xdcff7fffffffd555ULL, 0x0f55ffff58a9ffffULL,
                                       0xb39869507b587b12ULL, 0xb23ba5c279c2895fULL,
                                       0x258dd3db21a5d66bULL, 0x0d0088f51cbff34dULL};
inline constexpr Limbs kPMinus3Quarter = {0xee7fbfffffffeaaaULL, 0x07aaffffac54ffffULL,
                                          0xd9cc34a83dac3d89ULL, 0xd91dd2e13ce144afULL,
                                          0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};
inline constexpr Limbs kPPlus1Quarter = {0xee7fbfffffffeaabULL, 0x07aaffffac54ffffULL,
                                         0xd9cc34a83dac3d89ULL, 0xd91dd2e13ce144afULL,
                                         0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};
inline constexpr Limbs kPMinus2 = {0xb9feffffffffaaa9ULL, 0x1eabfffeb153ffffULL,
                                   0x6730d2a0f6b0f624ULL, 0x64774b84f38512bfULL,
                                   0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
}  // namespace fp_constants

struct Fp {
  Limbs v{};  // Montgomery form, < p

  static constexpr Fp Zero() { return Fp{}; }
  static constexpr Fp One() { return Fp{fp_constants::kOne}; }
  // The element with the given (small, ordinary) value.
  static Fp FromUint(uint64_t n);
  // The element with the ordinary value `l`, which must be below p.
  static Fp FromCanonical(const Limbs& l);
  // Reads a 48-byte big-endian integer; nullopt when it is not below p.
  static std::optional<Fp> FromBytes(std::span<const uint8_t, 48> in);
  // Reduces a 64-byte big-endian integer modulo p (used by hashing to the field).
  static Fp FromWideBytes(std::span<const uint8_t, 64> in);
  void ToBytes(std::span<uint8_t, 48> out) const;
  Limbs ToCanonical() const;

  bool IsZero() const;
  bool IsOne() const { return *this == One(); }
  // Lowest bit of the ordinary value (sgn0 of hashing to the curve).
  bool IsOdd() const { return ToCanonical()[0] & 1; }
  // Whether the ordinary value exceeds (p-1)/2, the "larger" of y and -y in the
  // compressed point forms.
  bool IsLexLargest() const;

  Fp Square() const;
  Fp Double() const;
  Fp Inverse() const;  // zero maps to zero
  // a^e for a public exponent e (little-endian words).
  Fp Pow(std::span<const uint64_t> e) const;
  // a^e and b^e for one public exponent, their products interleaved: two independent
  // chains keep the processor busier than one, so the pair costs well under two Pows.
  static void PowPair(Fp* a, Fp* b, std::span<const uint64_t> e);
  bool IsSquare() const;
  // A square root when one exists.
  std::optional<Fp> Sqrt() const;

  // mask is all ones or all zeros: returns a when set, else b.
  static Fp Select(uint64_t mask, const Fp& a, const Fp& b);

  friend bool operator==(const Fp& a, const Fp& b) {
    uint64_t d = 0;
    for (size_t i = 0; i < 6; ++i) d |= a.v[i] ^ b.v[i];
    return d == 0;
  }
};

namespace fp_detail {
using u128 = unsigned __int128;

// r = a - p when a >= p, else a; a < 2p and fits 6 limbs plus the carry word `hi`.
inline void ReduceOnce(uint64_t r[6], const uint64_t a[6], uint64_t hi) {
  uint64_t s[6];
  uint64_t borrow = 0;
  for (size_t i = 0; i < 6; ++i) {
    u128 d = (u128)a[i] - fp_constants::kP[i] - borrow;
    s[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  // borrow left after subtracting from hi:a means a < p: keep a.
  uint64_t keep = 0 - (uint64_t)(borrow > hi);
  for (size_t i = 0; i < 6; ++i) r[i] = (a[i] & keep) | (s[i] & ~keep);
}

// Montgomery product a·b/2^384 mod p (CIOS). The top word of p is below 2^62, so the
// running value never needs a seventh word and each round carries in two 64-bit
// chains. Written out with named words so that they stay in registers. Kept out of line:
// inlined into chains of products (powers, point formulas) it made them 2.4 times slower.
// The fallback where MULX/ADX are missing, and the reference the assembly is tested
// against.
[[gnu::noinline]] inline void MontMulPortable(uint64_t r[6], const uint64_t a[6],
                                              const uint64_t b[6]) {
  using fp_constants::kP;
  const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0;
#define CORVEX_BLS_STEP(aj, tj, pj, tprev) \
  x = (u128)aj * bi + tj + hi_a;           \
  hi_a = (uint64_t)(x >> 64);              \
  tj = (uint64_t)x;                        \
  x = (u128)m * pj + tj + hi_c;            \
  hi_c = (uint64_t)(x >> 64);              \
  tprev = (uint64_t)x;
#pragma GCC unroll 6
  for (size_t i = 0; i < 6; ++i) {
    const uint64_t bi = b[i];
    u128 x = (u128)a0 * bi + t0;
    uint64_t hi_a = (uint64_t)(x >> 64);
    t0 = (uint64_t)x;
    const uint64_t m = t0 * fp_constants::kPInv;
    x = (u128)m * kP[0] + t0;
    uint64_t hi_c = (uint64_t)(x >> 64);
    CORVEX_BLS_STEP(a1, t1, kP[1], t0)
    CORVEX_BLS_STEP(a2, t2, kP[2], t1)
    CORVEX_BLS_STEP(a3, t3, kP[3], t2)
    CORVEX_BLS_STEP(a4, t4, kP[4], t3)
    CORVEX_BLS_STEP(a5, t5, kP[5], t4)
    t5 = hi_c + hi_a;
  }
#undef CORVEX_BLS_STEP
  const uint64_t t[6] = {t0, t1, t2, t3, t4, t5};
  ReduceOnce(r, t, 0);
}

#if CORVEX_BLS_HAVE_ADX_KERNEL
// The same product with MULX/ADCX/ADOX (fp_adx.cpp); only call it when CpuHasMulxAdx().
void MontMulAdx(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]);
// a·a/2^384 mod p with the same instructions: fifteen word products fewer than MontMulAdx.
void MontSquareAdx(uint64_t r[6], const uint64_t a[6]);
// Whether this processor has BMI2 and ADX.
bool CpuHasMulxAdx();
// CpuHasMulxAdx(), read once at start-up (false until then).
extern const bool kUseMulxAdx;
// MulWidePortable and RedcPortable with the same instructions, limb for limb the same.
void MulWideAdx(uint64_t w[12], const uint64_t a[6], const uint64_t b[6]);
void RedcAdx(uint64_t r[6], const uint64_t w[12]);
#endif

// Montgomery product a·b/2^384 mod p, fully reduced: the assembly where the processor
// has it, else the portable code. Both give the same limbs. r may alias a or b. The
// operands may be up to 2p (sums left unreduced): the running value then stays below
// 3p < 2^383 and the result below (4p^2 + 2^384·p)/2^384 < 1.5p, so the one conditional
// subtraction still ends below p.
inline void MontMul(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
#if CORVEX_BLS_HAVE_ADX_KERNEL
  if (kUseMulxAdx) {
    MontMulAdx(r, a, b);
    return;
  }
#endif
  MontMulPortable(r, a, b);
}

inline void MontSquare(uint64_t r[6], const uint64_t a[6]) {
#if CORVEX_BLS_HAVE_ADX_KERNEL
  if (kUseMulxAdx) {
    MontSquareAdx(r, a);
    return;
  }
#endif
  MontMulPortable(r, a, a);
}

// The two halves of a Montgomery product apart, for lazy reduction: products kept at
// twelve words are added and subtracted whole, and only each result is reduced (an Fp2
// product takes three products and two reductions instead of three full products).
//
// w = a·b in twelve words, for a, b below 2^383 (sums of two values below p may go in).
// The schoolbook rows with the low word of each finished on the way; the reference the
// assembly is tested against.
[[gnu::noinline]] inline void MulWidePortable(uint64_t w[12], const uint64_t a[6],
                                              const uint64_t b[6]) {
  uint64_t t[12] = {};
  for (size_t i = 0; i < 6; ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < 6; ++j) {
      u128 x = (u128)a[j] * b[i] + t[i + j] + carry;
      t[i + j] = (uint64_t)x;
      carry = (uint64_t)(x >> 64);
    }
    t[i + 6] = carry;
  }
  for (size_t i = 0; i < 12; ++i) w[i] = t[i];
}

// r = w/2^384 mod p, fully reduced, for w below p·2^384 (so that the result before the
// last subtraction is below 2p): six reduction rounds, each clearing one low word.
[[gnu::noinline]] inline void RedcPortable(uint64_t r[6], const uint64_t w[12]) {
  uint64_t t[13];
  for (size_t i = 0; i < 12; ++i) t[i] = w[i];
  t[12] = 0;
  for (size_t i = 0; i < 6; ++i) {
    const uint64_t m = t[i] * fp_constants::kPInv;
    uint64_t carry = 0;
    for (size_t j = 0; j < 6; ++j) {
      u128 x = (u128)m * fp_constants::kP[j] + t[i + j] + carry;
      t[i + j] = (uint64_t)x;
      carry = (uint64_t)(x >> 64);
    }
    for (size_t k = i + 6; k < 13; ++k) {  // to the top every time: no branch on values
      u128 x = (u128)t[k] + carry;
      t[k] = (uint64_t)x;
      carry = (uint64_t)(x >> 64);
    }
  }
  ReduceOnce(r, t + 6, t[12]);
}

// The twelve-word product and the reduction: the assembly where the processor has it.
inline void MulWide(uint64_t w[12], const uint64_t a[6], const uint64_t b[6]) {
#if CORVEX_BLS_HAVE_ADX_KERNEL
  if (kUseMulxAdx) {
    MulWideAdx(w, a, b);
    return;
  }
#endif
  MulWidePortable(w, a, b);
}

inline void Redc(uint64_t r[6], const uint64_t w[12]) {
#if CORVEX_BLS_HAVE_ADX_KERNEL
  if (kUseMulxAdx) {
    RedcAdx(r, w);
    return;
  }
#endif
  RedcPortable(r, w);
}

// Twelve-word r = a - b; returns the borrow (1 when a < b). r may alias a or b.
inline uint64_t SubWide(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]) {
#if defined(__x86_64__)
  // One sbb chain (the loop below compiles to a slower sequence).
  unsigned char borrow = 0;
  unsigned long long d;
#pragma GCC unroll 12
  for (size_t i = 0; i < 12; ++i) {
    borrow = _subborrow_u64(borrow, a[i], b[i], &d);
    r[i] = d;
  }
  return borrow;
#else
  uint64_t borrow = 0;
  for (size_t i = 0; i < 12; ++i) {
    u128 d = (u128)a[i] - b[i] - borrow;
    r[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  return borrow;
#endif
}

// Twelve-word r = a + b, for sums that stay below 2^768 (the callers' stay below p·2^384).
inline void AddWide(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]) {
#if defined(__x86_64__)
  unsigned char carry = 0;
  unsigned long long s;
#pragma GCC unroll 12
  for (size_t i = 0; i < 12; ++i) {
    carry = _addcarry_u64(carry, a[i], b[i], &s);
    r[i] = s;
  }
#else
  uint64_t carry = 0;
  for (size_t i = 0; i < 12; ++i) {
    u128 c = (u128)a[i] + b[i] + carry;
    r[i] = (uint64_t)c;
    carry = (uint64_t)(c >> 64);
  }
#endif
}

// Twelve-word r = a - b, plus p·2^384 when a < b: the same value modulo p, and below
// p·2^384 for a, b below p^2, as Redc needs. Masked, no branch.
inline void SubWideModPR(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]) {
  const uint64_t mask = 0 - SubWide(r, a, b);
#if defined(__x86_64__)
  unsigned char carry = 0;
  unsigned long long c;
#pragma GCC unroll 6
  for (size_t i = 0; i < 6; ++i) {
    carry = _addcarry_u64(carry, r[6 + i], fp_constants::kP[i] & mask, &c);
    r[6 + i] = c;
  }
#else
  uint64_t carry = 0;
  for (size_t i = 0; i < 6; ++i) {
    u128 c = (u128)r[6 + i] + (fp_constants::kP[i] & mask) + carry;
    r[6 + i] = (uint64_t)c;
    carry = (uint64_t)(c >> 64);
  }
#endif
}

// Twelve-word r = a + b, less p·2^384 when the sum reaches it: for a, b below p·2^384 the
// result is too (the same value modulo p, as Redc takes it). Masked, no branch.
inline void AddWideModPR(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]) {
  AddWide(r, a, b);  // below 2p·2^384 < 2^766
  uint64_t t[6];
  uint64_t borrow = 0;
  for (size_t i = 0; i < 6; ++i) {
    u128 d = (u128)r[6 + i] - fp_constants::kP[i] - borrow;
    t[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  const uint64_t keep = 0 - borrow;  // all ones when the top half is below p
  for (size_t i = 0; i < 6; ++i) r[6 + i] = (r[6 + i] & keep) | (t[i] & ~keep);
}

// r = a + b without the reduction: below 2p < 2^383 for a, b < p, only for MontMul.
inline void AddUnreduced(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
#if defined(__x86_64__)
  // One adc chain (the loop below compiles to a slower sequence).
  unsigned char c = 0;
  unsigned long long s;
#pragma GCC unroll 6
  for (size_t i = 0; i < 6; ++i) {
    c = _addcarry_u64(c, a[i], b[i], &s);
    r[i] = s;
  }
#else
  uint64_t carry = 0;
  for (size_t i = 0; i < 6; ++i) {
    u128 c = (u128)a[i] + b[i] + carry;
    r[i] = (uint64_t)c;
    carry = (uint64_t)(c >> 64);
  }
#endif
}

// r = p - a for a <= p, without the reduction (p itself for a = 0): only for MontMul and
// AddUnreduced, whose bounds it keeps.
inline void SubUnreducedFromP(uint64_t r[6], const uint64_t a[6]) {
#if defined(__x86_64__)
  unsigned char b = 0;
  unsigned long long d;
#pragma GCC unroll 6
  for (size_t i = 0; i < 6; ++i) {
    b = _subborrow_u64(b, fp_constants::kP[i], a[i], &d);
    r[i] = d;
  }
#else
  uint64_t borrow = 0;
  for (size_t i = 0; i < 6; ++i) {
    u128 d = (u128)fp_constants::kP[i] - a[i] - borrow;
    r[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
#endif
}

// r = a + b mod p for a, b < p, portable: the reference for the assembly below.
inline void AddPortable(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
  uint64_t s[6];
  uint64_t carry = 0;
  for (size_t i = 0; i < 6; ++i) {
    u128 c = (u128)a[i] + b[i] + carry;
    s[i] = (uint64_t)c;
    carry = (uint64_t)(c >> 64);
  }
  ReduceOnce(r, s, carry);
}

// r = a - b mod p for a, b < p, portable.
inline void SubPortable(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
  uint64_t s[6];
  uint64_t borrow = 0;
  for (size_t i = 0; i < 6; ++i) {
    u128 d = (u128)a[i] - b[i] - borrow;
    s[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  // On a borrow add p back, masked so that the work is the same either way.
  uint64_t mask = 0 - borrow;
  uint64_t carry = 0;
  for (size_t i = 0; i < 6; ++i) {
    u128 c = (u128)s[i] + (fp_constants::kP[i] & mask) + carry;
    r[i] = (uint64_t)c;
    carry = (uint64_t)(c >> 64);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVEX_BLS_HAVE_ADD_KERNEL 1
// The same sums with one carry chain each (the compiler turns the loops above into long
// sequences that ran at about half the speed of a product). Plain x86-64 instructions,
// no CPUID check needed. The candidate results are stored to r first and the final pick
// is a cmov from there, so nothing branches on the values. r may alias a or b: both are
// read before r is written. The words read and written are named as memory operands (and
// nothing else is clobbered), so the compiler keeps other values where they are and
// drops stores that no statement reads.
inline void Add(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
  using fp_constants::kP;
  uint64_t t0, t1, t2, t3, t4, t5;
  // a + b < 2p < 2^382: no carry out of the top word. s - p borrows exactly when s < p,
  // and then s (in r) is put back.
  __asm__ volatile(
      "movq 0(%[a]), %[t0]\n\t"
      "addq 0(%[b]), %[t0]\n\t"
      "movq 8(%[a]), %[t1]\n\t"
      "adcq 8(%[b]), %[t1]\n\t"
      "movq 16(%[a]), %[t2]\n\t"
      "adcq 16(%[b]), %[t2]\n\t"
      "movq 24(%[a]), %[t3]\n\t"
      "adcq 24(%[b]), %[t3]\n\t"
      "movq 32(%[a]), %[t4]\n\t"
      "adcq 32(%[b]), %[t4]\n\t"
      "movq 40(%[a]), %[t5]\n\t"
      "adcq 40(%[b]), %[t5]\n\t"
      "movq %[t0], 0(%[r])\n\t"
      "movq %[t1], 8(%[r])\n\t"
      "movq %[t2], 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      "movq %[t4], 32(%[r])\n\t"
      "movq %[t5], 40(%[r])\n\t"
      "subq 0(%[p]), %[t0]\n\t"
      "sbbq 8(%[p]), %[t1]\n\t"
      "sbbq 16(%[p]), %[t2]\n\t"
      "sbbq 24(%[p]), %[t3]\n\t"
      "sbbq 32(%[p]), %[t4]\n\t"
      "sbbq 40(%[p]), %[t5]\n\t"
      "cmovcq 0(%[r]), %[t0]\n\t"
      "cmovcq 8(%[r]), %[t1]\n\t"
      "cmovcq 16(%[r]), %[t2]\n\t"
      "cmovcq 24(%[r]), %[t3]\n\t"
      "cmovcq 32(%[r]), %[t4]\n\t"
      "cmovcq 40(%[r]), %[t5]\n\t"
      "movq %[t0], 0(%[r])\n\t"
      "movq %[t1], 8(%[r])\n\t"
      "movq %[t2], 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      "movq %[t4], 32(%[r])\n\t"
      "movq %[t5], 40(%[r])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), "=m"(*reinterpret_cast<uint64_t(*)[6]>(r))
      : [r] "r"(r), [a] "r"(a), [b] "r"(b), [p] "r"(kP.data()),
        "m"(*reinterpret_cast<const uint64_t(*)[6]>(a)),
        "m"(*reinterpret_cast<const uint64_t(*)[6]>(b))
      : "cc");
}

inline void Sub(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
  using fp_constants::kP;
  uint64_t t0, t1, t2, t3, t4, t5, borrow;
  // d = a - b goes to r; borrow is all ones when it wrapped, and then d + p (in the
  // registers) replaces it. The cmov keeps d from r when there was no borrow.
  __asm__ volatile(
      "movq 0(%[a]), %[t0]\n\t"
      "subq 0(%[b]), %[t0]\n\t"
      "movq 8(%[a]), %[t1]\n\t"
      "sbbq 8(%[b]), %[t1]\n\t"
      "movq 16(%[a]), %[t2]\n\t"
      "sbbq 16(%[b]), %[t2]\n\t"
      "movq 24(%[a]), %[t3]\n\t"
      "sbbq 24(%[b]), %[t3]\n\t"
      "movq 32(%[a]), %[t4]\n\t"
      "sbbq 32(%[b]), %[t4]\n\t"
      "movq 40(%[a]), %[t5]\n\t"
      "sbbq 40(%[b]), %[t5]\n\t"
      "sbbq %[borrow], %[borrow]\n\t"
      "movq %[t0], 0(%[r])\n\t"
      "movq %[t1], 8(%[r])\n\t"
      "movq %[t2], 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      "movq %[t4], 32(%[r])\n\t"
      "movq %[t5], 40(%[r])\n\t"
      "addq 0(%[p]), %[t0]\n\t"
      "adcq 8(%[p]), %[t1]\n\t"
      "adcq 16(%[p]), %[t2]\n\t"
      "adcq 24(%[p]), %[t3]\n\t"
      "adcq 32(%[p]), %[t4]\n\t"
      "adcq 40(%[p]), %[t5]\n\t"
      "testq %[borrow], %[borrow]\n\t"
      "cmovzq 0(%[r]), %[t0]\n\t"
      "cmovzq 8(%[r]), %[t1]\n\t"
      "cmovzq 16(%[r]), %[t2]\n\t"
      "cmovzq 24(%[r]), %[t3]\n\t"
      "cmovzq 32(%[r]), %[t4]\n\t"
      "cmovzq 40(%[r]), %[t5]\n\t"
      "movq %[t0], 0(%[r])\n\t"
      "movq %[t1], 8(%[r])\n\t"
      "movq %[t2], 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      "movq %[t4], 32(%[r])\n\t"
      "movq %[t5], 40(%[r])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [borrow] "=&r"(borrow), "=m"(*reinterpret_cast<uint64_t(*)[6]>(r))
      : [r] "r"(r), [a] "r"(a), [b] "r"(b), [p] "r"(kP.data()),
        "m"(*reinterpret_cast<const uint64_t(*)[6]>(a)),
        "m"(*reinterpret_cast<const uint64_t(*)[6]>(b))
      : "cc");
}
#else
#define CORVEX_BLS_HAVE_ADD_KERNEL 0
inline void Add(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) { AddPortable(r, a, b); }
inline void Sub(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) { SubPortable(r, a, b); }
#endif
}  // namespace fp_detail

inline Fp operator+(const Fp& a, const Fp& b) {
  Fp r;
  fp_detail::Add(r.v.data(), a.v.data(), b.v.data());
  return r;
}
inline Fp operator-(const Fp& a, const Fp& b) {
  Fp r;
  fp_detail::Sub(r.v.data(), a.v.data(), b.v.data());
  return r;
}
inline Fp operator-(const Fp& a) { return Fp::Zero() - a; }
inline Fp operator*(const Fp& a, const Fp& b) {
  Fp r;
  fp_detail::MontMul(r.v.data(), a.v.data(), b.v.data());
  return r;
}
inline Fp& operator+=(Fp& a, const Fp& b) { return a = a + b; }
inline Fp& operator-=(Fp& a, const Fp& b) { return a = a - b; }
inline Fp& operator*=(Fp& a, const Fp& b) { return a = a * b; }
// a·b + c·d and a·b - c·d: the names Fp2 gives its once-reduced sums of products, so that
// formulas over either field read alike. In Fp the fused product is as quick.
inline Fp MulAddMul(const Fp& a, const Fp& b, const Fp& c, const Fp& d) { return a * b + c * d; }
inline Fp MulSubMul(const Fp& a, const Fp& b, const Fp& c, const Fp& d) { return a * b - c * d; }
inline Fp Fp::Square() const {
  Fp r;
  fp_detail::MontSquare(r.v.data(), v.data());
  return r;
}
inline Fp Fp::Double() const { return *this + *this; }
inline bool operator!=(const Fp& a, const Fp& b) { return !(a == b); }

inline bool Fp::IsZero() const {
  uint64_t d = 0;
  for (uint64_t w : v) d |= w;
  return d == 0;
}

inline Fp Fp::Select(uint64_t mask, const Fp& a, const Fp& b) {
  Fp r;
  for (size_t i = 0; i < 6; ++i) r.v[i] = (a.v[i] & mask) | (b.v[i] & ~mask);
  return r;
}

}  // namespace corvex::bls12381
