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
  // Through the norm, with exponentiations in Fp only: for a = a0 + a1·u with
  // n = a0^2 + a1^2 a square s^2, one of t = (a0 ± s)/2 is a square c^2 and then
  // (c + a1/(2c)·u)^2 = a. With d = t^((p-3)/4), c = t·d and 1/c = d, so no inversion.
  static const Fp kHalf = Fp::One().Double().Inverse();
  auto root = [&]() -> std::optional<Fp2> {
    if (c1.IsZero()) {
      if (auto r = c0.Sqrt()) return Fp2{*r, Fp::Zero()};
      if (auto r = (-c0).Sqrt()) return Fp2{Fp::Zero(), *r};
      return std::nullopt;
    }
    auto s = (c0.Square() + c1.Square()).Sqrt();
    if (!s) return std::nullopt;
    for (const Fp& t : {(c0 + *s) * kHalf, (c0 - *s) * kHalf}) {
      Fp d = t.Pow(fp_constants::kPMinus3Quarter);
      Fp c = t * d;
      if (c.Square() == t) return Fp2{c, c1 * d * kHalf};
    }
    return std::nullopt;
  }();
  if (!root || root->Square() != *this) return std::nullopt;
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
