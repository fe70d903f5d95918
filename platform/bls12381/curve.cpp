#include "platform/bls12381/curve.h"

#include "platform/bls12381/tower.h"

namespace corvex::bls12381 {

bool InSubgroup(const G1& p) { return p.MulPublic(kGroupOrder.w).IsIdentity(); }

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
