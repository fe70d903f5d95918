#include "platform/bls12381/hash_to_curve.h"

#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <span>

namespace corvex::bls12381 {
namespace {

constexpr size_t kHashLen = 32;   // SHA-256 output
constexpr size_t kBlockLen = 64;  // SHA-256 input block

// Incremental SHA-256 over OpenSSL's digest interface.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& Update(std::span<const uint8_t> b) {
    EVP_DigestUpdate(ctx_, b.data(), b.size());
    return *this;
  }
  Sha256& Update(std::string_view s) {
    EVP_DigestUpdate(ctx_, s.data(), s.size());
    return *this;
  }
  Sha256& Byte(uint8_t b) {
    EVP_DigestUpdate(ctx_, &b, 1);
    return *this;
  }
  std::array<uint8_t, kHashLen> Final() {
    std::array<uint8_t, kHashLen> out;
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::vector<uint8_t> ExpandMessageXmd(std::span<const uint8_t> msg, std::string_view dst,
                                      size_t len) {
  size_t ell = (len + kHashLen - 1) / kHashLen;
  if (len == 0 || ell > 255) return {};
  std::array<uint8_t, kHashLen> short_dst;
  if (dst.size() > 255) {
    short_dst = Sha256().Update(std::string_view("H2C-OVERSIZE-DST-")).Update(dst).Final();
    dst = std::string_view(reinterpret_cast<const char*>(short_dst.data()), kHashLen);
  }
  const uint8_t dst_len = (uint8_t)dst.size();
  static constexpr uint8_t kZeroPad[kBlockLen] = {};
  auto b0 = Sha256()
                .Update(std::span<const uint8_t>(kZeroPad, kBlockLen))
                .Update(msg)
                .Byte((uint8_t)(len >> 8))
                .Byte((uint8_t)len)
                .Byte(0)
                .Update(dst)
                .Byte(dst_len)
                .Final();
  std::vector<uint8_t> out;
  out.reserve(ell * kHashLen);
  std::array<uint8_t, kHashLen> bi = Sha256().Update(b0).Byte(1).Update(dst).Byte(dst_len).Final();
  out.insert(out.end(), bi.begin(), bi.end());
  for (size_t i = 2; i <= ell; ++i) {
    std::array<uint8_t, kHashLen> x;
    for (size_t j = 0; j < kHashLen; ++j) x[j] = b0[j] ^ bi[j];
    bi = Sha256().Update(x).Byte((uint8_t)i).Update(dst).Byte(dst_len).Final();
    out.insert(out.end(), bi.begin(), bi.end());
  }
  out.resize(len);
  return out;
}

std::array<Fp2, 2> HashToFieldFp2(std::span<const uint8_t> msg, std::string_view dst) {
  // Two elements of two coordinates, 64 bytes (L = 64 for k = 128) each.
  std::vector<uint8_t> u = ExpandMessageXmd(msg, dst, 4 * 64);
  auto at = [&](size_t i) {
    return Fp::FromWideBytes(std::span<const uint8_t, 64>(&u[64 * i], 64));
  };
  return {Fp2{at(0), at(1)}, Fp2{at(2), at(3)}};
}

namespace {

// The simplified SWU map up to its one inversion: Z·u^2 and the denominator
// (Z·u^2)^2 + Z·u^2, so that two maps can share one inversion.
struct SwuStart {
  Fp2 zu2, den;
};

SwuStart SwuBegin(const Fp2& u) {
  Fp2 zu2 = hash_constants::kSwuZ * u.Square();
  return SwuStart{zu2, zu2.Square() + zu2};
}

// a^e on each of N values, together where there are two.
template <size_t N>
void PowEach(Fp (&a)[N], std::span<const uint64_t> e) {
  if constexpr (N == 2) {
    Fp::PowPair(&a[0], &a[1], e);
  } else {
    for (Fp& x : a) x = x.Pow(e);
  }
}

// The rest of map_to_curve on N inputs side by side, given each 1/den (any value when den
// is zero, which the map treats apart). The lanes run the same steps, so their two
// exponentiations run together.
template <size_t N>
void SwuFinish(const Fp2 (&u)[N], const SwuStart (&s)[N], const Fp2 (&den_inv)[N],
               G2 (&out)[N]) {
  using namespace hash_constants;
  // Simplified SWU onto y^2 = x^3 + A'x + B'.
  static const Fp2 kMinusBOverA = -kIsoB * kIsoA.Inverse();
  static const Fp2 kBOverZA = kIsoB * (kSwuZ * kIsoA).Inverse();
  auto g = [&](const Fp2& x) { return (x.Square() + kIsoA) * x + kIsoB; };
  // gx1 is a square exactly when its norm n1 is; c = n1^((p+1)/4) is then a root of n1,
  // and otherwise c^2 = -n1. In the second case gx2 = Z^3 u^6 gx1 (with den not zero) is
  // a square whose norm is N(Z)^3 N(u)^6 n1 = 125 N(u)^6 n1 = N(u)^6 · 25 · (-5) · c^2,
  // so c also gives gx2's norm root without a second exponentiation.
  static const Fp kFiveRootMinusFive = Fp::FromUint(5) * *(-Fp::FromUint(5)).Sqrt();
  Fp2 x1[N], gx1[N];
  Fp n1[N], c[N];
  for (size_t i = 0; i < N; ++i) {
    x1[i] = s[i].den.IsZero() ? kBOverZA : kMinusBOverA * (Fp2::One() + den_inv[i]);
    gx1[i] = g(x1[i]);
    n1[i] = gx1[i].c0.Square() + gx1[i].c1.Square();
    c[i] = n1[i];
  }
  PowEach(c, fp_constants::kPPlus1Quarter);
  // Each lane's x, the value y^2 it needs and, where known, a root of that value's norm,
  // then the one exponentiation of the root on all lanes.
  Fp2 x[N], gx[N];
  bool have_norm_root[N];
  Fp base[N], power[N];
  for (size_t i = 0; i < N; ++i) {
    Fp norm_root;
    if (c[i].Square() == n1[i]) {
      x[i] = x1[i];
      gx[i] = gx1[i];
      have_norm_root[i] = true;
      norm_root = c[i];
    } else {
      x[i] = s[i].zu2 * x1[i];
      gx[i] = g(x[i]);
      have_norm_root[i] = !s[i].den.IsZero();
      const Fp nu = u[i].c0.Square() + u[i].c1.Square();
      norm_root = nu.Square() * nu * kFiveRootMinusFive * c[i];
    }
    base[i] = gx[i].SqrtBase(norm_root);
    power[i] = base[i];
  }
  PowEach(power, fp_constants::kPMinus3Quarter);
  for (size_t i = 0; i < N; ++i) {
    std::optional<Fp2> root;
    if (have_norm_root[i]) root = gx[i].SqrtFromBasePower(base[i], power[i]);
    // gx1 is a square when its norm is, and gx2 is a square when gx1 is not.
    if (!root) root = gx[i].Sqrt();
    Fp2 y = *root;
    if (u[i].Sgn0() != y.Sgn0()) y = -y;

    // The 3-isogeny to E', in projective form to avoid inversions.
    const Fp2& xi = x[i];
    auto horner = [&](const Fp2* k, size_t n, bool monic) {
      Fp2 acc = monic ? Fp2::One() : k[n - 1];
      for (size_t j = monic ? n : n - 1; j-- > 0;) acc = acc * xi + k[j];
      return acc;
    };
    Fp2 xn = horner(kXNum, 4, false);
    Fp2 xd = horner(kXDen, 2, true);
    Fp2 yn = horner(kYNum, 4, false);
    Fp2 yd = horner(kYDen, 3, true);
    if (xd.IsZero() || yd.IsZero()) {
      out[i] = G2::Identity();
    } else {
      out[i] = G2{xn * yd, y * yn * xd, xd * yd};
    }
  }
}

}  // namespace

G2 MapToCurveG2(const Fp2& u) {
  const Fp2 lane_u[1] = {u};
  const SwuStart s[1] = {SwuBegin(u)};
  const Fp2 inv[1] = {s[0].den.Inverse()};
  G2 out[1];
  SwuFinish(lane_u, s, inv, out);
  return out[0];
}

G2 HashToG2(std::span<const uint8_t> msg, std::string_view dst) {
  auto u = HashToFieldFp2(msg, dst);
  // Both maps' inversions from one: 1/a = b/(ab) and 1/b = a/(ab). A zero denominator
  // would spoil the other's inverse, so that (rare) case inverts each on its own (zero
  // inverts to zero, which the map does not use).
  const Fp2 lanes[2] = {u[0], u[1]};
  const SwuStart s[2] = {SwuBegin(u[0]), SwuBegin(u[1])};
  Fp2 inv[2];
  if (s[0].den.IsZero() || s[1].den.IsZero()) {
    inv[0] = s[0].den.Inverse();
    inv[1] = s[1].den.Inverse();
  } else {
    const Fp2 both = (s[0].den * s[1].den).Inverse();
    inv[0] = both * s[1].den;
    inv[1] = both * s[0].den;
  }
  G2 q[2];
  SwuFinish(lanes, s, inv, q);
  return ClearCofactor(q[0] + q[1]);
}

}  // namespace corvex::bls12381
