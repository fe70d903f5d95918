// The two Montgomery products behind GfpMul and the processor check that picks one.
//
// Both run the same word-by-word (CIOS) rounds: t += a·b[i], then t += m·p with
// m = t[0]·(-p^-1) mod 2^64, which clears t[0], and a shift by one word. The top word of
// p is below 2^62, so the running value stays below 2p and needs no fifth word; one
// masked subtraction of p ends it. The MULX product is the assembly of gfp_x86.h; the
// plain one is the C++ below, whose 64×64-bit products the compiler emits as MUL.
#include "platform/bn254/gfp.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace corvex::bn254 {
namespace gfp_detail {
namespace {

[[gnu::always_inline]] inline void MontMul(GfP& c, const GfP& a, const GfP& b) {
  constexpr uint64_t kNp0 = kNp[0];
  const uint64_t a0 = a.w[0], a1 = a.w[1], a2 = a.w[2], a3 = a.w[3];
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
#define CORVEX_BN254_STEP(aj, tj, pj, tprev) \
  x = (u128)aj * bi + tj + hi_a;             \
  hi_a = (uint64_t)(x >> 64);                \
  tj = (uint64_t)x;                          \
  x = (u128)m * pj + tj + hi_c;              \
  hi_c = (uint64_t)(x >> 64);                \
  tprev = (uint64_t)x;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t bi = b.w[i];
    u128 x = (u128)a0 * bi + t0;
    uint64_t hi_a = (uint64_t)(x >> 64);
    t0 = (uint64_t)x;
    const uint64_t m = t0 * kNp0;
    x = (u128)m * kP2[0] + t0;
    uint64_t hi_c = (uint64_t)(x >> 64);
    CORVEX_BN254_STEP(a1, t1, kP2[1], t0)
    CORVEX_BN254_STEP(a2, t2, kP2[2], t1)
    CORVEX_BN254_STEP(a3, t3, kP2[3], t2)
    t3 = hi_c + hi_a;
  }
#undef CORVEX_BN254_STEP
  ReduceOnce(c, Words{t0, t1, t2, t3});
}

bool DetectBmi2() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 8)) != 0;
#else
  return false;
#endif
}

}  // namespace

#if CORVEX_BN254_X86_ASM
void MulBmi2(GfP& c, const GfP& a, const GfP& b) {
  gfp_x86::MulMulx(c.w.data(), a.w.data(), b.w.data());
}
#else
// Without the assembly, the same C++ compiled for BMI2, where the compiler emits MULX.
[[gnu::target("bmi2")]] void MulBmi2(GfP& c, const GfP& a, const GfP& b) { MontMul(c, a, b); }
#endif

void MulPlain(GfP& c, const GfP& a, const GfP& b) { MontMul(c, a, b); }

}  // namespace gfp_detail

const bool kHasBmi2 = gfp_detail::DetectBmi2();

}  // namespace corvex::bn254
