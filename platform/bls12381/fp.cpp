#include "platform/bls12381/fp.h"

namespace corvex::bls12381 {

Fp Fp::FromUint(uint64_t n) { return FromCanonical(Limbs{n, 0, 0, 0, 0, 0}); }

Fp Fp::FromCanonical(const Limbs& l) {
  Fp a{l};
  Fp r2{fp_constants::kR2};
  return a * r2;
}

std::optional<Fp> Fp::FromBytes(std::span<const uint8_t, 48> in) {
  Limbs l{};
  for (size_t i = 0; i < 48; ++i) l[5 - i / 8] |= (uint64_t)in[i] << (8 * (7 - i % 8));
  // Refuse values >= p: the encodings are canonical.
  uint64_t borrow = 0;
  for (size_t i = 0; i < 6; ++i) {
    fp_detail::u128 d = (fp_detail::u128)l[i] - fp_constants::kP[i] - borrow;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  if (!borrow) return std::nullopt;
  return FromCanonical(l);
}

Fp Fp::FromWideBytes(std::span<const uint8_t, 64> in) {
  // in = hi·2^256 + lo with hi, lo < 2^256 < p.
  Limbs hi{}, lo{};
  for (size_t i = 0; i < 32; ++i) hi[3 - i / 8] |= (uint64_t)in[i] << (8 * (7 - i % 8));
  for (size_t i = 0; i < 32; ++i) lo[3 - i / 8] |= (uint64_t)in[32 + i] << (8 * (7 - i % 8));
  static const Fp k2To256 = FromCanonical(Limbs{0, 0, 0, 0, 1, 0});
  return FromCanonical(hi) * k2To256 + FromCanonical(lo);
}

Limbs Fp::ToCanonical() const {
  Fp one{Limbs{1, 0, 0, 0, 0, 0}};
  return (*this * one).v;  // Montgomery multiplication by 1 divides by R
}

void Fp::ToBytes(std::span<uint8_t, 48> out) const {
  Limbs l = ToCanonical();
  for (size_t i = 0; i < 48; ++i) out[i] = (uint8_t)(l[5 - i / 8] >> (8 * (7 - i % 8)));
}

bool Fp::IsLexLargest() const {
  Limbs l = ToCanonical();
  // (p-1)/2 - l borrows exactly when l > (p-1)/2.
  uint64_t borrow = 0;
  for (size_t i = 0; i < 6; ++i) {
    fp_detail::u128 d = (fp_detail::u128)fp_constants::kPMinus1Half[i] - l[i] - borrow;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  return borrow;
}

namespace {

// Fixed 4-bit windows: four squarings and at most one product per window, on N bases at
// once (the same exponent, so the same steps for each).
template <size_t N>
void PowLanes(Fp* (&base)[N], std::span<const uint64_t> e) {
  Fp table[N][16];
  for (size_t j = 0; j < N; ++j) {
    table[j][0] = Fp::One();
    table[j][1] = *base[j];
  }
  for (int i = 2; i < 16; ++i) {
    for (size_t j = 0; j < N; ++j) table[j][i] = table[j][i - 1] * table[j][1];
  }
  Fp r[N];
  for (size_t j = 0; j < N; ++j) r[j] = Fp::One();
  bool started = false;
  for (size_t i = e.size(); i-- > 0;) {
    for (int shift = 60; shift >= 0; shift -= 4) {
      if (started) {
        for (int k = 0; k < 4; ++k) {
          for (size_t j = 0; j < N; ++j) r[j] = r[j].Square();
        }
      }
      uint64_t nib = (e[i] >> shift) & 15;
      if (nib) {
        for (size_t j = 0; j < N; ++j) r[j] *= table[j][nib];
        started = true;
      }
    }
  }
  for (size_t j = 0; j < N; ++j) *base[j] = r[j];
}

}  // namespace

Fp Fp::Pow(std::span<const uint64_t> e) const {
  Fp r = *this;
  Fp* lanes[1] = {&r};
  PowLanes(lanes, e);
  return r;
}

void Fp::PowPair(Fp* a, Fp* b, std::span<const uint64_t> e) {
  Fp* lanes[2] = {a, b};
  PowLanes(lanes, e);
}

namespace {

// Inversion by the constant-time gcd of Bernstein and Yang: divsteps on (f, g) = (p, a),
// batched 62 at a time on the low words (the batch's 2x2 matrix, scaled by 2^62), then
// applied to the full values, and to (d, e) with f = d·a and g = e·a (mod p) kept
// throughout. When g reaches zero f is +-1, and +-d is the inverse. Values are held in
// seven signed 62-bit limbs: the low six in [0, 2^62), the top one signed.
using i128 = __int128;
constexpr uint64_t kLow62 = ~0ULL >> 2;
using Signed62 = std::array<int64_t, 7>;

struct Divsteps {
  int64_t u, v, q, r;  // [f, g] <- [u v; q r]·[f, g] / 2^62
};

constexpr Signed62 ToSigned62(const Limbs& l) {
  Signed62 s{};
  for (size_t i = 0; i < 7; ++i) {
    const size_t bit = 62 * i, word = bit / 64, shift = bit % 64;
    uint64_t x = l[word] >> shift;
    if (shift > 2 && word + 1 < 6) x |= l[word + 1] << (64 - shift);
    s[i] = (int64_t)(x & kLow62);
  }
  return s;
}

// The limbs of a value below 2^384 with limbs in [0, 2^62) (the top one too).
Limbs FromSigned62(const Signed62& s) {
  Limbs l{};
  for (size_t i = 0; i < 7; ++i) {
    const size_t bit = 62 * i, word = bit / 64, shift = bit % 64;
    const uint64_t x = (uint64_t)s[i];
    if (word < 6) l[word] |= x << shift;
    if (shift > 2 && word + 1 < 6) l[word + 1] |= x >> (64 - shift);
  }
  return l;
}

constexpr Signed62 kModulus62 = ToSigned62(fp_constants::kP);
// p^-1 mod 2^62 (kPInv is -p^-1 mod 2^64).
constexpr uint64_t kModulusInv62 = (0 - fp_constants::kPInv) & kLow62;

// 62 divsteps (delta, f, g) -> (1 - delta, g, (g - f)/2) when delta > 0 and g is odd,
// else (1 + delta, f, (g + (g mod 2)·f)/2), on the low words of f and g, by masks. The
// matrix doubles f's row instead of halving g's, which keeps it in integers.
int64_t Divsteps62(int64_t delta, uint64_t f, uint64_t g, Divsteps* t) {
  uint64_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < 62; ++i) {
    const uint64_t positive = (uint64_t)((0 - delta) >> 63);  // all ones when delta > 0
    const uint64_t odd = 0 - (g & 1);
    // g, q, r += (-)f, (-)u, (-)v when g is odd, negated when delta > 0.
    g += ((f ^ positive) - positive) & odd;
    q += ((u ^ positive) - positive) & odd;
    r += ((v ^ positive) - positive) & odd;
    const uint64_t swap = positive & odd;
    delta = (int64_t)(((uint64_t)delta ^ swap) - swap) + 1;
    // On a swap f, u, v take the old g, q, r: f + (g - f).
    f += g & swap;
    u += q & swap;
    v += r & swap;
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  *t = Divsteps{(int64_t)u, (int64_t)v, (int64_t)q, (int64_t)r};
  return delta;
}

// [f, g] <- t·[f, g] / 2^62, exact.
void UpdateFg(Signed62& f, Signed62& g, const Divsteps& t) {
  i128 cf = (i128)t.u * f[0] + (i128)t.v * g[0];
  i128 cg = (i128)t.q * f[0] + (i128)t.r * g[0];
  cf >>= 62;
  cg >>= 62;
  for (size_t i = 1; i < 7; ++i) {
    cf += (i128)t.u * f[i] + (i128)t.v * g[i];
    cg += (i128)t.q * f[i] + (i128)t.r * g[i];
    f[i - 1] = (int64_t)((uint64_t)cf & kLow62);
    g[i - 1] = (int64_t)((uint64_t)cg & kLow62);
    cf >>= 62;
    cg >>= 62;
  }
  f[6] = (int64_t)cf;
  g[6] = (int64_t)cg;
}

// [d, e] <- t·[d, e] / 2^62 mod p, made exact by adding multiples of p; d and e stay in
// (-2p, p).
void UpdateDe(Signed62& d, Signed62& e, const Divsteps& t) {
  const int64_t sd = d[6] >> 63, se = e[6] >> 63;
  // Starting values that move negative inputs back up into range.
  int64_t md = (t.u & sd) + (t.v & se);
  int64_t me = (t.q & sd) + (t.r & se);
  i128 cd = (i128)t.u * d[0] + (i128)t.v * e[0];
  i128 ce = (i128)t.q * d[0] + (i128)t.r * e[0];
  // Make the low 62 bits vanish.
  md -= (int64_t)((kModulusInv62 * (uint64_t)cd + (uint64_t)md) & kLow62);
  me -= (int64_t)((kModulusInv62 * (uint64_t)ce + (uint64_t)me) & kLow62);
  cd += (i128)kModulus62[0] * md;
  ce += (i128)kModulus62[0] * me;
  cd >>= 62;
  ce >>= 62;
  for (size_t i = 1; i < 7; ++i) {
    cd += (i128)t.u * d[i] + (i128)t.v * e[i] + (i128)kModulus62[i] * md;
    ce += (i128)t.q * d[i] + (i128)t.r * e[i] + (i128)kModulus62[i] * me;
    d[i - 1] = (int64_t)((uint64_t)cd & kLow62);
    e[i - 1] = (int64_t)((uint64_t)ce & kLow62);
    cd >>= 62;
    ce >>= 62;
  }
  d[6] = (int64_t)cd;
  e[6] = (int64_t)ce;
}

// The inverse of the integer a (below p) modulo p; zero for zero.
Limbs InverseModP(const Limbs& a) {
  Signed62 f = kModulus62, g = ToSigned62(a), d{}, e{};
  e[0] = 1;
  int64_t delta = 1;
  // For 381-bit inputs 1101 divsteps always bring g to zero (Bernstein and Yang's bound
  // (49·381 + 57)/17); eighteen batches make 1116. Once g is zero the rest change nothing.
  for (int batch = 0; batch < 18; ++batch) {
    Divsteps t;
    delta = Divsteps62(delta, (uint64_t)f[0] | ((uint64_t)f[1] << 62),
                       (uint64_t)g[0] | ((uint64_t)g[1] << 62), &t);
    UpdateFg(f, g, t);
    UpdateDe(d, e, t);
  }
  // f is +-1 (or p for a = 0, when d is zero): d times f's sign, moved from (-2p, 2p) up by
  // 2p and normalised, then brought below p by three masked subtractions.
  // Each limb takes p's once per pass, which keeps it inside 63 bits.
  const int64_t negate = f[6] >> 63;
  for (size_t i = 0; i < 7; ++i) d[i] = (d[i] ^ negate) - negate;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < 7; ++i) d[i] += kModulus62[i];
    for (size_t i = 0; i < 6; ++i) {
      d[i + 1] += d[i] >> 62;
      d[i] &= (int64_t)kLow62;
    }
  }
  Limbs r = FromSigned62(d);
  for (int round = 0; round < 3; ++round) fp_detail::ReduceOnce(r.data(), r.data(), 0);
  return r;
}

}  // namespace

Fp Fp::Inverse() const {
  // v = a·R, so 1/v = a^-1·R^-1, and a Montgomery product with R^3 gives a^-1·R.
  static const Fp kR3 = Fp{fp_constants::kR2} * Fp{fp_constants::kR2};
  Fp inv{InverseModP(v)};
  return inv * kR3;
}

bool Fp::IsSquare() const {
  Fp c = Pow(fp_constants::kPMinus1Half);
  return c.IsZero() || c.IsOne();
}

std::optional<Fp> Fp::Sqrt() const {
  // p = 3 mod 4, so a^((p+1)/4) is a root whenever one exists.
  Fp c = Pow(fp_constants::kPPlus1Quarter);
  if (c.Square() != *this) return std::nullopt;
  return c;
}

}  // namespace corvex::bls12381
