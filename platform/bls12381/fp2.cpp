#include "platform/bls12381/fp2.h"

namespace corvex::bls12381 {

Fp2 Fp2::Inverse() const {
  Fp n = (c0.Square() + c1.Square()).Inverse();
  return Fp2{c0 * n, -(c1 * n)};
}

Fp2 Fp2::Pow(std::span<const uint64_t> e) const {
  Fp2 r = One();
  for (size_t i = e.size(); i-- > 0;) {
    for (int b = 63; b >= 0; --b) {
      r = r.Square();
      if ((e[i] >> b) & 1) r *= *this;
    }
  }
  return r;
}

bool Fp2::IsSquare() const {
  // a is a square in Fp2 exactly when its norm is a square in Fp.
  return (c0.Square() + c1.Square()).IsSquare();
}

std::optional<Fp2> Fp2::Sqrt() const {
  if (c1.IsZero()) {
    std::optional<Fp2> root;
    if (auto r = c0.Sqrt()) {
      root = Fp2{*r, Fp::Zero()};
    } else if (auto r = (-c0).Sqrt()) {
      root = Fp2{Fp::Zero(), *r};
    }
    return root;
  }
  auto s = (c0.Square() + c1.Square()).Sqrt();
  if (!s) return std::nullopt;
  return SqrtWithNormRoot(*s);
}

std::optional<Fp2> Fp2::SqrtWithNormRoot(const Fp& s) const {
  // Through the norm, with exponentiations in Fp only: for a = a0 + a1·u with
  // n = a0^2 + a1^2 = s^2, the root x0 + x1·u has x0^2 = (a0 ± s)/2 and
  // x1^2 = x0^2 - a0. With t = (a0 + s)/2, d = t^((p-3)/4) and c = t·d:
  //   t a square:     c^2 = t and c·d = 1,  so x0 = c and x1 = a1/(2c) = a1·d/2;
  //   t not a square: c^2 = -t and c·d = -1, and -t = x1^2 for the other sign, so
  //                   x1 = c and x0 = a1/(2c) = -a1·d/2.
  // One exponentiation either way, and no inversion. (t = 0 needs a1 = 0, which Sqrt
  // treats apart.)
  if (c1.IsZero()) return Sqrt();
  const Fp t = SqrtBase(s);
  return SqrtFromBasePower(t, t.Pow(fp_constants::kPMinus3Quarter));
}

namespace {
const Fp& Half() {
  static const Fp kHalf = Fp::One().Double().Inverse();
  return kHalf;
}
}  // namespace

Fp Fp2::SqrtBase(const Fp& s) const { return (c0 + s) * Half(); }

std::optional<Fp2> Fp2::SqrtFromBasePower(const Fp& t, const Fp& d) const {
  if (c1.IsZero()) return Sqrt();
  const Fp& kHalf = Half();
  const Fp c = t * d;
  const Fp other = c1 * d * kHalf;
  const Fp2 root = c.Square() == t ? Fp2{c, other} : Fp2{-other, c};
  if (root.Square() != *this) return std::nullopt;  // s was not a root of the norm
  return root;
}

bool Fp2::Sgn0() const {
  bool sign0 = c0.IsOdd();
  bool zero0 = c0.IsZero();
  bool sign1 = c1.IsOdd();
  return sign0 | (zero0 & sign1);
}

bool Fp2::IsLexLargest() const { return c1.IsZero() ? c0.IsLexLargest() : c1.IsLexLargest(); }

}  // namespace corvex::bls12381
