#include "chain/vm/uint256/uint256.h"

#include <cstring>
#include <memory>

namespace corvex::vm::uint256 {
namespace {

using u128 = unsigned __int128;

// (hi:lo) / d and its remainder, for hi < d (so the quotient fits in 64 bits).
inline uint64_t Div128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* rem) {
#if defined(__x86_64__)
  uint64_t q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
  *rem = r;
  return q;
#else
  const u128 num = (static_cast<u128>(hi) << 64) | lo;
  *rem = static_cast<uint64_t>(num % d);
  return static_cast<uint64_t>(num / d);
#endif
}

int SignificantLimbs(const uint64_t* v, int n) {
  while (n > 0 && v[n - 1] == 0) --n;
  return n;
}

// Long division of u (m limbs) by v (n limbs, v[n-1] != 0, m >= n >= 1), Knuth's
// algorithm D on 64-bit digits. q receives m - n + 1 limbs, r receives n limbs.
void DivModLimbs(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r) {
  if (n == 1) {
    uint64_t rem = 0;  // always below the divisor, so each step's quotient fits
    for (int i = m - 1; i >= 0; --i) q[i] = Div128(rem, u[i], v[0], &rem);
    r[0] = rem;
    return;
  }
  // Normalise so that the divisor's top limb has its top bit set; the quotient digit
  // estimate is then off by at most two.
  const int s = __builtin_clzll(v[n - 1]);
  uint64_t vn[4];
  uint64_t un[9];
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
  vn[0] = v[0] << s;
  un[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
  un[0] = u[0] << s;

  const u128 base = static_cast<u128>(1) << 64;
  for (int j = m - n; j >= 0; --j) {
    // The top limb of the running remainder never exceeds the divisor's; when they are
    // equal the estimate is base - 1 or more, and the correction below brings it down.
    u128 qhat, rhat;
    if (un[j + n] < vn[n - 1]) {
      uint64_t r64;
      qhat = Div128(un[j + n], un[j + n - 1], vn[n - 1], &r64);
      rhat = r64;
    } else {
      const u128 num = (static_cast<u128>(un[j + n]) << 64) | un[j + n - 1];
      qhat = num / vn[n - 1];
      rhat = num % vn[n - 1];
    }
    while (qhat >= base || qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= base) break;
    }
    // un[j..j+n] -= qhat * vn
    uint64_t borrow = 0;
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      u128 p = qhat * vn[i] + carry;
      carry = static_cast<uint64_t>(p >> 64);
      uint64_t plo = static_cast<uint64_t>(p);
      uint64_t t = un[i + j] - plo;
      uint64_t b1 = un[i + j] < plo;
      un[i + j] = t - borrow;
      borrow = b1 + (t < borrow);
    }
    uint64_t t = un[j + n] - carry;
    uint64_t b1 = un[j + n] < carry;
    un[j + n] = t - borrow;
    bool negative = (b1 + (t < borrow)) != 0;
    q[j] = static_cast<uint64_t>(qhat);
    if (negative) {  // the estimate was one too large: add the divisor back
      --q[j];
      u128 c = 0;
      for (int i = 0; i < n; ++i) {
        c += static_cast<u128>(un[i + j]) + vn[i];
        un[i + j] = static_cast<uint64_t>(c);
        c >>= 64;
      }
      un[j + n] += static_cast<uint64_t>(c);
    }
  }
  for (int i = 0; i < n - 1; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
  r[n - 1] = un[n - 1] >> s;
}

// a / b and a % b for b != 0, over up to `m` limbs of a.
void DivModN(const uint64_t* a, int m, const U256& b, U256* quot, U256* rem) {
  uint64_t q[8] = {};
  uint64_t r[4] = {};
  const int n = SignificantLimbs(b.w, 4);
  const int ma = SignificantLimbs(a, m);
  if (ma < n) {
    // a < b: quotient 0, remainder a.
    std::memcpy(r, a, sizeof(uint64_t) * ma);
  } else {
    DivModLimbs(a, ma, b.w, n, q, r);
  }
  if (quot) std::memcpy(quot->w, q, sizeof(quot->w));
  if (rem) std::memcpy(rem->w, r, sizeof(rem->w));
}

}  // namespace

int U256::BitLen() const {
  for (int i = 3; i >= 0; --i) {
    if (w[i] != 0) return i * 64 + 64 - __builtin_clzll(w[i]);
  }
  return 0;
}

U256 U256::FromBytes(std::span<const uint8_t> be) {
  if (be.size() > 32) be = be.subspan(be.size() - 32);
  // Right-align into 32 bytes, then read four big-endian limbs.
  uint8_t buf[32] = {};
  if (!be.empty()) std::memcpy(buf + 32 - be.size(), be.data(), be.size());
  U256 r;
  for (int i = 0; i < 4; ++i) {
    uint64_t limb;
    std::memcpy(&limb, buf + 8 * (3 - i), 8);
    r.w[i] = __builtin_bswap64(limb);
  }
  return r;
}

void U256::ToBytes32(uint8_t* out) const {
  for (int i = 0; i < 4; ++i) {
    const uint64_t limb = __builtin_bswap64(w[3 - i]);
    std::memcpy(out + 8 * i, &limb, 8);
  }
}

std::array<uint8_t, 32> U256::Bytes32() const {
  std::array<uint8_t, 32> out;
  ToBytes32(out.data());
  return out;
}

U256 U256::FromBig(const mpz_class& v) {
  U256 r;
  // mpz_export of the magnitude, least significant 64-bit word first; keep four words.
  size_t count = 0;
  const size_t words = (mpz_sizeinbase(v.get_mpz_t(), 2) + 63) / 64;
  std::unique_ptr<uint64_t[]> buf(new uint64_t[words + 1]());
  mpz_export(buf.get(), &count, -1, sizeof(uint64_t), 0, 0, v.get_mpz_t());
  for (size_t i = 0; i < 4 && i < count; ++i) r.w[i] = buf[i];
  return r;
}

mpz_class U256::ToBig() const {
  mpz_class r;
  mpz_import(r.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, w);
  return r;
}

std::string U256::Dec() const { return ToBig().get_str(10); }

U256 Div(const U256& a, const U256& b) {
  if (b.IsZero()) return U256();
  if (a.IsUint64() && b.IsUint64()) return U256(a.w[0] / b.w[0]);
  if (a < b) return U256();
  U256 q;
  DivModN(a.w, 4, b, &q, nullptr);
  return q;
}

U256 Mod(const U256& a, const U256& b) {
  if (b.IsZero()) return U256();
  if (a.IsUint64() && b.IsUint64()) return U256(a.w[0] % b.w[0]);
  if (a < b) return a;
  U256 r;
  DivModN(a.w, 4, b, nullptr, &r);
  return r;
}

U256 SDiv(const U256& a, const U256& b) {
  if (a.IsZero() || b.IsZero()) return U256();
  const bool na = a.Sign(), nb = b.Sign();
  U256 q = Div(na ? Neg(a) : a, nb ? Neg(b) : b);
  return na != nb ? Neg(q) : q;
}

U256 SMod(const U256& a, const U256& b) {
  if (b.IsZero()) return U256();
  const bool na = a.Sign();
  U256 r = Mod(na ? Neg(a) : a, b.Sign() ? Neg(b) : b);
  return na ? Neg(r) : r;
}

void DivMod512(const uint64_t num[8], const U256& d, U256* quotient, U256* remainder) {
  DivModN(num, 8, d, quotient, remainder);
}

U256 AddMod(const U256& a, const U256& b, const U256& n) {
  if (n.IsZero()) return U256();
  bool carry;
  U256 s = AddCarry(a, b, &carry);
  if (!carry) return Mod(s, n);
  uint64_t wide[5] = {s.w[0], s.w[1], s.w[2], s.w[3], 1};
  U256 r;
  DivModN(wide, 5, n, nullptr, &r);
  return r;
}

U256 MulMod(const U256& a, const U256& b, const U256& n) {
  if (n.IsZero()) return U256();
  uint64_t p[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      carry += static_cast<u128>(a.w[i]) * b.w[j] + p[i + j];
      p[i + j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    p[i + 4] = static_cast<uint64_t>(carry);
  }
  U256 r;
  DivModN(p, 8, n, nullptr, &r);
  return r;
}

U256 Exp(const U256& base, const U256& exponent) {
  U256 result(1);
  U256 sq = base;
  const int bits = exponent.BitLen();
  for (int i = 0; i < bits; ++i) {
    if ((exponent.w[i / 64] >> (i % 64)) & 1) result = Mul(result, sq);
    if (i + 1 < bits) sq = Mul(sq, sq);
  }
  return result;
}

U256 SignExtend(const U256& k, const U256& x) {
  if (!k.IsUint64() || k.w[0] >= 31) return x;
  const unsigned t = static_cast<unsigned>(k.w[0]) * 8 + 7;  // the sign bit, at most 247
  const bool set = (x.w[t / 64] >> (t % 64)) & 1;
  const U256 mask = Sub(Shl(U256(1), t + 1), U256(1));  // bits 0..t
  return set ? Or(x, Not(mask)) : And(x, mask);
}

U256 Byte(const U256& i, const U256& x) {
  if (!i.IsUint64() || i.w[0] >= 32) return U256();
  const unsigned pos = 31 - static_cast<unsigned>(i.w[0]);  // counted from the low end
  return U256((x.w[pos / 8] >> (8 * (pos % 8))) & 0xff);
}

}  // namespace corvex::vm::uint256
