#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "platform/bls12381/bls12381_test_util.h"
#include "platform/bls12381/tower.h"

namespace corvex::bls12381 {
namespace {

using testutil::FromMpz;
using testutil::Modulus;
using testutil::ToMpz;

TEST(Fp, AgreesWithGmp) {
  testutil::Rng rng(1);
  mpz_class p = Modulus();
  // The edges of the range as well as random values.
  std::vector<Fp> values = {Fp::Zero(), Fp::One(), -Fp::One(), FromMpz(p - 2),
                            FromMpz((p - 1) / 2)};
  for (int i = 0; i < 40; ++i) values.push_back(rng.RandomFp());
  for (const Fp& a : values) {
    for (const Fp& b : {values[2], values[4], values[7], rng.RandomFp()}) {
      mpz_class ma = ToMpz(a), mb = ToMpz(b);
      EXPECT_EQ(ToMpz(a + b), (ma + mb) % p);
      EXPECT_EQ(ToMpz(a - b), ((ma - mb) % p + p) % p);
      EXPECT_EQ(ToMpz(a * b), (ma * mb) % p);
    }
    if (!a.IsZero()) EXPECT_EQ(a * a.Inverse(), Fp::One());
    auto root = a.Square().Sqrt();
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->Square(), a.Square());
    EXPECT_TRUE(a.Square().IsSquare());
  }
  // -1 is not a square (p = 3 mod 4).
  EXPECT_FALSE((-Fp::One()).Sqrt().has_value());
  EXPECT_EQ(Fp::Zero().Inverse(), Fp::Zero());
}

// Powers by exponents of every shape the windows meet: zero, one, lone high bits, runs
// of ones longer than a window, and random words.
TEST(Fp, PowAgreesWithGmp) {
  testutil::Rng rng(3);
  const mpz_class p = Modulus();
  std::vector<std::vector<uint64_t>> exponents = {
      {0},
      {1},
      {2},
      {31},
      {32},
      {0x8000000000000000ULL},
      {~0ULL},
      {0, 1},
      {~0ULL, ~0ULL, 0x1f},
      std::vector<uint64_t>(fp_constants::kPMinus2.begin(), fp_constants::kPMinus2.end())};
  for (int i = 0; i < 6; ++i) exponents.push_back({rng.Word(), rng.Word(), rng.Word() >> i});
  for (const auto& e : exponents) {
    mpz_class me = 0;
    for (size_t i = e.size(); i-- > 0;) me = (me << 64) + mpz_class(std::to_string(e[i]));
    for (const Fp& a : {rng.RandomFp(), Fp::FromUint(2), -Fp::One()}) {
      mpz_class want;
      mpz_powm(want.get_mpz_t(), ToMpz(a).get_mpz_t(), me.get_mpz_t(), p.get_mpz_t());
      EXPECT_EQ(ToMpz(a.Pow(e)), want) << "exponent " << me.get_str(16);
    }
    // The paired powers give each lane its own power, whatever the other lane holds.
    Fp x = rng.RandomFp(), y = rng.RandomFp();
    const Fp want_x = x.Pow(e), want_y = y.Pow(e);
    Fp::PowPair(&x, &y, e);
    EXPECT_EQ(x, want_x) << "first lane, exponent " << me.get_str(16);
    EXPECT_EQ(y, want_y) << "second lane, exponent " << me.get_str(16);
  }
}

// The gcd-based inversion against GMP's, on the words it works on (the Montgomery form):
// the smallest and largest values, powers of two and runs of ones (the longest and the
// most uneven runs of divsteps), values next to p and its half, and random values over
// the whole range below p.
TEST(Fp, InverseAgreesWithGmpOnEveryShapeOfInput) {
  const mpz_class p = Modulus();
  auto from_mpz_raw = [](mpz_class v) {
    Fp a;
    for (size_t i = 0; i < 6; ++i) {
      a.v[i] = std::stoull(mpz_class(v & ((mpz_class(1) << 64) - 1)).get_str(16), nullptr, 16);
      v >>= 64;
    }
    return a;
  };
  std::vector<mpz_class> raw = {1, 2, 3, p - 1, p - 2, (p - 1) / 2, (p + 1) / 2, p / 3};
  for (int k : {1, 61, 62, 63, 64, 124, 200, 379, 380}) {
    raw.push_back(mpz_class(1) << k);
    raw.push_back((mpz_class(1) << k) - 1);
  }
  gmp_randclass gmp_rng(gmp_randinit_default);
  gmp_rng.seed(7);
  for (int i = 0; i < 2000; ++i) raw.push_back(gmp_rng.get_z_range(p - 1) + 1);
  for (const mpz_class& r : raw) {
    const Fp a = from_mpz_raw(r);
    mpz_class want;
    ASSERT_NE(mpz_invert(want.get_mpz_t(), ToMpz(a).get_mpz_t(), p.get_mpz_t()), 0);
    ASSERT_EQ(ToMpz(a.Inverse()), want) << "Montgomery words " << r.get_str(16);
  }
  // Through the Montgomery form: the inverse of 2 times 2 is one, whatever the words.
  EXPECT_EQ(Fp::FromUint(2).Inverse() * Fp::FromUint(2), Fp::One());
  EXPECT_EQ(Fp::Zero().Inverse(), Fp::Zero());
}

#if CORVEX_BLS_HAVE_ADX_KERNEL
// The MULX/ADX product against the portable one, limb for limb.
class FpAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fp_detail::CpuHasMulxAdx()) {
      GTEST_SKIP() << "processor lacks BMI2/ADX";
    }
  }
  static void ExpectSame(const Limbs& a, const Limbs& b, const char* what) {
    Limbs want, got;
    fp_detail::MontMulPortable(want.data(), a.data(), b.data());
    fp_detail::MontMulAdx(got.data(), a.data(), b.data());
    ASSERT_EQ(got, want) << what << " a=" << ToMpz(Fp{a}).get_str(16)
                         << " b=" << ToMpz(Fp{b}).get_str(16);
  }
  static void ExpectSameSquare(const Limbs& a) {
    Limbs want, got;
    fp_detail::MontMulPortable(want.data(), a.data(), a.data());
    fp_detail::MontSquareAdx(got.data(), a.data());
    ASSERT_EQ(got, want) << "square a=" << ToMpz(Fp{a}).get_str(16);
  }
};

TEST_F(FpAssembly, AgreesOnEdgeValues) {
  using fp_constants::kP;
  const uint64_t kAll = ~0ULL;
  const std::vector<Limbs> edges = {
      {0, 0, 0, 0, 0, 0},
      {1, 0, 0, 0, 0, 0},
      {kP[0] - 1, kP[1], kP[2], kP[3], kP[4], kP[5]},  // p - 1
      {kP[0] - 2, kP[1], kP[2], kP[3], kP[4], kP[5]},  // p - 2
      {kP[0], kP[1] - 1, kP[2], kP[3], kP[4], kP[5]},  // p - 2^64
      {kAll, kAll, kAll, kAll, kAll, kP[5] - 1},       // all ones below p's top
      {kAll, kAll, kAll, kAll, kP[4] - 1, kP[5]},      // close below p
      {kAll, kAll, kAll, kAll, kAll, 0},               // 2^320 - 1
      {0, 0, 0, 0, 0, kP[5]},                          // p's top word alone
      fp_constants::kOne,                              // R mod p
      fp_constants::kR2,                               // R^2 mod p
      (-Fp::One()).v,                                  // -R mod p
  };
  for (const Limbs& a : edges) {
    for (const Limbs& b : edges) ExpectSame(a, b, "product");
    ExpectSame(a, a, "product of a value with itself");
    ExpectSameSquare(a);
  }
  // The result may overwrite an operand.
  Limbs x = edges[2], y = edges[2], want;
  fp_detail::MontMulPortable(want.data(), x.data(), x.data());
  fp_detail::MontMulAdx(x.data(), x.data(), x.data());
  fp_detail::MontSquareAdx(y.data(), y.data());
  EXPECT_EQ(x, want);
  EXPECT_EQ(y, want);
}

TEST_F(FpAssembly, AgreesOnAMillionRandomInputs) {
  std::mt19937_64 gen(20261216);
  auto random_below_p = [&] {
    Limbs l;
    for (auto& w : l) w = gen();
    // Half the draws keep the top word at p's, so that the low words decide the size.
    l[5] = (gen() & 1) ? fp_constants::kP[5] - 1 : l[5] % fp_constants::kP[5];
    return l;
  };
  for (int i = 0; i < 1000000; ++i) {
    Limbs a = random_below_p(), b = random_below_p();
    ExpectSame(a, b, "product");
    ExpectSameSquare(a);
    if (HasFatalFailure()) return;
  }
}
#endif

#if CORVEX_BLS_HAVE_ADD_KERNEL
// The assembly sums against the portable ones, limb for limb: every pair of edge values
// (where the result lands on 0, p - 1 or would land on p) and seeded random pairs, with the
// result overwriting an operand as the field code does.
TEST(FpAddAssembly, AgreesWithPortableSums) {
  using fp_constants::kP;
  const uint64_t kAll = ~0ULL;
  std::vector<Limbs> values = {
      {0, 0, 0, 0, 0, 0},
      {1, 0, 0, 0, 0, 0},
      {2, 0, 0, 0, 0, 0},
      {kP[0] - 1, kP[1], kP[2], kP[3], kP[4], kP[5]},  // p - 1
      {kP[0] - 2, kP[1], kP[2], kP[3], kP[4], kP[5]},  // p - 2
      {kP[0], kP[1] - 1, kP[2], kP[3], kP[4], kP[5]},  // p - 2^64
      {kAll, kAll, kAll, kAll, kAll, kP[5] - 1},       // all ones below p's top
      {0xdcff7fffffffd555ULL, 0x0f55ffff58a9ffffULL, 0xb39869507b587b12ULL, 0xb23ba5c279c2895fULL,
       0x258dd3db21a5d66bULL, 0x0d0088f51cbff34dULL},  // (p - 1)/2
      {0xdcff7fffffffd556ULL, 0x0f55ffff58a9ffffULL, 0xb39869507b587b12ULL, 0xb23ba5c279c2895fULL,
       0x258dd3db21a5d66bULL, 0x0d0088f51cbff34dULL},  // (p + 1)/2
      fp_constants::kOne,
  };
  std::mt19937_64 gen(7);
  for (int i = 0; i < 200; ++i) {
    Limbs l;
    for (auto& w : l) w = gen();
    l[5] = (i & 1) ? kP[5] - 1 : l[5] % kP[5];
    values.push_back(l);
  }
  for (const Limbs& a : values) {
    for (const Limbs& b : values) {
      Limbs want, got, aliased = a;
      fp_detail::AddPortable(want.data(), a.data(), b.data());
      fp_detail::Add(got.data(), a.data(), b.data());
      fp_detail::Add(aliased.data(), aliased.data(), b.data());
      ASSERT_EQ(got, want) << "sum a=" << ToMpz(Fp{a}).get_str(16)
                           << " b=" << ToMpz(Fp{b}).get_str(16);
      ASSERT_EQ(aliased, want) << "sum into a";
      fp_detail::SubPortable(want.data(), a.data(), b.data());
      fp_detail::Sub(got.data(), a.data(), b.data());
      aliased = b;
      fp_detail::Sub(aliased.data(), a.data(), aliased.data());
      ASSERT_EQ(got, want) << "difference a=" << ToMpz(Fp{a}).get_str(16)
                           << " b=" << ToMpz(Fp{b}).get_str(16);
      ASSERT_EQ(aliased, want) << "difference into b";
    }
  }
}
#endif

// The product takes operands up to 2p (the unreduced sums of Fp2 products) and still
// returns fully reduced limbs: both implementations, at the largest sums too.
TEST(Fp, ProductTakesUnreducedSums) {
  testutil::Rng rng(12);
  const Fp m1 = -Fp::One();
  std::vector<Fp> values = {Fp::Zero(), Fp::One(), m1, m1 - Fp::One()};
  for (int i = 0; i < 60; ++i) values.push_back(rng.RandomFp());
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); j += 3) {
      const Fp &a = values[i], &b = values[j], &c = values[(i + j) % values.size()];
      Limbs s1, s2, got;
      fp_detail::AddUnreduced(s1.data(), a.v.data(), b.v.data());
      fp_detail::AddUnreduced(s2.data(), b.v.data(), c.v.data());
      const Fp want = (a + b) * (b + c);
      fp_detail::MontMulPortable(got.data(), s1.data(), s2.data());
      ASSERT_EQ(got, want.v) << "portable, values " << i << ", " << j;
#if CORVEX_BLS_HAVE_ADX_KERNEL
      if (fp_detail::CpuHasMulxAdx()) {
        fp_detail::MontMulAdx(got.data(), s1.data(), s2.data());
        ASSERT_EQ(got, want.v) << "assembly, values " << i << ", " << j;
      }
#endif
    }
  }
}

// The halves of the lazy product: the twelve-word product of operands up to 2p - 2 (the
// unreduced sums) and the reduction of anything below p·2^384, both implementations,
// against GMP; at the edges (zero, the largest sums, the largest reducible value) and on
// seeded random values.
TEST(Fp, WideProductAndReductionAgreeWithGmp) {
  std::mt19937_64 gen(7);
  const mpz_class p = Modulus();
  const mpz_class r = mpz_class(1) << 384;
  mpz_class r_inv;
  mpz_invert(r_inv.get_mpz_t(), r.get_mpz_t(), p.get_mpz_t());
  auto words = [](const mpz_class& v, uint64_t* out, size_t n) {
    mpz_class rest = v;
    for (size_t i = 0; i < n; ++i) {
      out[i] = std::stoull(mpz_class(rest & ((mpz_class(1) << 64) - 1)).get_str(16), nullptr, 16);
      rest >>= 64;
    }
  };
  auto value = [](const uint64_t* in, size_t n) {
    mpz_class v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 64) + mpz_class(std::to_string(in[i]));
    return v;
  };
  auto random_below = [&](const mpz_class& bound) {
    mpz_class v = 0;
    for (int i = 0; i < 13; ++i) v = (v << 64) + mpz_class(std::to_string(gen()));
    return mpz_class(v % bound);
  };
  std::vector<mpz_class> operands = {0, 1, p - 1, p, 2 * p - 2, r / 8 - 1};
  for (int i = 0; i < 200; ++i) operands.push_back(random_below(2 * p - 1));
  for (size_t i = 0; i < operands.size(); ++i) {
    const mpz_class& ma = operands[i];
    const mpz_class& mb = operands[(i * 7 + 3) % operands.size()];
    uint64_t a[6], b[6], want[12], got[12];
    words(ma, a, 6);
    words(mb, b, 6);
    words(ma * mb, want, 12);
    fp_detail::MulWidePortable(got, a, b);
    ASSERT_TRUE(std::equal(got, got + 12, want)) << "portable product " << i;
#if CORVEX_BLS_HAVE_ADX_KERNEL
    if (fp_detail::CpuHasMulxAdx()) {
      fp_detail::MulWideAdx(got, a, b);
      ASSERT_TRUE(std::equal(got, got + 12, want)) << "assembly product " << i;
    }
#endif
  }
  std::vector<mpz_class> wide = {0, 1, p * r - 1, p * p, 4 * p * p - 1, r - 1, r};
  for (int i = 0; i < 200; ++i) wide.push_back(random_below(p * r));
  for (size_t i = 0; i < wide.size(); ++i) {
    uint64_t w[12];
    Limbs got;
    words(wide[i], w, 12);
    const mpz_class want = wide[i] * r_inv % p;
    fp_detail::RedcPortable(got.data(), w);
    ASSERT_EQ(value(got.data(), 6), want) << "portable reduction " << i;
#if CORVEX_BLS_HAVE_ADX_KERNEL
    if (fp_detail::CpuHasMulxAdx()) {
      fp_detail::RedcAdx(got.data(), w);
      ASSERT_EQ(value(got.data(), 6), want) << "assembly reduction " << i;
    }
#endif
  }
}

TEST(Fp, BytesAreCanonical) {
  mpz_class p = Modulus();
  std::array<uint8_t, 48> b{};
  Fp a = FromMpz(p - 1);
  a.ToBytes(b);
  auto back = Fp::FromBytes(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
  // p itself and anything above is refused.
  b[47] += 1;  // p - 1 + 1 = p (the low byte of p - 1 is 0xaa)
  EXPECT_FALSE(Fp::FromBytes(b).has_value());
  b.fill(0xff);
  EXPECT_FALSE(Fp::FromBytes(b).has_value());
  // Wide reduction: 2^511 + 5 mod p.
  std::array<uint8_t, 64> w{};
  w[0] = 0x80;
  w[63] = 5;
  mpz_class expect = ((mpz_class(1) << 511) + 5) % p;
  EXPECT_EQ(ToMpz(Fp::FromWideBytes(w)), expect);
}

// The Fp2 product (three twelve-word products, two reductions) against GMP, with the
// values where c0 = a0·b0 - a1·b1 goes negative or lands on zero, and the largest ones.
TEST(Fp2, ProductAgreesWithGmp) {
  testutil::Rng rng(13);
  const mpz_class p = Modulus();
  const Fp m1 = -Fp::One();
  std::vector<Fp2> values = {Fp2::Zero(),        Fp2::One(),          Fp2{Fp::Zero(), Fp::One()},
                             Fp2{m1, m1},        Fp2{m1, Fp::Zero()}, Fp2{Fp::Zero(), m1},
                             Fp2{Fp::One(), m1}, Fp2{m1, Fp::One()}};
  for (int i = 0; i < 40; ++i) values.push_back(rng.RandomFp2());
  for (const Fp2& a : values) {
    for (const Fp2& b : values) {
      const mpz_class a0 = ToMpz(a.c0), a1 = ToMpz(a.c1), b0 = ToMpz(b.c0), b1 = ToMpz(b.c1);
      const Fp2 got = a * b;
      ASSERT_EQ(ToMpz(got.c0), mpz_class(((a0 * b0 - a1 * b1) % p + p) % p));
      ASSERT_EQ(ToMpz(got.c1), mpz_class((a0 * b1 + a1 * b0) % p));
    }
  }
}

TEST(Fp2, FieldLaws) {
  testutil::Rng rng(2);
  for (int i = 0; i < 30; ++i) {
    Fp2 a = rng.RandomFp2(), b = rng.RandomFp2(), c = rng.RandomFp2();
    EXPECT_EQ(a * (b + c), a * b + a * c);
    EXPECT_EQ(a.Square(), a * a);
    EXPECT_EQ(a * a.Inverse(), Fp2::One());
    EXPECT_EQ(a.MulByXi(), (a * Fp2{Fp::One(), Fp::One()}));
    auto root = a.Square().Sqrt();
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->Square(), a.Square());
    // Exactly one of a and xi·a^2 is a square... xi is not a square, so xi·a^2 is not.
    EXPECT_FALSE(a.Square().MulByXi().Sqrt().has_value());
    EXPECT_FALSE(a.Square().MulByXi().IsSquare());
    // Given a root of the norm, of either sign, the same roots come out; a value that
    // is no root of the norm gives none.
    const Fp2 sq = a.Square();
    const Fp norm_root = *(sq.c0.Square() + sq.c1.Square()).Sqrt();
    for (const Fp& s : {norm_root, -norm_root}) {
      auto r = sq.SqrtWithNormRoot(s);
      ASSERT_TRUE(r.has_value()) << i;
      EXPECT_TRUE(*r == a || *r == -a) << i;
    }
    EXPECT_FALSE(sq.SqrtWithNormRoot(norm_root + Fp::One()).has_value()) << i;
  }
  // u^2 = -1.
  Fp2 u{Fp::Zero(), Fp::One()};
  EXPECT_EQ(u.Square(), -Fp2::One());
  EXPECT_EQ(u.Sqrt()->Square(), u);
}

// The cyclotomic squaring, the product by a line, the Fp6 product (and so the Fp12 one)
// and the sums of two Fp2 products keep their products at twelve words and reduce sums of
// them: the sums are at their largest when every coefficient is p - 1. The squaring is a
// fixed polynomial map (the Granger-Scott one) on any value, so on values outside the
// subgroup too it must agree with the same map in reduced arithmetic; the line product
// must agree with the full product by the line's value, and the Fp6 product with the
// schoolbook one in reduced Fp2 arithmetic.
TEST(Fp12, LazyReductionsHoldAtTheLargestCoefficients) {
  auto fp4_square = [](const Fp2& a, const Fp2& b) {
    const Fp2 a2 = a.Square(), b2 = b.Square();
    return std::pair<Fp2, Fp2>{b2.MulByXi() + a2, (a + b).Square() - a2 - b2};
  };
  auto reference = [&](const Fp12& x) {
    Fp2 z0 = x.c0.c0, z4 = x.c0.c1, z3 = x.c0.c2, z2 = x.c1.c0, z1 = x.c1.c1, z5 = x.c1.c2;
    const auto [t0, t1] = fp4_square(z0, z1);
    const auto [t2, t3] = fp4_square(z2, z3);
    const auto [t4, t5] = fp4_square(z4, z5);
    const Fp2 t = t5.MulByXi();
    return Fp12{Fp6{(t0 - z0).Double() + t0, (t2 - z4).Double() + t2, (t4 - z3).Double() + t4},
                Fp6{(t + z2).Double() + t, (t1 + z1).Double() + t1, (t3 + z5).Double() + t3}};
  };
  const Fp top = -Fp::One();
  const Fp2 big{top, top}, mixed{top, Fp::Zero()}, other{Fp::Zero(), top};
  testutil::Rng rng(9);
  std::vector<Fp12> values = {Fp12{Fp6{big, big, big}, Fp6{big, big, big}},
                              Fp12{Fp6{mixed, other, mixed}, Fp6{other, mixed, other}},
                              Fp12{Fp6{other, mixed, big}, Fp6{big, other, mixed}}};
  // Raw words next to p (the largest the Montgomery form holds), not just p - 1's form.
  Fp near_p;
  near_p.v = fp_constants::kP;
  near_p.v[0] -= 1;
  const Fp2 raw_top{near_p, near_p};
  values.push_back(Fp12{Fp6{raw_top, raw_top, raw_top}, Fp6{raw_top, raw_top, raw_top}});
  for (int i = 0; i < 8; ++i) values.push_back(rng.RandomFp12());
  const std::vector<std::array<Fp2, 3>> lines = {
      {big, big, big}, {raw_top, raw_top, raw_top}, {mixed, other, big},
      {rng.RandomFp2(), rng.RandomFp2(), rng.RandomFp2()}};
  auto schoolbook6 = [](const Fp6& a, const Fp6& b) {
    return Fp6{a.c0 * b.c0 + (a.c1 * b.c2 + a.c2 * b.c1).MulByXi(),
               a.c0 * b.c1 + a.c1 * b.c0 + (a.c2 * b.c2).MulByXi(),
               a.c0 * b.c2 + a.c1 * b.c1 + a.c2 * b.c0};
  };
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].CyclotomicSquare(), reference(values[i])) << "value " << i;
    for (size_t j = 0; j < values.size(); ++j) {
      const Fp6& x = values[i].c0;
      const Fp6& y = values[j].c1;
      EXPECT_TRUE(x * y == schoolbook6(x, y)) << "Fp6 product, values " << i << ", " << j;
      EXPECT_EQ(MulAddMul(x.c0, y.c1, x.c2, y.c0), x.c0 * y.c1 + x.c2 * y.c0)
          << "values " << i << ", " << j;
      EXPECT_EQ(MulSubMul(x.c0, y.c1, x.c2, y.c0), x.c0 * y.c1 - x.c2 * y.c0)
          << "values " << i << ", " << j;
    }
    for (size_t j = 0; j < lines.size(); ++j) {
      const auto& [la, lb, lc] = lines[j];
      const Fp12 line{Fp6{la, lb, Fp2::Zero()}, Fp6{Fp2::Zero(), lc, Fp2::Zero()}};
      EXPECT_EQ(values[i].MulByLine(la, lb, lc), values[i] * line) << "value " << i << ", line " << j;
    }
  }
}

// Runs of compressed squarings, decompressed together, give the plain cyclotomic squares
// (the pairing's exponentiation by x takes its powers this way); one decompresses to one,
// and a value with c1.c0 zero is refused, leaving every value as it was.
TEST(Fp12, CompressedSquaringsDecompressToCyclotomicSquares) {
  testutil::Rng rng(11);
  const std::vector<int> runs = {1, 2, 5, 16, 63};
  for (int i = 0; i < 3; ++i) {
    Fp12 a = rng.RandomFp12();
    Fp12 g = a.Conjugate() * a.Inverse();
    g = g.Frobenius().Frobenius() * g;
    std::vector<Fp12> compressed, plain;
    Fp12 c = g, q = g;
    for (int k = 1; k <= runs.back(); ++k) {
      c = c.CompressedSquare();
      q = q.CyclotomicSquare();
      if (std::find(runs.begin(), runs.end(), k) != runs.end()) {
        compressed.push_back(c);
        plain.push_back(q);
      }
    }
    compressed.push_back(g);  // a value that is not a square decompresses as well
    plain.push_back(g);
    compressed.back().c0.c0 = Fp2::Zero();
    compressed.back().c1.c1 = Fp2::Zero();
    ASSERT_TRUE(Fp12::Decompress(compressed)) << "value " << i;
    for (size_t j = 0; j < plain.size(); ++j) {
      EXPECT_EQ(compressed[j], plain[j]) << "value " << i << ", power " << j;
    }
    // More values than one batch of inversions holds.
    std::vector<Fp12> many(19, plain[0].CompressedSquare());
    ASSERT_TRUE(Fp12::Decompress(many));
    for (const Fp12& m : many) EXPECT_EQ(m, plain[0].CyclotomicSquare()) << "value " << i;
  }
  // One has c1.c0 zero: refused, nothing changed.
  std::vector<Fp12> with_one = {Fp12::One(), Fp12::One().CompressedSquare()};
  Fp12 g = rng.RandomFp12();
  g = g.Conjugate() * g.Inverse();
  g = g.Frobenius().Frobenius() * g;
  with_one.insert(with_one.begin(), g.CompressedSquare());
  const std::vector<Fp12> before = with_one;
  EXPECT_FALSE(Fp12::Decompress(with_one));
  for (size_t j = 0; j < before.size(); ++j) EXPECT_EQ(with_one[j], before[j]) << j;
}

TEST(Fp12, TowerLaws) {
  testutil::Rng rng(3);
  mpz_class p = Modulus();
  std::vector<uint64_t> pw;  // p as words, for Frobenius = x^p
  for (mpz_class t = p; t > 0; t >>= 64)
    pw.push_back(std::stoull(mpz_class(t & ((mpz_class(1) << 64) - 1)).get_str(16), nullptr, 16));
  for (int i = 0; i < 4; ++i) {
    Fp6 x = rng.RandomFp6(), y = rng.RandomFp6();
    EXPECT_EQ(x.Square(), x * x);
    EXPECT_EQ(x * x.Inverse(), Fp6::One());
    Fp2 b0 = rng.RandomFp2(), b1 = rng.RandomFp2();
    EXPECT_EQ(x.MulBy01(b0, b1), (x * Fp6{b0, b1, Fp2::Zero()}));
    EXPECT_EQ(x.MulBy1(b1), (x * Fp6{Fp2::Zero(), b1, Fp2::Zero()}));
    EXPECT_EQ(x.MulByV(), (x * Fp6{Fp2::Zero(), Fp2::One(), Fp2::Zero()}));
    (void)y;

    Fp12 a = rng.RandomFp12(), b = rng.RandomFp12();
    EXPECT_EQ(a.Square(), a * a);
    EXPECT_EQ(a * a.Inverse(), Fp12::One());
    EXPECT_EQ((a * b).Frobenius(), a.Frobenius() * b.Frobenius());
    EXPECT_EQ(a.Frobenius(), a.Pow(pw, false));
    Fp2 la = rng.RandomFp2(), lb = rng.RandomFp2(), lc = rng.RandomFp2();
    Fp12 line{Fp6{la, lb, Fp2::Zero()}, Fp6{Fp2::Zero(), lc, Fp2::Zero()}};
    EXPECT_EQ(a.MulByLine(la, lb, lc), a * line);
    // a^((p^6 - 1)(p^2 + 1)) is in the cyclotomic subgroup, where the cheaper squaring holds.
    Fp12 g = a.Conjugate() * a.Inverse();
    g = g.Frobenius().Frobenius() * g;
    EXPECT_EQ(g.CyclotomicSquare(), g.Square());
    EXPECT_EQ(g * g.Conjugate(), Fp12::One());
  }
}

}  // namespace
}  // namespace corvex::bls12381
