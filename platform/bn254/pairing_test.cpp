// The pairing: its laws, PairingCheck's edge cases (including a second list shorter
// than the first) and the EIP-197 vectors.
#include "platform/bn254/pairing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/bn254/bn254_test_util.h"
#include "platform/bn254/vectors_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::bn254 {
namespace {

// Miller takes the twist point first, so the arguments swap places here.
GfP12 Pair(const G1& p, const G2& q) { return FinalExponentiation(Miller(q.point(), p.point())); }

G1 G1Of(const mpz_class& k) { return G1().ScalarBaseMult(k); }
G2 G2Of(const mpz_class& k) { return G2().ScalarBaseMult(k); }

TEST(Pairing, BilinearNonDegenerateAndInTheSubgroup) {
  testutil::Rng rng(20);
  G1 g1 = G1Of(1);
  G2 g2 = G2Of(1);
  GfP12 e = Pair(g1, g2);
  // If e were one, the equalities below would hold for any scalars and prove nothing.
  EXPECT_FALSE(e.IsOne());
  GfP12 r;
  EXPECT_TRUE(r.Exp(e, Order).IsOne()) << "values lie in the order-n subgroup";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    mpz_class a = rng.Below(Order), b = rng.Below(Order);
    GfP12 eab = Pair(G1Of(a), G2Of(b));
    // Reducing a·b modulo n is allowed because e^n is one, as checked above. The next line moves
    // both scalars to the G1 side, so the two groups are tested against each other.
    EXPECT_EQ(eab, r.Exp(e, a * b % Order));
    EXPECT_EQ(eab, Pair(G1Of(a * b % Order), g2));
  }
  GfP12 one;
  EXPECT_TRUE(FinalExponentiation(one.SetOne()).IsOne());
}

TEST(Pairing, MillerLeavesItsArgumentsAlone) {
  // Points in Jacobian form with z != 1.
  G1 p = G1Of(5);
  G2 q = G2Of(7);
  ASSERT_FALSE(p.point().z == kOne);
  ASSERT_FALSE(q.point().z.IsOne());
  // Copies taken before the call, so that a change made through the references would show.
  CurvePoint p0 = p.point();
  TwistPoint q0 = q.point();
  GfP12 m = Miller(q.point(), p.point());
  EXPECT_EQ(p.point().x, p0.x);
  EXPECT_EQ(p.point().z, p0.z);
  EXPECT_EQ(q.point().x, q0.x);
  EXPECT_EQ(q.point().z, q0.z);
  // The same value as from affine inputs, after the final exponentiation.
  G1 pa = p;
  G2 qa = q;
  // Marshal is called for its effect of making the handle affine; the bytes are not used. p and q
  // themselves stay in Jacobian form.
  pa.Marshal();
  qa.Marshal();
  EXPECT_EQ(FinalExponentiation(m), FinalExponentiation(Miller(qa.point(), pa.point())));
}

TEST(PairingCheck, EdgeCases) {
  testutil::Rng rng(21);
  G1 p = G1Of(rng.Below(Order)), np = G1().Neg(p), inf1;
  G2 q = G2Of(rng.Below(Order)), nq = G2().Neg(q), inf2;
  mpz_class k = rng.Below(Order);
  G1 kp = G1().ScalarMult(p, k);
  G2 kq = G2().ScalarMult(q, k);
  // Negations whose z is already one (affine points negated keep z = 1 and get t = 0):
  // of a decoded point, of the generator, and the generator times -1.
  G2 qdec;
  // Marshals a temporary copy, so q keeps its Jacobian form for the cases below.
  auto q_bytes = G2(q).Marshal();
  ASSERT_TRUE(qdec.Unmarshal(q_bytes));
  G2 nqdec = G2().Neg(qdec), g2 = G2Of(1), ng2 = G2().Neg(g2);
  G2 g2_minus_one = G2().ScalarMult(g2, -1);
  // Pins the state that makes these points special: z is one while t is not z^2, so Miller has to
  // set t itself. Without these assertions the cases could pass without reaching that path.
  for (const G2* n : {&nqdec, &ng2, &g2_minus_one}) {
    ASSERT_TRUE(n->point().z.IsOne());
    ASSERT_TRUE(n->point().t.IsZero());
  }
  // The expected results follow from bilinearity. With e = e(P, Q), negating either side gives e ·
  // e^-1 = 1, and (kP, Q), (-P, kQ) gives e^k · e^-k = 1. (P, Q) twice gives e^2, which is not one
  // because the order n is odd. In the last case, reading the extra entry would go past the end of
  // a.
  struct Case {
    const char* name;
    std::vector<G1> a;
    std::vector<G2> b;
    bool want;
  } cases[] = {
      {"empty", {}, {}, true},
      {"infinity on one side of each pair", {inf1, p}, {q, inf2}, true},
      {"(P, Q), (-P, Q)", {p, np}, {q, q}, true},
      {"(P, Q), (P, -Q)", {p, p}, {q, nq}, true},
      {"(P, Q), (P, -Q) for a decoded Q", {p, p}, {qdec, nqdec}, true},
      {"(P, -Q), (P, Q) for a decoded Q", {p, p}, {nqdec, qdec}, true},
      {"(P, G2), (P, Neg(G2))", {p, p}, {g2, ng2}, true},
      {"(P, G2), (P, ScalarMult(G2, -1))", {p, p}, {g2, g2_minus_one}, true},
      {"(P, Neg(G2)) alone", {p}, {ng2}, false},
      {"(kP, Q), (-P, kQ)", {kp, np}, {q, kq}, true},
      {"(G1, G2)", {G1Of(1)}, {G2Of(1)}, false},
      {"(P, Q) twice", {p, p}, {q, q}, false},
      {"second list shorter", {p, np}, {q}, false},
      {"second list longer: extra entry unread", {p, np}, {q, q, G2Of(3)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PairingCheck(c.a, c.b), c.want);
  }
  // The handles are not modified (still in Jacobian form).
  G1 before = p;
  PairingCheck(std::vector<G1>{p}, std::vector<G2>{q});
  EXPECT_EQ(p.point().z, before.point().z);
}

TEST(Vectors, EcPairing) {
  auto doc = nlohmann::json::parse(
      corvex::testkit::ReadFile(corvex::testkit::VectorPath("bn254/ecpairing.json")));
  // Keeps an empty or badly cut vector file from passing with hardly any case run.
  ASSERT_GT(doc["cases"].size(), 10u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto got = testutil::EcPairing(corvex::testkit::HexToBytes(c["input"]));
    // A null expectation marks an input that must be refused, which is different from a valid
    // input whose pairing product is not one.
    if (c["expected"].is_null()) {
      EXPECT_FALSE(got) << "accepted an invalid input";
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences got.
      ASSERT_TRUE(got) << "refused a valid input";
      EXPECT_EQ(corvex::testkit::BytesToHex(*got), c["expected"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace corvex::bn254
