// The curves ECIES knows: secp256k1 through libsecp256k1, the NIST curves through OpenSSL.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <mutex>

#include "chain/crypto/ecies/ecies.h"

namespace corvex::crypto::ecies {
namespace {

using secp256k1::FromBigEndian;
using secp256k1::ReadBits;
using secp256k1::SecureZero;

class Secp256k1Curve final : public Curve {
 public:
  std::string_view Name() const override { return "secp256k1"; }
  int BitSize() const override { return secp256k1::S256().BitSize; }
  const mpz_class& P() const override { return secp256k1::S256().P; }
  const mpz_class& N() const override { return secp256k1::S256().N; }
  bool IsOnCurve(const mpz_class& x, const mpz_class& y) const override {
    return secp256k1::S256().IsOnCurve(x, y);
  }
  std::optional<Point> ScalarMult(const Point& p, std::span<const uint8_t> k) const override {
    // More than 32 bytes is refused here; shorter scalars are passed on as they are.
    if (k.size() > 32) return std::nullopt;
    return secp256k1::S256().ScalarMult(p, k);
  }
  std::optional<Point> ScalarBaseMult(std::span<const uint8_t> k) const override {
    if (k.size() > 32) return std::nullopt;
    return secp256k1::S256().ScalarBaseMult(k);
  }
};

// Wipes before freeing, since these numbers include secret scalars and the coordinates of shared
// points.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// v goes through a buffer of len bytes, so it must be non-negative and fit; the range test in
// IsOnCurve sees to that for coordinates.
Bn ToBn(const mpz_class& v, int len) {
  std::vector<uint8_t> buf(len);
  ReadBits(v, buf);
  Bn b(BN_bin2bn(buf.data(), len, nullptr));
  SecureZero(buf);
  return b;
}

mpz_class FromBn(const BIGNUM* b) {
  std::vector<uint8_t> buf(BN_num_bytes(b));
  BN_bn2bin(b, buf.data());
  return FromBigEndian(buf);
}

class NistCurve final : public Curve {
 public:
  // Copies p and n out of the OpenSSL group once, so that P() and N() can return references and
  // the range tests need no BIGNUM.
  NistCurve(std::string_view name, int nid) : name_(name) {
    group_ = EC_GROUP_new_by_curve_name(nid);
    BIGNUM* p = BN_new();
    EC_GROUP_get_curve(group_, p, nullptr, nullptr, nullptr);
    p_ = FromBn(p);
    BN_free(p);
    n_ = FromBn(EC_GROUP_get0_order(group_));
    bits_ = EC_GROUP_get_degree(group_);
  }
  std::string_view Name() const override { return name_; }
  int BitSize() const override { return bits_; }
  const mpz_class& P() const override { return p_; }
  const mpz_class& N() const override { return n_; }

  bool IsOnCurve(const mpz_class& x, const mpz_class& y) const override {
    // Comes before ToBn, which has no room for a sign or an oversized number. It also rules out x
    // + p as a second spelling of x.
    if (x < 0 || y < 0 || x >= p_ || y >= p_) return false;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pt(EC_POINT_new(group_), EC_POINT_free);
    Bn bx = ToBn(x, ByteLen()), by = ToBn(y, ByteLen());
    return EC_POINT_set_affine_coordinates(group_, pt.get(), bx.get(), by.get(), nullptr) == 1 &&
           EC_POINT_is_on_curve(group_, pt.get(), nullptr) == 1;
  }

  std::optional<Point> ScalarMult(const Point& p, std::span<const uint8_t> k) const override {
    // Mul relies on this check: it sets the same coordinates again without looking at the result.
    if (!IsOnCurve(p.x, p.y)) return std::nullopt;
    return Mul(&p, k);
  }
  std::optional<Point> ScalarBaseMult(std::span<const uint8_t> k) const override {
    return Mul(nullptr, k);
  }

 private:
  // A null p means the curve's generator.
  std::optional<Point> Mul(const Point* p, std::span<const uint8_t> k) const {
    Bn scalar(BN_bin2bn(k.data(), static_cast<int>(k.size()), nullptr));
    // Accepts 1 to n - 1. A scalar of n or more is refused, not reduced, so n + 1 does not pass
    // for 1.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group_)) >= 0) {
      return std::nullopt;
    }
    // Asks OpenSSL for its constant-time paths, as the scalar can be a private key.
    BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> out(EC_POINT_new(group_), EC_POINT_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> in(EC_POINT_new(group_), EC_POINT_free);
    int ok;
    if (p) {
      Bn bx = ToBn(p->x, ByteLen()), by = ToBn(p->y, ByteLen());
      EC_POINT_set_affine_coordinates(group_, in.get(), bx.get(), by.get(), nullptr);
      ok = EC_POINT_mul(group_, out.get(), nullptr, in.get(), scalar.get(), nullptr);
    } else {
      // EC_POINT_mul takes the generator's scalar as its third argument and the scalar of another
      // point as its fifth, hence the two forms of the call.
      ok = EC_POINT_mul(group_, out.get(), scalar.get(), nullptr, nullptr, nullptr);
    }
    if (ok != 1 || EC_POINT_is_at_infinity(group_, out.get())) return std::nullopt;
    Bn x(BN_new()), y(BN_new());
    if (EC_POINT_get_affine_coordinates(group_, out.get(), x.get(), y.get(), nullptr) != 1) {
      return std::nullopt;
    }
    return Point{FromBn(x.get()), FromBn(y.get())};
  }

  // Not owned: the text must outlive the curve, as the literals passed below do.
  std::string_view name_;
  EC_GROUP* group_;  // lives as long as the process: the curves are never destroyed
  mpz_class p_, n_;
  int bits_;
};

}  // namespace

// One object per curve, built on first use. Its address is its identity: ParamsFromCurve and
// GenerateShared compare curves by pointer, so a second instance of the same curve would not
// match.
const Curve& Secp256k1() {
  static const Secp256k1Curve c;
  return c;
}
const Curve& P256() {
  static const NistCurve c("P-256", NID_X9_62_prime256v1);
  return c;
}
const Curve& P384() {
  static const NistCurve c("P-384", NID_secp384r1);
  return c;
}
const Curve& P521() {
  static const NistCurve c("P-521", NID_secp521r1);
  return c;
}

}  // namespace corvex::crypto::ecies
