// U256 against GMP on random operands of every limb length, with the hand-picked corner
// values (0, 1, 2^63, 2^64 - 1, 2^255, 2^256 - 1, ...) mixed in, and the signed operations
// against an independent signed computation over GMP integers.

#include "chain/vm/uint256/uint256.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "chain/vm/uint256/uint256_test_util.h"

namespace corvex::vm::uint256 {
namespace {

using testutil::Signed;
using testutil::Wrap;

// Operands whose limbs are zero, all ones, around a limb edge or random, so every branch
// of the division (one-limb divisor, normalisation shifts, add-back) is reached.
std::vector<U256> Operands(std::mt19937_64& rng, int count) {
  std::vector<U256> out = {U256(0),
                           U256(1),
                           U256(2),
                           U256(3),
                           U256(1ull << 63),
                           U256(~0ull),
                           U256(0, 0, 1, 0),
                           U256(1ull << 63, 0, 0, 0),
                           U256::Max(),
                           Sub(U256::Max(), U256(1)),
                           U256(0x7fffffffffffffffull, ~0ull, ~0ull, ~0ull)};
  const uint64_t specials[] = {0, 1, ~0ull, 1ull << 63, (1ull << 63) - 1};
  while (static_cast<int>(out.size()) < count) {
    U256 v;
    const int limbs = static_cast<int>(rng() % 5);
    for (int i = 0; i < limbs; ++i) {
      v.w[i] = (rng() % 4 == 0) ? specials[rng() % 5] : rng();
    }
    if (rng() % 3 == 0) v = Shr(v, static_cast<unsigned>(rng() % 64));
    out.push_back(v);
  }
  return out;
}

TEST(U256, BinaryOperationsMatchGmp) {
  std::mt19937_64 rng(7);
  auto vals = Operands(rng, 160);
  for (const auto& a : vals) {
    for (const auto& b : vals) {
      const mpz_class A = a.ToBig(), B = b.ToBig();
      SCOPED_TRACE("a=" + a.Dec() + " b=" + b.Dec());
      ASSERT_EQ(Add(a, b).ToBig(), Wrap(A + B));
      ASSERT_EQ(Sub(a, b).ToBig(), Wrap(A - B));
      ASSERT_EQ(Mul(a, b).ToBig(), Wrap(A * B));
      ASSERT_EQ(Div(a, b).ToBig(), B == 0 ? mpz_class(0) : mpz_class(A / B));
      ASSERT_EQ(Mod(a, b).ToBig(), B == 0 ? mpz_class(0) : mpz_class(A % B));
      const mpz_class sa = Signed(A), sb = Signed(B);
      // GMP's tdiv truncates toward zero, and its remainder takes the dividend's sign.
      ASSERT_EQ(SDiv(a, b).ToBig(), sb == 0 ? mpz_class(0) : Wrap(sa / sb));
      ASSERT_EQ(SMod(a, b).ToBig(), sb == 0 ? mpz_class(0) : Wrap(sa % sb));
      ASSERT_EQ(a < b, A < B);
      ASSERT_EQ(Slt(a, b), sa < sb);
      ASSERT_EQ(Sgt(a, b), sa > sb);
      ASSERT_EQ(a == b, A == B);
    }
  }
}

TEST(U256, ModularOperationsUseTheFullIntermediate) {
  std::mt19937_64 rng(11);
  auto vals = Operands(rng, 48);
  for (const auto& a : vals) {
    for (const auto& b : vals) {
      for (const auto& n : vals) {
        const mpz_class A = a.ToBig(), B = b.ToBig(), N = n.ToBig();
        SCOPED_TRACE("a=" + a.Dec() + " b=" + b.Dec() + " n=" + n.Dec());
        ASSERT_EQ(AddMod(a, b, n).ToBig(), N == 0 ? mpz_class(0) : mpz_class((A + B) % N));
        ASSERT_EQ(MulMod(a, b, n).ToBig(), N == 0 ? mpz_class(0) : mpz_class((A * B) % N));
      }
    }
  }
}

TEST(U256, ShiftsExpSignExtendAndByteMatchGmp) {
  std::mt19937_64 rng(13);
  auto vals = Operands(rng, 64);
  for (const auto& x : vals) {
    const mpz_class X = x.ToBig();
    for (unsigned s : {0u, 1u, 7u, 63u, 64u, 65u, 127u, 128u, 191u, 200u, 255u}) {
      SCOPED_TRACE("x=" + x.Dec() + " s=" + std::to_string(s));
      ASSERT_EQ(Shl(x, s).ToBig(), Wrap(X << s));
      ASSERT_EQ(Shr(x, s).ToBig(), mpz_class(X >> s));
      mpz_class floor;  // signed shift rounding toward minus infinity
      mpz_fdiv_q_2exp(floor.get_mpz_t(), mpz_class(Signed(X)).get_mpz_t(), s);
      ASSERT_EQ(Sar(x, s).ToBig(), Wrap(floor));
    }
    for (const auto& e : vals) {
      mpz_class want;
      mpz_powm(want.get_mpz_t(), X.get_mpz_t(), e.ToBig().get_mpz_t(),
               testutil::Two256().get_mpz_t());
      if (e.IsZero()) want = 1;  // 0^0 is 1
      ASSERT_EQ(Exp(x, e).ToBig(), want) << x.Dec() << "^" << e.Dec();
    }
    for (unsigned k = 0; k < 40; ++k) {
      mpz_class want = X;
      if (k < 31) {
        const unsigned t = 8 * k + 7;
        mpz_class low = X & ((mpz_class(1) << (t + 1)) - 1);
        want = mpz_tstbit(X.get_mpz_t(), t) ? Wrap(low - (mpz_class(1) << (t + 1))) : low;
      }
      ASSERT_EQ(SignExtend(U256(k), x).ToBig(), want) << "k=" << k << " x=" << x.Dec();
      auto bytes = x.Bytes32();
      ASSERT_EQ(Byte(U256(k), x).Uint64(), k < 32 ? bytes[k] : 0u) << "i=" << k;
    }
  }
}

TEST(U256, ByteAndBigConversionsRoundTrip) {
  std::mt19937_64 rng(17);
  for (const auto& v : Operands(rng, 200)) {
    auto b = v.Bytes32();
    EXPECT_EQ(U256::FromBytes(b), v);
    EXPECT_EQ(U256::FromBig(v.ToBig()), v);
    EXPECT_EQ(v.BitLen(),
              v.IsZero() ? 0 : static_cast<int>(mpz_sizeinbase(v.ToBig().get_mpz_t(), 2)));
  }
  // Short input is right-aligned, long input keeps its last 32 bytes, and GMP values
  // beyond 256 bits or negative keep the low 256 bits of their magnitude.
  const uint8_t two[] = {0xab, 0xcd};
  EXPECT_EQ(U256::FromBytes(two), U256(0xabcd));
  std::vector<uint8_t> long_input(40, 0);
  long_input[0] = 0xff;
  long_input[39] = 7;
  EXPECT_EQ(U256::FromBytes(long_input), U256(7));
  EXPECT_EQ(U256::FromBig((mpz_class(1) << 300) + 5), U256(5));
  EXPECT_EQ(U256::FromBig(mpz_class(-9)), U256(9));
}

}  // namespace
}  // namespace corvex::vm::uint256
