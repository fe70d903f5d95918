// Scalar multiplication in G1 and G2 through the endomorphisms sigma and psi (see
// curve.h): the scalar is reduced modulo r and written in base |x|, whose digits are
// short, and the endomorphisms supply the multiples of |x|^2 (G1) or of |x| (G2).
#include <cstddef>
#include <cstdint>

#include "platform/bls12381/curve.h"

namespace corvex::bls12381 {
namespace {

using u128 = unsigned __int128;

// k mod r for any k below 2^256 < 3r: two masked subtractions of r, so the time does not
// depend on k.
Scalar ReduceModOrder(Scalar k) {
  for (int round = 0; round < 2; ++round) {
    Scalar d;
    uint64_t borrow = 0;
    for (size_t i = 0; i < 4; ++i) {
      u128 t = (u128)k.w[i] - kGroupOrder.w[i] - borrow;
      d.w[i] = (uint64_t)t;
      borrow = (uint64_t)(t >> 64) & 1;
    }
    uint64_t keep = 0 - borrow;  // all ones when k < r
    for (size_t i = 0; i < 4; ++i) k.w[i] = (k.w[i] & keep) | (d.w[i] & ~keep);
  }
  return k;
}

// k = q·|x| + remainder, by shift-and-subtract over all 256 bits with masks, so the
// time does not depend on k.
uint64_t DivModXAbs(Scalar* k) {
  u128 rem = 0;
  Scalar q;
  for (int bit = 255; bit >= 0; --bit) {
    rem = (rem << 1) | ((k->w[bit / 64] >> (bit % 64)) & 1);
    u128 diff = rem - kCurveXAbs;
    uint64_t keep = 0 - (uint64_t)(diff >> 127);  // all ones when rem < |x|
    u128 mask = ((u128)keep << 64) | keep;
    rem = (rem & mask) | (diff & ~mask);
    q.w[bit / 64] |= (uint64_t)(~keep & 1) << (bit % 64);
  }
  *k = q;
  return (uint64_t)rem;
}

// The base-|x| digits of k mod r: k = d0 + d1·|x| + d2·|x|^2 + d3·|x|^3, each digit below
// |x|, the last one too because r < |x|^4. Constant time.
void SplitBaseXAbs(const Scalar& k, uint64_t d[4]) {
  Scalar rest = ReduceModOrder(k);
  for (int i = 0; i < 3; ++i) d[i] = DivModXAbs(&rest);
  d[3] = rest.w[0];
}

// table[idx], reading every entry, picked by masks.
template <typename P, size_t N>
P PickMasked(const P (&table)[N], uint64_t idx) {
  P pick = P::Identity();
  for (uint64_t j = 0; j < N; ++j) pick = P::Select(0 - (uint64_t)(j == idx), table[j], pick);
  return pick;
}

// Width-w non-adjacent form of k below 2^128 - 2^w (so that rounding a digit up cannot
// overflow), lowest digit first: each digit zero or odd in
// (-2^(w-1), 2^(w-1)), every non-zero one followed by at least w - 1 zeros. Returns
// the number of digits (at most 129).
int Wnaf(u128 k, int w, int8_t out[130]) {
  const int full = 1 << w, half = full >> 1;
  int n = 0;
  while (k != 0) {
    int d = 0;
    if (k & 1) {
      d = (int)(k & (u128)(full - 1));
      if (d >= half) d -= full;
      if (d > 0) {
        k -= (u128)d;
      } else {
        k += (u128)-d;
      }
    }
    out[n++] = (int8_t)d;
    k >>= 1;
  }
  return n;
}

// odd[i] = (2i + 1)·p.
template <typename P, size_t N>
void OddMultiples(const P& p, P (&odd)[N]) {
  odd[0] = p;
  const P twice = p.Double();
  for (size_t i = 1; i < N; ++i) odd[i] = odd[i - 1] + twice;
}

// Sum over j of [digits_j]·base_j, the digits in width-w NAF and odd_j the odd multiples
// of base_j, by one shared run of doublings.
template <typename P, size_t Bases, size_t N>
P InterleavedWnaf(const int8_t (&digits)[Bases][130], const int (&len)[Bases],
                  const P (&odd)[Bases][N]) {
  int n = 0;
  for (size_t j = 0; j < Bases; ++j) n = len[j] > n ? len[j] : n;
  P r = P::Identity();
  bool started = false;
  for (int i = n; i-- > 0;) {
    if (started) r = r.Double();
    for (size_t j = 0; j < Bases; ++j) {
      if (i >= len[j]) continue;
      const int d = digits[j][i];
      if (d > 0) {
        r += odd[j][d / 2];
      } else if (d < 0) {
        r += -odd[j][-d / 2];
      } else {
        continue;
      }
      started = true;
    }
  }
  return r;
}

}  // namespace

G1 MulInG1(const G1& p, const Scalar& k) {
  // k = a + b·x^2 with a = d0 + d1·|x| and b = d2 + d3·|x|, both below x^2 < 2^128, and
  // on G1 [x^2]P = -sigma(P). One table of multiples of P serves both halves: sigma of
  // an entry is one product in Fp.
  uint64_t d[4];
  SplitBaseXAbs(k, d);
  const u128 a = d[0] + (u128)d[1] * kCurveXAbs;
  const u128 b = d[2] + (u128)d[3] * kCurveXAbs;
  G1 table[16];
  table[0] = G1::Identity();
  table[1] = p;
  for (int i = 2; i < 16; ++i) table[i] = (i % 2 == 0) ? table[i / 2].Double() : table[i - 1] + p;
  G1 r = G1::Identity();
  for (int window = 31; window >= 0; --window) {
    r = r.Double().Double().Double().Double();
    r += PickMasked(table, (uint64_t)(a >> (4 * window)) & 15);
    r += -Sigma(PickMasked(table, (uint64_t)(b >> (4 * window)) & 15));
  }
  return r;
}

G2 MulInG2(const G2& p, const Scalar& k) {
  // The four digits in sign-aligned form: d0 (made odd) as 65 digits +-1, and each other
  // digit as 65 digits in {0, s_i}, s_i the sign of d0's digit at the same place. Every
  // position then adds +-T[u] with T[u] = B0 + u1·B1 + u2·B2 + u3·B3, so the table has 8
  // entries (not 16) and the only choices are a masked pick and a masked negation. All
  // of it runs on masks: nothing branches on or indexes by the digits.
  constexpr int kLen = 65;  // digits below 2^64, each rounding step may carry once
  uint64_t d[4];
  SplitBaseXAbs(k, d);
  const uint64_t even = (d[0] & 1) ^ 1;
  d[0] += even;             // below |x| + 1 < 2^64; the extra B0 comes off at the end
  uint64_t negative[kLen];  // all ones where d0's digit is -1
  uint64_t index[kLen];
  // Digit i of d0 is 2·bit(i + 1) - 1, and the top one is +1 (bit 64 is zero).
  for (int i = 0; i < 63; ++i) negative[i] = ((d[0] >> (i + 1)) & 1) - 1;
  negative[63] = ~0ULL;
  negative[64] = 0;
  for (int i = 0; i < kLen; ++i) index[i] = 0;
  for (int j = 1; j < 4; ++j) {
    uint64_t rest = d[j];
    for (int i = 0; i < kLen; ++i) {
      const uint64_t bit = rest & 1;
      index[i] |= bit << (j - 1);
      // A digit of -1 leaves rest + 1 to halve: floor(rest / 2) + 1 when the bit is set.
      rest = (rest >> 1) + (bit & negative[i]);
    }
  }
  G2 base[4];
  base[0] = p;
  base[1] = -Psi(p);
  base[2] = Psi(Psi(p));
  base[3] = -Psi(base[2]);
  G2 table[8];
  table[0] = base[0];
  for (int u = 1; u < 8; ++u) {
    const int top = 31 - __builtin_clz(u);
    table[u] = table[u ^ (1 << top)] + base[top + 1];
  }
  auto signed_pick = [&](int i) {
    G2 t = PickMasked(table, index[i]);
    t.y = Fp2::Select(negative[i], -t.y, t.y);
    return t;
  };
  G2 r = signed_pick(kLen - 1);
  for (int i = kLen - 2; i >= 0; --i) r = r.Double() + signed_pick(i);
  return r - G2::Select(0 - even, base[0], G2::Identity());
}

G1 MulPublicInG1(const G1& p, const Scalar& k) {
  // Two 128-bit halves as in MulInG1, each in width-5 NAF over the odd multiples up to 15.
  uint64_t d[4];
  SplitBaseXAbs(k, d);
  int8_t digits[2][130];
  int len[2];
  len[0] = Wnaf(d[0] + (u128)d[1] * kCurveXAbs, 5, digits[0]);
  len[1] = Wnaf(d[2] + (u128)d[3] * kCurveXAbs, 5, digits[1]);
  G1 odd[2][8];
  OddMultiples(p, odd[0]);
  for (size_t i = 0; i < 8; ++i) odd[1][i] = -Sigma(odd[0][i]);
  return InterleavedWnaf(digits, len, odd);
}

G2 MulPublicInG2(const G2& p, const Scalar& k) {
  // Four 64-bit digits as in MulInG2, each in width-4 NAF over the odd multiples up to 7
  // of its base; psi carries the multiples of P over to the other bases.
  uint64_t d[4];
  SplitBaseXAbs(k, d);
  int8_t digits[4][130];
  int len[4];
  for (size_t j = 0; j < 4; ++j) len[j] = Wnaf(d[j], 4, digits[j]);
  G2 odd[4][4];
  OddMultiples(p, odd[0]);
  for (size_t i = 0; i < 4; ++i) {
    G2 psi1 = Psi(odd[0][i]);
    G2 psi2 = Psi(psi1);
    odd[1][i] = -psi1;
    odd[2][i] = psi2;
    odd[3][i] = -Psi(psi2);
  }
  return InterleavedWnaf(digits, len, odd);
}

}  // namespace corvex::bls12381
