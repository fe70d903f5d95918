// G1 and G2: the group law, scalar multiplication, the encodings and their refusals, and
// the EIP-196 addition and multiplication vectors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/bn254/bn254_test_util.h"
#include "platform/bn254/errors.h"
#include "platform/bn254/g1.h"
#include "platform/bn254/g2.h"
#include "platform/bn254/lattice.h"
#include "platform/bn254/vectors_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::bn254 {
namespace {

using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;

// Plain double-and-add, independent of the lattice.
CurvePoint SlowMul(const CurvePoint& a, mpz_class k) {
  // A negative k is handled as (-k)·(-a), so that the loop reads the bits of a non-negative
  // number.
  CurvePoint base = a;
  if (k < 0) {
    base.Neg(a);
    k = -k;
  }
  CurvePoint sum;
  // The scan starts one bit above the top bit, where it just doubles the fresh sum. For k = 5 the
  // bits 0101 take sum through infinity, a, 2a and 5a; for k = 0 nothing is added and infinity is
  // returned.
  for (size_t i = mpz_sizeinbase(k.get_mpz_t(), 2) + 1; i-- > 0;) {
    sum.Double(sum);
    if (mpz_tstbit(k.get_mpz_t(), i)) sum.Add(sum, base);
  }
  return sum;
}

// Taking a span lets it accept both the arrays from Marshal and the vectors from the EIP
// operations.
std::string Hex(std::span<const uint8_t> b) { return BytesToHex(b); }

// Compares encodings instead of stored coordinates, because points reached by different formulas
// may hold different coordinates for the same point.
bool SamePoint(CurvePoint a, CurvePoint b) {
  G1 x, y;
  x.point() = a;
  y.point() = b;
  return x.Marshal() == y.Marshal();
}

TEST(G1, EncodingAndRefusals) {
  G1 fresh;
  EXPECT_EQ(fresh.Marshal(), (std::array<uint8_t, 64>{})) << "a fresh handle encodes as infinity";
  std::vector<uint8_t> gen(64, 0);
  // The last bytes of the two 32-byte big-endian words, giving the generator (1, 2), which is on
  // y^2 = x^3 + 3 since 4 = 1 + 3.
  gen[31] = 1;
  gen[63] = 2;
  G1 g;
  auto rest = g.Unmarshal(gen);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(rest->empty());
  // Each coordinate prints as 64 hex digits, leading zeros included.
  EXPECT_EQ(g.String(), "bn256.G1(" + std::string(63, '0') + "1, " + std::string(63, '0') + "2)");
  G1 base;
  EXPECT_EQ(base.ScalarBaseMult(1).Marshal(), g.Marshal());

  // 65 bytes: one byte of rest. 63 bytes: not enough, and the handle is untouched.
  auto longer = gen;
  longer.push_back(0xab);
  G1 h;
  rest = h.Unmarshal(longer);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0], 0xab);
  rest = h.Unmarshal(std::span(gen).first(63));
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error(), kErrNotEnoughData);
  EXPECT_EQ(h.Marshal(), g.Marshal());

  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
    const Error& err;
  };
  // Overwrites a copy of the generator's encoding from byte off: 0 is the start of x and 32 the
  // start of y.
  auto with = [&](size_t off, const std::string& hex) {
    auto b = gen;
    auto v = HexToBytes(hex);
    std::copy(v.begin(), v.end(), b.begin() + off);
    return b;
  };
  const std::string p_hex = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";
  const std::string p1_hex = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd48";
  // The exact error matters, as a coordinate equal to p and one above it are told apart. p + 2
  // would reduce to the valid y = 2, so accepting it would give the generator a second encoding.
  // (1, 3) is off the curve since 9 is not 4, and (0, 2) since 4 is not 3.
  const Bad bad[] = {
      {"(1, 3)", with(32, std::string(62, '0') + "03"), kErrMalformedPoint},
      {"x = p", with(0, p_hex), kErrCoordinateEqualsModulus},
      {"y = p + 2 (2 mod p)",
       with(32, "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd49"),
       kErrCoordinateExceedsModulus},
      {"y = p + 1", with(32, p1_hex), kErrCoordinateExceedsModulus},
      {"(0, 1)", with(0, std::string(64, '0')) /* y stays 2 */, kErrMalformedPoint},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    G1 e;
    // Starting from a point other than the generator makes a partial overwrite show up in the
    // encoding.
    e.ScalarBaseMult(7);
    auto before = e.Marshal();
    auto r = e.Unmarshal(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.err) << r.error().message();
    EXPECT_EQ(e.Marshal(), before) << "a refused input must leave the handle as it was";
  }
  EXPECT_EQ(kErrMalformedPoint.message(), "bn256: malformed point");
  EXPECT_EQ(kErrNotEnoughData.message(), "bn256: not enough data");

  // Decoding into a handle that holds a point gives exactly the encoded point; all-zero
  // bytes give infinity.
  G1 d;
  d.ScalarBaseMult(12345);
  ASSERT_TRUE(d.Unmarshal(gen));
  EXPECT_EQ(d.Marshal(), g.Marshal());
  // (0, 0) does not satisfy the curve equation, so its encoding is free to stand for infinity.
  ASSERT_TRUE(d.Unmarshal(std::vector<uint8_t>(64, 0)));
  EXPECT_TRUE(d.point().IsInfinity());
}

TEST(G1, GroupLawAndScalarMultiplication) {
  testutil::Rng rng(10);
  // inf is not assigned in this test and keeps the infinity of a fresh handle.
  G1 g, p, q, r, inf;
  g.ScalarBaseMult(1);
  p.ScalarBaseMult(rng.Below(Order));
  // P + (-P), P + P = 2P, P + infinity either side.
  q.Neg(p);
  EXPECT_TRUE(r.Add(p, q).point().IsInfinity());
  CurvePoint twice;
  twice.Double(p.point());
  // The usual addition formula breaks down for equal operands, so this checks that Add gives the
  // doubling there.
  EXPECT_TRUE(SamePoint(r.Add(p, p).point(), twice));
  EXPECT_EQ(r.Add(p, inf).Marshal(), p.Marshal());
  EXPECT_EQ(r.Add(inf, p).Marshal(), p.Marshal());
  // The receiver may be an operand, also when both operands are the same point.
  G1 s = p;
  s.Add(s, s);
  EXPECT_TRUE(SamePoint(s.point(), twice));

  // Scalars around the group order n, where the result wraps to infinity and back to p, then
  // negative ones and ones longer than 256 bits.
  struct Case {
    const char* name;
    mpz_class k;
  } cases[] = {{"0", 0},
               {"1", 1},
               {"2", 2},
               {"n-1", Order - 1},
               {"n", Order},
               {"n+1", Order + 1},
               {"2^256-1", (mpz_class(1) << 256) - 1},
               {"-5", -5},
               {"-(n+3)", -(Order + 3)},
               {"2^300+7", (mpz_class(1) << 300) + 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SlowMul does not reduce k, so agreement also covers what ScalarMult does with scalars
    // outside 0..n-1.
    EXPECT_TRUE(SamePoint(r.ScalarMult(p, c.k).point(), SlowMul(p.point(), c.k)));
    EXPECT_TRUE(r.point().IsOnCurve());
  }
  EXPECT_TRUE(r.ScalarMult(p, 0).point().IsInfinity());
  EXPECT_TRUE(r.ScalarMult(p, Order).point().IsInfinity());
  EXPECT_EQ(r.ScalarMult(p, Order + 1).Marshal(), p.Marshal());
  G1 neg;
  // neg is both receiver and operand of Neg here, which covers that use as well.
  EXPECT_EQ(r.ScalarMult(p, -77).Marshal(), neg.Neg(neg.ScalarMult(p, 77)).Marshal());
  for (int i = 0; i < 30; ++i) {
    // Subtracting 2^255 from the draw brings in scalars of both signs.
    mpz_class k = rng.Below(mpz_class(1) << 256) - (mpz_class(1) << 255);
    SCOPED_TRACE(k.get_str());
    EXPECT_TRUE(SamePoint(r.ScalarMult(p, k).point(), SlowMul(p.point(), k)));
  }
}

TEST(Lattice, ComponentsAreShortPositiveAndRecombine) {
  // λ with v[0] + v[1]·λ = 0 (mod n) for the basis vectors.
  const auto& v = kCurveLattice.vectors;
  mpz_class inv, lambda;
  mpz_invert(inv.get_mpz_t(), v[0][1].get_mpz_t(), Order.get_mpz_t());
  // λ = -v[0][0]/v[0][1] mod n. The % of mpz_class keeps the sign of the dividend, so n is added
  // and the remainder taken again: -7 % 5 is -2, and (-2 + 5) % 5 is 3.
  lambda = ((-v[0][0] * inv) % Order + Order) % Order;
  // The second basis vector has to satisfy the relation with the same λ as the first.
  EXPECT_EQ(((v[1][0] + v[1][1] * lambda) % Order + Order) % Order, 0);
  testutil::Rng rng(11);
  // n has 254 bits, so components below 2^129 are about half as long as a full scalar.
  const mpz_class bound = mpz_class(1) << 129;
  std::vector<mpz_class> ks = {0, 1, -1, Order, -Order, (mpz_class(1) << 256) - 1};
  for (int i = 0; i < 200; ++i)
    ks.push_back(rng.Below(mpz_class(1) << 320) - (mpz_class(1) << 319));
  for (const auto& k : ks) {
    SCOPED_TRACE(k.get_str());
    auto out = kCurveLattice.Decompose(k);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_GE(out[0], 0);
    EXPECT_GE(out[1], 0);
    EXPECT_LT(out[0], bound);
    EXPECT_LT(out[1], bound);
    // out[0] + out[1]·λ must equal k mod n, whatever the sign or length of k.
    EXPECT_EQ(((out[0] + out[1] * lambda - k) % Order + Order) % Order, 0);
  }
  std::vector<std::pair<unsigned, unsigned>> calls;
  // The callback records the index pairs instead of adding points. The expected ones are the (i,
  // j) with j up to 3 and bit i of j set: bit 0 in 1 and 3, bit 1 in 2 and 3. Their order is
  // checked too.
  kCurveLattice.Precompute([&](unsigned i, unsigned j) { calls.push_back({i, j}); });
  EXPECT_EQ(calls, (std::vector<std::pair<unsigned, unsigned>>{{0, 1}, {0, 3}, {1, 2}, {1, 3}}));
  mpz_class num = 7;
  Round(num, 2);  // 7 = 3·2 + 1, and 1 is not above n/2
  EXPECT_EQ(num, 3);
  num = Order + 1;
  Round(num, Order);  // remainder 1
  EXPECT_EQ(num, 1);
  num = 2 * Order - 1;
  Round(num, Order);  // remainder n - 1 > n/2
  EXPECT_EQ(num, 2);
  EXPECT_EQ(BigFromBase10("-12"), -12);
  // Text that is not a decimal number gives 0 instead of an error.
  EXPECT_EQ(BigFromBase10("x"), 0);
}

TEST(G2, EncodingSubgroupCheckAndArithmetic) {
  G2 g, fresh, r;
  g.ScalarBaseMult(1);
  EXPECT_EQ(fresh.Marshal(), (std::array<uint8_t, 128>{}));
  auto enc = g.Marshal();
  // Four 32-byte words: x then y, each with its coefficient of i before its constant term.
  EXPECT_EQ(Hex(enc),
            "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
            "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
            "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
            "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa");
  EXPECT_TRUE(g.point().IsOnCurve());
  G2 d;
  // d begins as another point, so coordinates left over from it would show in the comparison after
  // decoding.
  d.ScalarBaseMult(99);
  ASSERT_TRUE(d.Unmarshal(enc));
  EXPECT_EQ(d.Marshal(), enc);
  EXPECT_TRUE(r.ScalarMult(g, Order).point().IsInfinity());
  EXPECT_TRUE(r.ScalarMult(g, 0).point().IsInfinity());
  EXPECT_EQ(r.ScalarMult(g, Order + 1).Marshal(), enc);
  G2 a, b, c;
  a.ScalarBaseMult(5);
  b.ScalarBaseMult(7);
  c.ScalarBaseMult(12);
  // 5 + 7 = 12 checks Add against scalar multiplication, and the next line does the same for the
  // doubling 5 + 5 = 10.
  EXPECT_EQ(r.Add(a, b).Marshal(), c.Marshal());
  EXPECT_EQ(r.Add(a, a).Marshal(), fresh.ScalarBaseMult(10).Marshal());
  EXPECT_TRUE(r.Add(a, G2().Neg(a)).point().IsInfinity());
  EXPECT_EQ(r.ScalarMult(b, -1).Marshal(), G2().Neg(b).Marshal());
  EXPECT_EQ(g.String(),
            "bn256.G2(("
            "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2, "
            "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed), ("
            "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b, "
            "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa))");

  // d stays at infinity from here on; the last check of the test relies on this to show that the
  // refusals changed nothing.
  ASSERT_TRUE(d.Unmarshal(std::vector<uint8_t>(128, 0)));
  EXPECT_TRUE(d.point().IsInfinity());
  auto rest = d.Unmarshal(std::span(enc).first(127));
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error(), kErrNotEnoughData);
  // A coordinate at p in each of the four places; a point off the twist.
  for (size_t part = 0; part < 4; ++part) {
    SCOPED_TRACE(part);
    auto bad = std::vector<uint8_t>(enc.begin(), enc.end());
    auto p = HexToBytes("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
    std::copy(p.begin(), p.end(), bad.begin() + 32 * part);
    rest = d.Unmarshal(bad);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error(), kErrCoordinateEqualsModulus);
    bad = std::vector<uint8_t>(enc.begin(), enc.end());
    // Flipping the lowest bit keeps the coordinate below p, so the range check passes and the
    // refusal has to come from the point check.
    bad[32 * part + 31] ^= 1;
    rest = d.Unmarshal(bad);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error(), kErrMalformedPoint);
  }
  EXPECT_EQ(d.Marshal(), (std::array<uint8_t, 128>{})) << "refusals leave the handle as it was";
}

TEST(G2, PointOnTheTwistOutsideTheSubgroupIsRefused) {
  // From the public pairing vectors: on the twist, of an order other than n.
  auto doc = nlohmann::json::parse(
      corvex::testkit::ReadFile(corvex::testkit::VectorPath("bn254/ecpairing.json")));
  // If no case has this name, in stays empty and the size check below stops the test.
  std::vector<uint8_t> in;
  for (const auto& c : doc["cases"]) {
    if (c["name"] == "invalid_G2_not_in_subgroup") in = HexToBytes(c["input"]);
  }
  ASSERT_EQ(in.size(), 192u);
  G2 q;
  // The input is a 64-byte G1 point followed by a 128-byte G2 point; the first is skipped.
  auto rest = q.Unmarshal(std::span(in).subspan(64));
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error(), kErrMalformedPoint);
  // It does satisfy the twist equation: only the order check refuses it.
  TwistPoint t;
  // Pointers in the order of the encoding, so that word i of the G2 point lands in parts[i].
  GfP* parts[4] = {&t.x.x, &t.x.y, &t.y.x, &t.y.y};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(
        parts[i]->Unmarshal(std::span<const uint8_t, 32>(in.data() + 64 + 32 * i, 32)).ok());
    // Unmarshal leaves plain numbers, and the field products below need Montgomery form.
    MontEncode(*parts[i], *parts[i]);
  }
  t.z.SetOne();
  GfP2 y2, x3;
  y2.Square(t.y);
  // With z = 1 the coordinates are affine, so the equation is simply y^2 = x^3 + kTwistB.
  x3.Square(t.x).Mul(x3, t.x).Add(x3, kTwistB);
  EXPECT_EQ(y2, x3);
}

void RunVectors(const char* file,
                std::optional<std::vector<uint8_t>> (*op)(const std::vector<uint8_t>&)) {
  auto doc = nlohmann::json::parse(
      corvex::testkit::ReadFile(corvex::testkit::VectorPath(std::string("bn254/") + file)));
  // Guards against a file with few or no cases, with which the loop would pass while checking
  // little or nothing.
  ASSERT_GT(doc["cases"].size(), 10u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(std::string(file) + ": " + c["name"].get<std::string>());
    auto got = op(HexToBytes(c["input"]));
    // A null expected value marks an input that op must refuse by returning an empty optional.
    if (c["expected"].is_null()) {
      EXPECT_FALSE(got) << "accepted an invalid input";
    } else {
      // The assertion has to come before *got is read; a failure ends RunVectors and skips the
      // remaining cases.
      ASSERT_TRUE(got) << "refused a valid input";
      EXPECT_EQ(Hex(*got), c["expected"].get<std::string>());
    }
  }
}

TEST(Vectors, EcAdd) { RunVectors("ecadd.json", testutil::EcAdd); }
TEST(Vectors, EcMul) { RunVectors("ecmul.json", testutil::EcMul); }

}  // namespace
}  // namespace corvex::bn254
