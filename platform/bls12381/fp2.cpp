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
  // For p = 3 mod 4: a1 = a^((p-3)/4), alpha = a^((p-1)/2) and x0 = a^((p+1)/4).
  // alpha = -1 means u·x0 is a root; otherwise (1 + alpha)^((p-1)/2)·x0 is one.
  Fp2 a1 = Pow(fp_constants::kPMinus3Quarter);
  Fp2 alpha = a1 * a1 * *this;
  Fp2 x0 = a1 * *this;
  Fp2 x;
  if (alpha == -One()) {
    x = Fp2{-x0.c1, x0.c0};
  } else {
    x = (One() + alpha).Pow(fp_constants::kPMinus1Half) * x0;
  }
  if (x.Square() != *this) return std::nullopt;
  return x;
}

bool Fp2::Sgn0() const {
  bool sign0 = c0.IsOdd();
  bool zero0 = c0.IsZero();
  bool sign1 = c1.IsOdd();
  return sign0 | (zero0 & sign1);
}

bool Fp2::IsLexLargest() const { return c1.IsZero() ? c0.IsLexLargest() : c1.IsLexLargest(); }

}  // namespace corvex::bls12381
