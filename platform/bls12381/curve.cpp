#include "platform/bls12381/curve.h"

#include "platform/bls12381/tower.h"

namespace corvex::bls12381 {

namespace {

// The cube root of unity beta for which sigma(x, y) = (beta·x, y) acts on G1 as
// multiplication by -z^2 mod r (z the curve parameter). The two primitive cube roots
// are (-1 ± sqrt(-3))/2; the generator tells which one belongs to -z^2.
Fp SigmaBeta() {
  const Fp half = Fp::One().Double().Inverse();
  const Fp root = *(-(Fp::One().Double() + Fp::One())).Sqrt();
  const Fp b1 = (root - Fp::One()) * half;
  const Fp b2 = -(b1 + Fp::One());
  const G1 g = G1Generator();
  const G1 t = -g.MulPublic(std::span<const uint64_t>(&kCurveXAbs, 1))
                    .MulPublic(std::span<const uint64_t>(&kCurveXAbs, 1));
  return G1{g.x * b1, g.y, g.z} == t ? b1 : b2;
}

}  // namespace

G1 Sigma(const G1& p) {
  static const Fp kBeta = SigmaBeta();
  return G1{p.x * kBeta, p.y, p.z};
}

bool InSubgroup(const G1& p) {
  // sigma acts on G1 as multiplication by -z^2, and on no other point of E(Fp): a point T
  // of order prime to r with sigma(T) = -z^2·T would give (sigma^2 + sigma + 1)(T) =
  // [z^4 - z^2 + 1]T = [r]T = 0, so T = 0. Two 64-bit multiplications by |z| (six bits
  // set) replace one by the 255-bit group order.
  const G1 t = p.MulPublic(std::span<const uint64_t>(&kCurveXAbs, 1))
                   .MulPublic(std::span<const uint64_t>(&kCurveXAbs, 1));
  return Sigma(p) == -t;
}

G2 Psi(const G2& p) {
  // Untwisting to E(Fp12), raising to p and twisting back multiplies the conjugated
  // coordinates by xi^(-(p-1)/3) and xi^(-(p-1)/2).
  static const Fp2 kCx = tower_constants::kFrob2.Inverse();
  static const Fp2 kCy = tower_constants::kFrob3.Inverse();
  return G2{p.x.Conjugate() * kCx, p.y.Conjugate() * kCy, p.z.Conjugate()};
}

bool InSubgroup(const G2& p) {
  // On E', psi acts on G2 as multiplication by p, which is congruent to x modulo r, and
  // psi(P) = [x]P holds for no other point of E'(Fp2): one 64-bit multiplication
  // instead of a 255-bit one.
  G2 xp = -p.MulPublic(std::span<const uint64_t>(&kCurveXAbs, 1));
  return Psi(p) == xp;
}

G2 ClearCofactor(const G2& p) {
  // h_eff·P = [x^2 - x - 1]P + [x - 1]psi(P) + psi^2(2P), evaluated with two
  // multiplications by x.
  auto mul_x = [](const G2& q) { return -q.MulPublic(std::span<const uint64_t>(&kCurveXAbs, 1)); };
  G2 t1 = mul_x(p);
  G2 t2 = Psi(p);
  G2 t3 = Psi(Psi(p.Double()));
  t3 = t3 - t2;
  t2 = mul_x(t1 + t2);
  t3 = t3 + t2;
  t3 = t3 - t1;
  return t3 - p;
}

}  // namespace corvex::bls12381
