// The groups of BLS12-381 as points in homogeneous projective coordinates (X:Y:Z),
// affine (X/Z, Y/Z), identity (0:1:0):
//   G1 on E  : y^2 = x^3 + 4        over Fp
//   G2 on E' : y^2 = x^3 + 4(1 + u) over Fp2
// Addition uses the complete formulas for a = 0 curves (no special cases, so the same
// code runs for doubling, identity and inverse points), which keeps secret scalar
// multiplication free of branches. A point value says nothing about subgroup
// membership; InSubgroup checks it. Plain data, no allocation.
#pragma once

#include <cstdint>
#include <span>

#include "platform/bls12381/fp2.h"
#include "platform/bls12381/scalar.h"

namespace corvex::bls12381 {

namespace curve_constants {
inline constexpr Fp kB1 =
    Fp{{0xaa270000000cfff3ULL, 0x53cc0032fc34000aULL, 0x478fe97a6b0a807fULL, 0xb1d37ebee6ba24d7ULL,
        0x8ec9733bbf78ab2fULL, 0x09d645513d83de7eULL}};  // 4
inline constexpr Fp2 kB2 =
    Fp2{Fp{{0xaa270000000cfff3ULL, 0x53cc0032fc34000aULL, 0x478fe97a6b0a807fULL,
            0xb1d37ebee6ba24d7ULL, 0x8ec9733bbf78ab2fULL, 0x09d645513d83de7eULL}},
        Fp{{0xaa270000000cfff3ULL, 0x53cc0032fc34000aULL, 0x478fe97a6b0a807fULL,
            0xb1d37ebee6ba24d7ULL, 0x8ec9733bbf78ab2fULL, 0x09d645513d83de7eULL}}};  // 4(1+u)
inline constexpr Fp kG1X =
    Fp{{0x5cb38790fd530c16ULL, 0x7817fc679976fff5ULL, 0x154f95c7143ba1c1ULL, 0xf0ae6acdf3d0e747ULL,
        0xedce6ecc21dbf440ULL, 0x120177419e0bfb75ULL}};
inline constexpr Fp kG1Y =
    Fp{{0xbaac93d50ce72271ULL, 0x8c22631a7918fd8eULL, 0xdd595f13570725ceULL, 0x51ac582950405194ULL,
        0x0e1c8c3fad0059c0ULL, 0x0bbc3efc5008a26aULL}};
inline constexpr Fp2 kG2X =
    Fp2{Fp{{0xf5f28fa202940a10ULL, 0xb3f5fb2687b4961aULL, 0xa1a893b53e2ae580ULL,
            0x9894999d1a3caee9ULL, 0x6f67b7631863366bULL, 0x058191924350bcd7ULL}},
        Fp{{0xa5a9c0759e23f606ULL, 0xaaa0c59dbccd60c3ULL, 0x3bb17e18e2867806ULL,
            0x1b1ab6cc8541b367ULL, 0xc2b6ed0ef2158547ULL, 0x11922a097360edf3ULL}}};
inline constexpr Fp2 kG2Y =
    Fp2{Fp{{0x4c730af860494c4aULL, 0x597cfa1f5e369c5aULL, 0xe7e6856caa0a635aULL,
            0xbbefb5e96e0d495fULL, 0x07d3a975f0ef25a2ULL, 0x0083fd8e7e80dae5ULL}},
        Fp{{0xadc0fc92df64b05dULL, 0x18aa270a2b1461dcULL, 0x86adac6a3be4eba0ULL,
            0x79495c4ec93da33aULL, 0xe7175850a43ccaedULL, 0x0b2bc2a163de1bf2ULL}}};
}  // namespace curve_constants

// 3b·a for the two curves (b = 4 and b = 4(1 + u)), by additions: cheaper than a
// product.
inline Fp Times3B(const Fp& a) {
  Fp a4 = a.Double().Double();
  return a4.Double() + a4;
}
inline Fp2 Times3B(const Fp2& a) {
  Fp2 x = a.MulByXi();
  Fp2 x4 = x.Double().Double();
  return x4.Double() + x4;
}

template <typename F, const F& kB>
struct Point {
  F x = F::Zero(), y = F::One(), z = F::Zero();

  static Point Identity() { return Point{}; }
  static Point FromAffine(const F& ax, const F& ay) { return Point{ax, ay, F::One()}; }
  bool IsIdentity() const { return z.IsZero(); }

  // Whether (X:Y:Z) satisfies Y^2·Z = X^3 + b·Z^3 (the identity does).
  bool IsOnCurve() const {
    F z2 = z.Square();
    return y.Square() * z == x.Square() * x + kB * z2 * z;
  }

  // Affine coordinates; the identity gives (0, 0).
  void ToAffine(F* ax, F* ay) const {
    if (z == F::One()) {  // decoded points are already affine
      *ax = x;
      *ay = y;
      return;
    }
    F zi = z.Inverse();
    *ax = x * zi;
    *ay = y * zi;
  }

  Point operator-() const { return Point{x, -y, z}; }

  Point operator+(const Point& q) const {
    F t0 = x * q.x;
    F t1 = y * q.y;
    F t2 = z * q.z;
    F t3 = (x + y) * (q.x + q.y) - (t0 + t1);
    F t4 = (y + z) * (q.y + q.z) - (t1 + t2);
    F rx = (x + z) * (q.x + q.z);
    F ry = rx - (t0 + t2);
    rx = t0 + t0;
    t0 = rx + t0;
    t2 = Times3B(t2);
    F rz = t1 + t2;
    t1 = t1 - t2;
    ry = Times3B(ry);
    // The three sums of two products, each reduced once.
    rx = MulSubMul(t3, t1, t4, ry);
    ry = MulAddMul(t1, rz, ry, t0);
    rz = MulAddMul(rz, t4, t0, t3);
    return Point{rx, ry, rz};
  }
  Point operator-(const Point& q) const { return *this + (-q); }
  Point& operator+=(const Point& q) { return *this = *this + q; }

  Point Double() const {
    F t0 = y.Square();
    const F y8 = t0.Double().Double().Double();
    const F t2 = Times3B(z.Square());
    const F rz = (y * z) * y8;
    F ry = t0 + t2;
    t0 = t0 - (t2.Double() + t2);
    ry = MulAddMul(t0, ry, t2, y8);  // one reduction for the sum of two products
    const F rx = (t0 * (x * y)).Double();
    return Point{rx, ry, rz};
  }

  // Same point, whatever the representatives.
  friend bool operator==(const Point& a, const Point& b) {
    bool ai = a.IsIdentity(), bi = b.IsIdentity();
    bool same = (a.x * b.z == b.x * a.z) & (a.y * b.z == b.y * a.z);
    return (ai & bi) | (!ai & !bi & same);
  }
  friend bool operator!=(const Point& a, const Point& b) { return !(a == b); }

  static Point Select(uint64_t mask, const Point& a, const Point& b) {
    return Point{F::Select(mask, a.x, b.x), F::Select(mask, a.y, b.y), F::Select(mask, a.z, b.z)};
  }

  // [k]P in time that does not depend on k: a fixed 4-bit window over all 256 bits,
  // each table entry read by scanning the whole table.
  Point Mul(const Scalar& k) const {
    Point table[16];
    table[0] = Identity();
    table[1] = *this;
    for (int i = 2; i < 16; ++i)
      table[i] = (i % 2 == 0) ? table[i / 2].Double() : table[i - 1] + *this;
    Point r = Identity();
    for (int i = 63; i >= 0; --i) {
      r = r.Double().Double().Double().Double();
      uint64_t nib = (k.w[i / 16] >> (4 * (i % 16))) & 15;
      Point pick = Identity();
      for (uint64_t j = 0; j < 16; ++j) {
        uint64_t mask = 0 - (uint64_t)(j == nib);
        pick = Select(mask, table[j], pick);
      }
      r += pick;
    }
    return r;
  }

  // [k]P for a public multiplier (little-endian words): time depends on k. The doublings
  // run in Jacobian coordinates (see JacobianDouble), which the multiplications by the
  // sparse |x| of subgroup checks and cofactor clearing mostly consist of; each addition
  // converts to this form and back around the complete formula.
  Point MulPublic(std::span<const uint64_t> k) const {
    Jacobian r{F::One(), F::One(), F::Zero()};
    bool started = false;
    for (size_t i = k.size(); i-- > 0;) {
      for (int b = 63; b >= 0; --b) {
        if (started) r = JacobianDouble(r);
        if ((k[i] >> b) & 1) {
          r = ToJacobian(started ? FromJacobian(r) + *this : *this);
          started = true;
        }
      }
    }
    return FromJacobian(r);
  }

 private:
  // (X, Y, Z) for the affine point (X/Z^2, Y/Z^3); Z = 0 is the identity.
  struct Jacobian {
    F x, y, z;
  };
  static Jacobian ToJacobian(const Point& p) {
    if (p.IsIdentity()) return Jacobian{F::One(), F::One(), F::Zero()};
    return Jacobian{p.x * p.z, p.y * p.z.Square(), p.z};
  }
  static Point FromJacobian(const Jacobian& j) {
    if (j.z.IsZero()) return Identity();
    return Point{j.x * j.z, j.y, j.z.Square() * j.z};
  }
  // Doubling on a = 0 curves in two products and five squarings (the complete projective
  // doubling takes six and two), with no exception: the identity and points with y = 0
  // both come out with Z = 0.
  static Jacobian JacobianDouble(const Jacobian& p) {
    F a = p.x.Square();
    F b = p.y.Square();
    F c = b.Square();
    F d = ((p.x + b).Square() - a - c).Double();
    F e = a.Double() + a;
    F f = e.Square();
    F x3 = f - d.Double();
    F y3 = e * (d - x3) - c.Double().Double().Double();
    F z3 = (p.y * p.z).Double();
    return Jacobian{x3, y3, z3};
  }
};

using G1 = Point<Fp, curve_constants::kB1>;
using G2 = Point<Fp2, curve_constants::kB2>;

// The standard generators.
inline G1 G1Generator() { return G1::FromAffine(curve_constants::kG1X, curve_constants::kG1Y); }
inline G2 G2Generator() { return G2::FromAffine(curve_constants::kG2X, curve_constants::kG2Y); }

// Membership of the order-r subgroup (the point must be on its curve).
bool InSubgroup(const G1& p);
bool InSubgroup(const G2& p);

// The endomorphism sigma(x, y) = (beta·x, y) of E, beta a cube root of unity in Fp,
// which acts on G1 as multiplication by -x^2 (x the curve parameter).
G1 Sigma(const G1& p);
// The endomorphism psi = untwist-Frobenius-twist of E', which acts on G2 as
// multiplication by p.
G2 Psi(const G2& p);

// Scalar multiplication inside the groups, through the endomorphisms: k is first reduced
// modulo r (any 256-bit k is accepted; [k]P = [k mod r]P there), then split into short
// digits that the endomorphism turns into cheap multiples, so the loops double 128 (G1)
// or 64 (G2) times instead of 256. Wrong for points outside the group.
//
// For secret k: time and memory accesses do not depend on k (fixed windows, every table
// entry read and picked by masks).
G1 MulInG1(const G1& p, const Scalar& k);
// k = d0 + d1·|x| + d2·|x|^2 + d3·|x|^3 with each digit below |x| < 2^64, and on G2
// [|x|]P = -psi(P).
G2 MulInG2(const G2& p, const Scalar& k);
// For public k (verification, batch weights): width-w NAF digits, time depends on k.
G1 MulPublicInG1(const G1& p, const Scalar& k);
G2 MulPublicInG2(const G2& p, const Scalar& k);

// Maps any point of E' into G2 (multiplication by the effective cofactor, computed
// with psi).
G2 ClearCofactor(const G2& p);

}  // namespace corvex::bls12381
