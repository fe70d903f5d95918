// The group law in Jacobian coordinates shared by the points of G1 (over GF(p)) and of the
// twist (over GF(p^2)): a point (x, y, z) stands for the affine point (x/z^2, y/z^3), and
// z = 0 marks the point at infinity. The formulas are add-2007-bl and dbl-2009-l for
// curves y^2 = x^3 + b.
//
// Point is a struct with fields x, y, z, t of the field type F; Ops supplies Add, Sub,
// Mul, Square and IsZero on F. Every function reads its operands completely before it
// writes the result, so the result may be one of the operands.
//
// Thread safety: plain functions on caller-owned values.
#pragma once

namespace corvex::bn254::jacobian {

template <typename Ops, typename Point>
void Double(Point& c, const Point& a) {
  using F = decltype(a.x);
  F A, B, C, t, D, E, G, x3, y3, z3;
  Ops::Square(A, a.x);
  Ops::Square(B, a.y);
  Ops::Square(C, B);
  Ops::Add(t, a.x, B);
  Ops::Square(t, t);
  Ops::Sub(t, t, A);
  Ops::Sub(t, t, C);
  Ops::Add(D, t, t);
  Ops::Add(E, A, A);
  Ops::Add(E, E, A);
  Ops::Square(G, E);
  Ops::Add(t, D, D);
  Ops::Sub(x3, G, t);
  Ops::Sub(t, D, x3);
  Ops::Mul(y3, E, t);
  Ops::Add(t, C, C);
  Ops::Add(t, t, t);
  Ops::Add(t, t, t);
  Ops::Sub(y3, y3, t);
  Ops::Mul(z3, a.y, a.z);
  Ops::Add(z3, z3, z3);
  c.x = x3;
  c.y = y3;
  c.z = z3;
}

template <typename Ops, typename Point>
void Add(Point& c, const Point& a, const Point& b) {
  using F = decltype(a.x);
  if (Ops::IsZero(a.z)) {
    c = b;
    return;
  }
  if (Ops::IsZero(b.z)) {
    c = a;
    return;
  }
  F z1z1, z2z2, u1, u2, t, s1, s2, h, i, j, r, v, x3, y3, z3;
  Ops::Square(z1z1, a.z);
  Ops::Square(z2z2, b.z);
  Ops::Mul(u1, a.x, z2z2);
  Ops::Mul(u2, b.x, z1z1);
  Ops::Mul(t, b.z, z2z2);
  Ops::Mul(s1, a.y, t);
  Ops::Mul(t, a.z, z1z1);
  Ops::Mul(s2, b.y, t);
  Ops::Sub(h, u2, u1);
  Ops::Add(t, h, h);
  Ops::Square(i, t);
  Ops::Mul(j, h, i);
  Ops::Sub(t, s2, s1);
  if (Ops::IsZero(h) && Ops::IsZero(t)) {
    Double<Ops>(c, a);  // the same point twice
    return;
  }
  // With h = 0 and s1 != s2 (a point and its negative) the steps run on and z3 is 0.
  Ops::Add(r, t, t);
  Ops::Mul(v, u1, i);
  Ops::Square(x3, r);
  Ops::Sub(x3, x3, j);
  Ops::Sub(x3, x3, v);
  Ops::Sub(x3, x3, v);
  Ops::Sub(t, v, x3);
  Ops::Mul(y3, r, t);
  Ops::Mul(t, s1, j);
  Ops::Add(t, t, t);
  Ops::Sub(y3, y3, t);
  Ops::Add(t, a.z, b.z);
  Ops::Square(t, t);
  Ops::Sub(t, t, z1z1);
  Ops::Sub(t, t, z2z2);
  Ops::Mul(z3, t, h);
  c.x = x3;
  c.y = y3;
  c.z = z3;
}

}  // namespace corvex::bn254::jacobian
