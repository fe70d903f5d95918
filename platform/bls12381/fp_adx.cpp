// The Montgomery product on x86-64 with MULX, ADCX and ADOX: two independent carry
// chains (CF for the high halves, OF for the low halves) let the six products of each
// round issue back to back. The same CIOS rounds as the portable product, so the two
// give identical limbs; the tests compare them.
//
// AT&T-syntax extended inline assembly, which GCC's and clang's assemblers (ELF and
// Mach-O alike) both accept; registers are named explicitly so the code needs no
// particular -m flags and the compiler only has to supply the pointers.
#include "platform/bls12381/fp.h"

#if CORVEX_BLS_HAVE_ADX_KERNEL

#include <cpuid.h>

namespace corvex::bls12381::fp_detail {
namespace {

// The modulus, then -p^-1 mod 2^64 at word 6: one pointer reaches both.
alignas(64) constexpr uint64_t kModulusAndInv[7] = {
    fp_constants::kP[0], fp_constants::kP[1], fp_constants::kP[2], fp_constants::kP[3],
    fp_constants::kP[4], fp_constants::kP[5], fp_constants::kPInv};

bool DetectMulxAdx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const unsigned kBmi2 = 1u << 8, kAdx = 1u << 19;
  return (ebx & kBmi2) && (ebx & kAdx);
}

}  // namespace

// Zero until this file's static initialisation has run, so products computed by other
// files' initialisers before then take the portable path, which gives the same limbs.
const bool kUseMulxAdx = DetectMulxAdx();

bool CpuHasMulxAdx() { return DetectMulxAdx(); }

// One multiply-accumulate column: lo(x·rdx) into tlo on the OF chain, hi into thi on
// the CF chain.
#define CORVEX_BLS_MULADD(off, base, tlo, thi) \
  "mulxq " #off "(" base                       \
  "), %%rax, %%rbx\n\t"                        \
  "adoxq %%rax, %%" #tlo                       \
  "\n\t"                                       \
  "adcxq %%rbx, %%" #thi "\n\t"

// The reduction half of a round: t += m·p with m = t0·(-p^-1), which clears t0. The
// next round takes t1..t6 as its t0..t5 and the cleared t0 as its zero t6.
#define CORVEX_BLS_REDUCE(t0, t1, t2, t3, t4, t5, t6) \
  "movq %%" #t0 ", %%rdx\n\t"                                                             \
  "imulq 48(%[p]), %%rdx\n\t"                                                             \
  "xorl %%eax, %%eax\n\t" CORVEX_BLS_MULADD(0, "%[p]", t0, t1)                             \
      CORVEX_BLS_MULADD(8, "%[p]", t1, t2) CORVEX_BLS_MULADD(16, "%[p]", t2, t3)            \
          CORVEX_BLS_MULADD(24, "%[p]", t3, t4) CORVEX_BLS_MULADD(32, "%[p]", t4, t5)       \
              CORVEX_BLS_MULADD(40, "%[p]", t5, t6) "movl $0, %%eax\n\t"                   \
                                                    "adoxq %%rax, %%" #t6 "\n\t"

// One CIOS round on the running value t0..t6 (t6 is zero on entry): t += a·b[i], then
// the reduction above. The value stays below 2p < 2^383, so neither chain carries out
// of t6.
#define CORVEX_BLS_ROUND(boff, t0, t1, t2, t3, t4, t5, t6) \
  "movq " #boff "(%%rcx), %%rdx\n\t"                                                       \
  "xorl %%eax, %%eax\n\t" CORVEX_BLS_MULADD(0, "%%rsi", t0, t1)                            \
      CORVEX_BLS_MULADD(8, "%%rsi", t1, t2) CORVEX_BLS_MULADD(16, "%%rsi", t2, t3)         \
          CORVEX_BLS_MULADD(24, "%%rsi", t3, t4) CORVEX_BLS_MULADD(32, "%%rsi", t4, t5)    \
              CORVEX_BLS_MULADD(40, "%%rsi", t5, t6) "movl $0, %%eax\n\t"                  \
                                                     "adoxq %%rax, %%" #t6 "\n\t"          \
      CORVEX_BLS_REDUCE(t0, t1, t2, t3, t4, t5, t6)

// Leaves in r the value r14, r8, r9, r10, r11, r12 (low to high, below 2p) less p when
// it is at least p. The subtraction goes into copies; a borrow means the value is below
// p, and then cmov puts it back: no branch on the value. Uses rax, rbx, rdx, rcx, rsi
// and r13.
#define CORVEX_BLS_FINAL_SUBTRACT \
  "movq %%r14, %%rax\n\t"         \
  "movq %%r8, %%rbx\n\t"          \
  "movq %%r9, %%rdx\n\t"          \
  "movq %%r10, %%rcx\n\t"         \
  "movq %%r11, %%rsi\n\t"         \
  "movq %%r12, %%r13\n\t"         \
  "subq 0(%[p]), %%rax\n\t"       \
  "sbbq 8(%[p]), %%rbx\n\t"       \
  "sbbq 16(%[p]), %%rdx\n\t"      \
  "sbbq 24(%[p]), %%rcx\n\t"      \
  "sbbq 32(%[p]), %%rsi\n\t"      \
  "sbbq 40(%[p]), %%r13\n\t"      \
  "cmovcq %%r14, %%rax\n\t"       \
  "cmovcq %%r8, %%rbx\n\t"        \
  "cmovcq %%r9, %%rdx\n\t"        \
  "cmovcq %%r10, %%rcx\n\t"       \
  "cmovcq %%r11, %%rsi\n\t"       \
  "cmovcq %%r12, %%r13\n\t"       \
  "movq %%rax, 0(%%rdi)\n\t"      \
  "movq %%rbx, 8(%%rdi)\n\t"      \
  "movq %%rdx, 16(%%rdi)\n\t"     \
  "movq %%rcx, 24(%%rdi)\n\t"     \
  "movq %%rsi, 32(%%rdi)\n\t"     \
  "movq %%r13, 40(%%rdi)\n\t"

void MontMulAdx(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
  const uint64_t* pa = a;
  const uint64_t* pb = b;
  __asm__ volatile(
      // t = 0; the last xor also clears CF and OF.
      "xorl %%r8d, %%r8d\n\t"
      "xorl %%r9d, %%r9d\n\t"
      "xorl %%r10d, %%r10d\n\t"
      "xorl %%r11d, %%r11d\n\t"
      "xorl %%r12d, %%r12d\n\t"
      "xorl %%r13d, %%r13d\n\t"
      "xorl %%r14d, %%r14d\n\t"                              //
      CORVEX_BLS_ROUND(0, r8, r9, r10, r11, r12, r13, r14)   //
      CORVEX_BLS_ROUND(8, r9, r10, r11, r12, r13, r14, r8)   //
      CORVEX_BLS_ROUND(16, r10, r11, r12, r13, r14, r8, r9)  //
      CORVEX_BLS_ROUND(24, r11, r12, r13, r14, r8, r9, r10)  //
      CORVEX_BLS_ROUND(32, r12, r13, r14, r8, r9, r10, r11)  //
      CORVEX_BLS_ROUND(40, r13, r14, r8, r9, r10, r11, r12)  //
      CORVEX_BLS_FINAL_SUBTRACT
      : "+S"(pa), "+c"(pb)
      : "D"(r), [p] "r"(kModulusAndInv)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

// a^2: the fifteen products a_i·a_j (i < j) once, doubled, plus the six squares a_i^2,
// into twelve words w (low six in registers, high six in the buffer); then six
// reduction rounds on the low half, and the high half added: (w_lo + m·p)/2^384 <= p
// and w_hi < p/8, so the sum is below 2p and one conditional subtraction ends it.
void MontSquareAdx(uint64_t r[6], const uint64_t a[6]) {
  const uint64_t* pa = a;
  uint64_t w[12];
  uint64_t* pw = w;
  __asm__ volatile(
      // Row a0: a0·a1..a0·a5 into w1..w6 = r8..r13 (one CF chain).
      "xorl %%eax, %%eax\n\t"
      "movq 0(%%rsi), %%rdx\n\t"
      "mulxq 8(%%rsi), %%r8, %%r9\n\t"
      "mulxq 16(%%rsi), %%rax, %%r10\n\t"
      "adcxq %%rax, %%r9\n\t"
      "mulxq 24(%%rsi), %%rax, %%r11\n\t"
      "adcxq %%rax, %%r10\n\t"
      "mulxq 32(%%rsi), %%rax, %%r12\n\t"
      "adcxq %%rax, %%r11\n\t"
      "mulxq 40(%%rsi), %%rax, %%r13\n\t"
      "adcxq %%rax, %%r12\n\t"
      "movl $0, %%eax\n\t"
      "adcxq %%rax, %%r13\n\t"
      // Row a1: a1·a2..a1·a5 into w3..w7 (w7 = r14); w1, w2 are done.
      "xorl %%r14d, %%r14d\n\t"
      "movq 8(%%rsi), %%rdx\n\t"  //
      CORVEX_BLS_MULADD(16, "%%rsi", r10, r11) CORVEX_BLS_MULADD(24, "%%rsi", r11, r12)
          CORVEX_BLS_MULADD(32, "%%rsi", r12, r13) CORVEX_BLS_MULADD(40, "%%rsi", r13, r14)
      "movl $0, %%eax\n\t"
      "adoxq %%rax, %%r14\n\t"
      "movq %%r8, 8(%%rcx)\n\t"
      "movq %%r9, 16(%%rcx)\n\t"
      // Row a2: a2·a3..a2·a5 into w5..w8 (w8 = r8); w3, w4 are done.
      "xorl %%r8d, %%r8d\n\t"
      "movq 16(%%rsi), %%rdx\n\t"  //
      CORVEX_BLS_MULADD(24, "%%rsi", r12, r13) CORVEX_BLS_MULADD(32, "%%rsi", r13, r14)
          CORVEX_BLS_MULADD(40, "%%rsi", r14, r8)
      "movl $0, %%eax\n\t"
      "adoxq %%rax, %%r8\n\t"
      "movq %%r10, 24(%%rcx)\n\t"
      "movq %%r11, 32(%%rcx)\n\t"
      // Row a3: a3·a4, a3·a5 into w7..w9 (w9 = r9); w5, w6 are done.
      "xorl %%r9d, %%r9d\n\t"
      "movq 24(%%rsi), %%rdx\n\t"  //
      CORVEX_BLS_MULADD(32, "%%rsi", r14, r8) CORVEX_BLS_MULADD(40, "%%rsi", r8, r9)
      "movl $0, %%eax\n\t"
      "adoxq %%rax, %%r9\n\t"
      "movq %%r12, 40(%%rcx)\n\t"
      "movq %%r13, 48(%%rcx)\n\t"
      // Row a4: a4·a5 into w9, w10 (w10 = r10).
      "xorl %%r10d, %%r10d\n\t"
      "movq 32(%%rsi), %%rdx\n\t"  //
      CORVEX_BLS_MULADD(40, "%%rsi", r9, r10)
      "movl $0, %%eax\n\t"
      "adoxq %%rax, %%r10\n\t"
      "movq %%r14, 56(%%rcx)\n\t"
      "movq %%r8, 64(%%rcx)\n\t"
      "movq %%r9, 72(%%rcx)\n\t"
      "movq %%r10, 80(%%rcx)\n\t"
      // w = 2·w + the squares: doubling on the CF chain, squares on the OF chain.
      // w0..w5 end in r8..r13, w6..w11 back in the buffer through r14.
      "movq 8(%%rcx), %%r9\n\t"
      "movq 16(%%rcx), %%r10\n\t"
      "movq 24(%%rcx), %%r11\n\t"
      "movq 32(%%rcx), %%r12\n\t"
      "movq 40(%%rcx), %%r13\n\t"
      "xorl %%r8d, %%r8d\n\t"
      "movq 0(%%rsi), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%rbx\n\t"
      "adcxq %%r8, %%r8\n\t"
      "adoxq %%rax, %%r8\n\t"
      "adcxq %%r9, %%r9\n\t"
      "adoxq %%rbx, %%r9\n\t"
      "movq 8(%%rsi), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%rbx\n\t"
      "adcxq %%r10, %%r10\n\t"
      "adoxq %%rax, %%r10\n\t"
      "adcxq %%r11, %%r11\n\t"
      "adoxq %%rbx, %%r11\n\t"
      "movq 16(%%rsi), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%rbx\n\t"
      "adcxq %%r12, %%r12\n\t"
      "adoxq %%rax, %%r12\n\t"
      "adcxq %%r13, %%r13\n\t"
      "adoxq %%rbx, %%r13\n\t"
      "movq 24(%%rsi), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%rbx\n\t"
      "movq 48(%%rcx), %%r14\n\t"
      "adcxq %%r14, %%r14\n\t"
      "adoxq %%rax, %%r14\n\t"
      "movq %%r14, 48(%%rcx)\n\t"
      "movq 56(%%rcx), %%r14\n\t"
      "adcxq %%r14, %%r14\n\t"
      "adoxq %%rbx, %%r14\n\t"
      "movq %%r14, 56(%%rcx)\n\t"
      "movq 32(%%rsi), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%rbx\n\t"
      "movq 64(%%rcx), %%r14\n\t"
      "adcxq %%r14, %%r14\n\t"
      "adoxq %%rax, %%r14\n\t"
      "movq %%r14, 64(%%rcx)\n\t"
      "movq 72(%%rcx), %%r14\n\t"
      "adcxq %%r14, %%r14\n\t"
      "adoxq %%rbx, %%r14\n\t"
      "movq %%r14, 72(%%rcx)\n\t"
      "movq 40(%%rsi), %%rdx\n\t"
      "mulxq %%rdx, %%rax, %%rbx\n\t"
      "movq 80(%%rcx), %%r14\n\t"
      "adcxq %%r14, %%r14\n\t"
      "adoxq %%rax, %%r14\n\t"
      "movq %%r14, 80(%%rcx)\n\t"
      "movl $0, %%r14d\n\t"
      "adcxq %%r14, %%r14\n\t"
      "adoxq %%rbx, %%r14\n\t"
      "movq %%r14, 88(%%rcx)\n\t"
      // Reduce the low half (r14 is the zero seventh word), then add the high half.
      "xorl %%r14d, %%r14d\n\t"  //
      CORVEX_BLS_REDUCE(r8, r9, r10, r11, r12, r13, r14)   //
      CORVEX_BLS_REDUCE(r9, r10, r11, r12, r13, r14, r8)   //
      CORVEX_BLS_REDUCE(r10, r11, r12, r13, r14, r8, r9)   //
      CORVEX_BLS_REDUCE(r11, r12, r13, r14, r8, r9, r10)   //
      CORVEX_BLS_REDUCE(r12, r13, r14, r8, r9, r10, r11)   //
      CORVEX_BLS_REDUCE(r13, r14, r8, r9, r10, r11, r12)   //
      "addq 48(%%rcx), %%r14\n\t"
      "adcq 56(%%rcx), %%r8\n\t"
      "adcq 64(%%rcx), %%r9\n\t"
      "adcq 72(%%rcx), %%r10\n\t"
      "adcq 80(%%rcx), %%r11\n\t"
      "adcq 88(%%rcx), %%r12\n\t"  //
      CORVEX_BLS_FINAL_SUBTRACT
      : "+S"(pa), "+c"(pw)
      : "D"(r), [p] "r"(kModulusAndInv)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

// One schoolbook row of the twelve-word product: t0..t6 (t6 zero on entry) += a·b[i];
// the low word t0 is then final and goes to w[i], and is cleared to be the next row's t6.
// The value stays below 2^384 + 2^447, so neither chain carries out of t6.
#define CORVEX_BLS_WIDE_ROW(boff, t0, t1, t2, t3, t4, t5, t6) \
  "movq " #boff "(%%rcx), %%rdx\n\t"                                                     \
  "xorl %%eax, %%eax\n\t" CORVEX_BLS_MULADD(0, "%%rsi", t0, t1)                          \
      CORVEX_BLS_MULADD(8, "%%rsi", t1, t2) CORVEX_BLS_MULADD(16, "%%rsi", t2, t3)       \
          CORVEX_BLS_MULADD(24, "%%rsi", t3, t4) CORVEX_BLS_MULADD(32, "%%rsi", t4, t5)  \
              CORVEX_BLS_MULADD(40, "%%rsi", t5, t6) "movl $0, %%eax\n\t"                \
                                                     "adoxq %%rax, %%" #t6 "\n\t"        \
                                                     "movq %%" #t0 ", " #boff "(%%rdi)\n\t" \
                                                     "xorq %%" #t0 ", %%" #t0 "\n\t"

void MulWideAdx(uint64_t w[12], const uint64_t a[6], const uint64_t b[6]) {
  const uint64_t* pa = a;
  const uint64_t* pb = b;
  __asm__ volatile(
      "xorl %%r8d, %%r8d\n\t"
      "xorl %%r9d, %%r9d\n\t"
      "xorl %%r10d, %%r10d\n\t"
      "xorl %%r11d, %%r11d\n\t"
      "xorl %%r12d, %%r12d\n\t"
      "xorl %%r13d, %%r13d\n\t"
      "xorl %%r14d, %%r14d\n\t"                                 //
      CORVEX_BLS_WIDE_ROW(0, r8, r9, r10, r11, r12, r13, r14)   //
      CORVEX_BLS_WIDE_ROW(8, r9, r10, r11, r12, r13, r14, r8)   //
      CORVEX_BLS_WIDE_ROW(16, r10, r11, r12, r13, r14, r8, r9)  //
      CORVEX_BLS_WIDE_ROW(24, r11, r12, r13, r14, r8, r9, r10)  //
      CORVEX_BLS_WIDE_ROW(32, r12, r13, r14, r8, r9, r10, r11)  //
      CORVEX_BLS_WIDE_ROW(40, r13, r14, r8, r9, r10, r11, r12)  //
      // The high six words, w6..w11.
      "movq %%r14, 48(%%rdi)\n\t"
      "movq %%r8, 56(%%rdi)\n\t"
      "movq %%r9, 64(%%rdi)\n\t"
      "movq %%r10, 72(%%rdi)\n\t"
      "movq %%r11, 80(%%rdi)\n\t"
      "movq %%r12, 88(%%rdi)\n\t"
      : "+S"(pa), "+c"(pb)
      : "D"(w)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

// The low half reduced in six rounds (as in MontSquareAdx), then the high half added:
// (w_lo + m·p)/2^384 <= p and w_hi < p for w < p·2^384, so the sum is below 2p and one
// conditional subtraction ends it.
void RedcAdx(uint64_t r[6], const uint64_t w[12]) {
  const uint64_t* pw = w;
  __asm__ volatile(
      "movq 0(%%rsi), %%r8\n\t"
      "movq 8(%%rsi), %%r9\n\t"
      "movq 16(%%rsi), %%r10\n\t"
      "movq 24(%%rsi), %%r11\n\t"
      "movq 32(%%rsi), %%r12\n\t"
      "movq 40(%%rsi), %%r13\n\t"
      "xorl %%r14d, %%r14d\n\t"                           //
      CORVEX_BLS_REDUCE(r8, r9, r10, r11, r12, r13, r14)  //
      CORVEX_BLS_REDUCE(r9, r10, r11, r12, r13, r14, r8)  //
      CORVEX_BLS_REDUCE(r10, r11, r12, r13, r14, r8, r9)  //
      CORVEX_BLS_REDUCE(r11, r12, r13, r14, r8, r9, r10)  //
      CORVEX_BLS_REDUCE(r12, r13, r14, r8, r9, r10, r11)  //
      CORVEX_BLS_REDUCE(r13, r14, r8, r9, r10, r11, r12)  //
      "addq 48(%%rsi), %%r14\n\t"
      "adcq 56(%%rsi), %%r8\n\t"
      "adcq 64(%%rsi), %%r9\n\t"
      "adcq 72(%%rsi), %%r10\n\t"
      "adcq 80(%%rsi), %%r11\n\t"
      "adcq 88(%%rsi), %%r12\n\t"  //
      CORVEX_BLS_FINAL_SUBTRACT
      : "+S"(pw)
      : "D"(r), [p] "r"(kModulusAndInv)
      : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

#undef CORVEX_BLS_WIDE_ROW
#undef CORVEX_BLS_FINAL_SUBTRACT
#undef CORVEX_BLS_REDUCE
#undef CORVEX_BLS_ROUND
#undef CORVEX_BLS_MULADD

}  // namespace corvex::bls12381::fp_detail

#endif  // CORVEX_BLS_HAVE_ADX_KERNEL
