// The primitive routines of GF(p) written out for x86-64 (GNU extended inline assembly,
// AT&T syntax, which GCC's and clang's assemblers both accept): add, subtract and negate
// on four words with the correction picked by CMOV, and the Montgomery product with
// MULX. Nothing here branches on the operands. Included by gfp.h only; call the GfP
// routines there.
#pragma once

#include <cstdint>

#include "platform/bn254/modulus.h"

namespace corvex::bn254::gfp_x86 {

// Copies with internal linkage, so that the assembly reaches them at a fixed address
// (RIP-relative) and needs no register for them.
static constexpr uint64_t kModulus[4] = {kP2[0], kP2[1], kP2[2], kP2[3]};
static constexpr uint64_t kNp0 = kNp[0];

// c = a + b mod p for a, b < p: s = a + b, then s - p unless that borrows.
inline void Add(uint64_t c[4], const uint64_t a[4], const uint64_t b[4]) {
  const uint64_t* p = kModulus;
  uint64_t s0 = a[0], s1 = a[1], s2 = a[2], s3 = a[3], d0, d1, d2, d3;
  __asm__(
      "addq 0(%[b]), %[s0]\n\t"
      "adcq 8(%[b]), %[s1]\n\t"
      "adcq 16(%[b]), %[s2]\n\t"
      "adcq 24(%[b]), %[s3]\n\t"
      "movq %[s0], %[d0]\n\t"
      "movq %[s1], %[d1]\n\t"
      "movq %[s2], %[d2]\n\t"
      "movq %[s3], %[d3]\n\t"
      "subq 0(%[p]), %[d0]\n\t"
      "sbbq 8(%[p]), %[d1]\n\t"
      "sbbq 16(%[p]), %[d2]\n\t"
      "sbbq 24(%[p]), %[d3]\n\t"
      "cmovcq %[s0], %[d0]\n\t"
      "cmovcq %[s1], %[d1]\n\t"
      "cmovcq %[s2], %[d2]\n\t"
      "cmovcq %[s3], %[d3]\n\t"
      : [s0] "+&r"(s0), [s1] "+&r"(s1), [s2] "+&r"(s2), [s3] "+&r"(s3), [d0] "=&r"(d0),
        [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3)
      : [b] "r"(b), [p] "r"(p)
      : "cc", "memory");
  c[0] = d0;
  c[1] = d1;
  c[2] = d2;
  c[3] = d3;
}

// c = a - b mod p: d = a - b, e = d + p, and d kept when the subtraction did not borrow.
inline void Sub(uint64_t c[4], const uint64_t a[4], const uint64_t b[4]) {
  const uint64_t* p = kModulus;
  uint64_t d0 = a[0], d1 = a[1], d2 = a[2], d3 = a[3], e0, e1, e2, e3, mask;
  __asm__(
      "subq 0(%[b]), %[d0]\n\t"
      "sbbq 8(%[b]), %[d1]\n\t"
      "sbbq 16(%[b]), %[d2]\n\t"
      "sbbq 24(%[b]), %[d3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movq %[d0], %[e0]\n\t"
      "movq %[d1], %[e1]\n\t"
      "movq %[d2], %[e2]\n\t"
      "movq %[d3], %[e3]\n\t"
      "addq 0(%[p]), %[e0]\n\t"
      "adcq 8(%[p]), %[e1]\n\t"
      "adcq 16(%[p]), %[e2]\n\t"
      "adcq 24(%[p]), %[e3]\n\t"
      "testq %[m], %[m]\n\t"
      "cmovzq %[d0], %[e0]\n\t"
      "cmovzq %[d1], %[e1]\n\t"
      "cmovzq %[d2], %[e2]\n\t"
      "cmovzq %[d3], %[e3]\n\t"
      : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [e0] "=&r"(e0),
        [e1] "=&r"(e1), [e2] "=&r"(e2), [e3] "=&r"(e3), [m] "=&r"(mask)
      : [b] "r"(b), [p] "r"(p)
      : "cc", "memory");
  c[0] = e0;
  c[1] = e1;
  c[2] = e2;
  c[3] = e3;
}

// c = -a mod p: d = p - a, then d - p unless that borrows (so that -0 is 0, not p).
inline void Neg(uint64_t c[4], const uint64_t a[4]) {
  const uint64_t* p = kModulus;
  uint64_t d0 = p[0], d1 = p[1], d2 = p[2], d3 = p[3], e0, e1, e2, e3;
  __asm__(
      "subq 0(%[a]), %[d0]\n\t"
      "sbbq 8(%[a]), %[d1]\n\t"
      "sbbq 16(%[a]), %[d2]\n\t"
      "sbbq 24(%[a]), %[d3]\n\t"
      "movq %[d0], %[e0]\n\t"
      "movq %[d1], %[e1]\n\t"
      "movq %[d2], %[e2]\n\t"
      "movq %[d3], %[e3]\n\t"
      "subq 0(%[p]), %[e0]\n\t"
      "sbbq 8(%[p]), %[e1]\n\t"
      "sbbq 16(%[p]), %[e2]\n\t"
      "sbbq 24(%[p]), %[e3]\n\t"
      "cmovcq %[d0], %[e0]\n\t"
      "cmovcq %[d1], %[e1]\n\t"
      "cmovcq %[d2], %[e2]\n\t"
      "cmovcq %[d3], %[e3]\n\t"
      : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [e0] "=&r"(e0),
        [e1] "=&r"(e1), [e2] "=&r"(e2), [e3] "=&r"(e3)
      : [a] "r"(a), [p] "r"(p)
      : "cc", "memory");
  c[0] = e0;
  c[1] = e1;
  c[2] = e2;
  c[3] = e3;
}

// One row x·rdx into l0, l1, l2, l3, h1 (the five words of the product), with x's words
// at the memory operands x0..x3.
#define CORVEX_BN254_ROW(x0, x1, x2, x3) \
  "mulxq " x0                            \
  ", %[l0], %[h0]\n\t"                   \
  "mulxq " x1                            \
  ", %[l1], %[h1]\n\t"                   \
  "addq %[h0], %[l1]\n\t"                \
  "mulxq " x2                            \
  ", %[l2], %[h0]\n\t"                   \
  "adcq %[h1], %[l2]\n\t"                \
  "mulxq " x3                            \
  ", %[l3], %[h1]\n\t"                   \
  "adcq %[h0], %[l3]\n\t"                \
  "adcq $0, %[h1]\n\t"

// t0..t4 += the row.
#define CORVEX_BN254_ACC(t0, t1, t2, t3, t4) \
  "addq %[l0], %[" #t0                       \
  "]\n\t"                                    \
  "adcq %[l1], %[" #t1                       \
  "]\n\t"                                    \
  "adcq %[l2], %[" #t2                       \
  "]\n\t"                                    \
  "adcq %[l3], %[" #t3                       \
  "]\n\t"                                    \
  "adcq %[h1], %[" #t4 "]\n\t"

// One round of the word-by-word product: t += a·b[i]; then t += m·p with
// m = t0·(-p^-1 mod 2^64), which clears t0. t4 is zero on entry; the next round takes
// t1..t4 as its t0..t3 and the cleared t0 as its t4.
#define CORVEX_BN254_ROUND(off, t0, t1, t2, t3, t4)                                               \
  "movq " #off "(%[b]), %%rdx\n\t" CORVEX_BN254_ROW("0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])") \
      CORVEX_BN254_ACC(t0, t1, t2, t3, t4) "movq %[" #t0                                          \
                                           "], %%rdx\n\t"                                         \
                                           "imulq %[np], %%rdx\n\t" CORVEX_BN254_ROW(             \
                                               "%[p0]", "%[p1]", "%[p2]", "%[p3]")                \
                                               CORVEX_BN254_ACC(t0, t1, t2, t3, t4)

// c = a·b·2^-256 mod p with MULX (BMI2). p's words and the lowest word of -p^-1 mod
// 2^256 are memory operands at fixed addresses, so that the product needs no register for
// them and fits in the fourteen that remain when the frame pointer is kept. The top word of p is
// below 2^62, so the running value stays below 2p and five words hold it; one CMOV-picked
// subtraction of p ends it.
inline void MulMulx(uint64_t c[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t0, t1, t2, t3, t4, l0, l1, l2, l3, h0, h1, rdx;
  __asm__(
      "xorl %k[t0], %k[t0]\n\t"
      "xorl %k[t1], %k[t1]\n\t"
      "xorl %k[t2], %k[t2]\n\t"
      "xorl %k[t3], %k[t3]\n\t"
      "xorl %k[t4], %k[t4]\n\t"                   //
      CORVEX_BN254_ROUND(0, t0, t1, t2, t3, t4)   //
      CORVEX_BN254_ROUND(8, t1, t2, t3, t4, t0)   //
      CORVEX_BN254_ROUND(16, t2, t3, t4, t0, t1)  //
      CORVEX_BN254_ROUND(24, t3, t4, t0, t1, t2)  //
      // The value is t4, t0, t1, t2 (low to high).
      "movq %[t4], %[l0]\n\t"
      "movq %[t0], %[l1]\n\t"
      "movq %[t1], %[l2]\n\t"
      "movq %[t2], %[l3]\n\t"
      "subq %[p0], %[l0]\n\t"
      "sbbq %[p1], %[l1]\n\t"
      "sbbq %[p2], %[l2]\n\t"
      "sbbq %[p3], %[l3]\n\t"
      "cmovcq %[t4], %[l0]\n\t"
      "cmovcq %[t0], %[l1]\n\t"
      "cmovcq %[t1], %[l2]\n\t"
      "cmovcq %[t2], %[l3]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [l0] "=&r"(l0), [l1] "=&r"(l1), [l2] "=&r"(l2), [l3] "=&r"(l3), [h0] "=&r"(h0),
        [h1] "=&r"(h1), "=&d"(rdx)
      : [a] "r"(a), [b] "r"(b), [p0] "m"(kModulus[0]), [p1] "m"(kModulus[1]), [p2] "m"(kModulus[2]),
        [p3] "m"(kModulus[3]), [np] "m"(kNp0)
      : "cc", "memory");
  c[0] = l0;
  c[1] = l1;
  c[2] = l2;
  c[3] = l3;
}

#undef CORVEX_BN254_ROUND
#undef CORVEX_BN254_ACC
#undef CORVEX_BN254_ROW

}  // namespace corvex::bn254::gfp_x86
