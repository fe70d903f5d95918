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

Fp Fp::Pow(std::span<const uint64_t> e) const {
  // Fixed 4-bit windows: four squarings and at most one product per window.
  Fp table[16];
  table[0] = One();
  for (int i = 1; i < 16; ++i) table[i] = table[i - 1] * *this;
  Fp r = One();
  bool started = false;
  for (size_t i = e.size(); i-- > 0;) {
    for (int shift = 60; shift >= 0; shift -= 4) {
      if (started) r = r.Square().Square().Square().Square();
      uint64_t nib = (e[i] >> shift) & 15;
      if (nib) {
        r *= table[nib];
        started = true;
      }
    }
  }
  return r;
}

Fp Fp::Inverse() const { return Pow(fp_constants::kPMinus2); }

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
