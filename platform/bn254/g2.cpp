/*
 * Wraps TwistPoint as the G2 handle, with the receiver returned for chaining. The encoding walks
 * four GF(p) coefficients through a pointer table, and Marshal and Unmarshal must list them in the
 * same order. Unmarshal fills a local point and assigns it only after the last check.
 */
#include "platform/bn254/g2.h"

#include "platform/bn254/errors.h"

namespace corvex::bn254 {

G2& G2::ScalarBaseMult(const mpz_class& k) {
  p_.Mul(kTwistGen, k);
  return *this;
}

G2& G2::ScalarMult(const G2& a, const mpz_class& k) {
  p_.Mul(a.p_, k);
  return *this;
}

G2& G2::Add(const G2& a, const G2& b) {
  p_.Add(a.p_, b.p_);
  return *this;
}

G2& G2::Neg(const G2& a) {
  p_.Neg(a.p_);
  return *this;
}

G2& G2::Set(const G2& a) {
  p_.Set(a.p_);
  return *this;
}

std::array<uint8_t, kG2EncodedSize> G2::Marshal() {
  std::array<uint8_t, kG2EncodedSize> out{};
  p_.MakeAffine();
  if (p_.IsInfinity()) return out;
  // In each GfP2, x is the coefficient of i and is written before the constant term y.
  const GfP* parts[4] = {&p_.x.x, &p_.x.y, &p_.y.x, &p_.y.y};
  for (size_t i = 0; i < 4; ++i) {
    GfP v;
    MontDecode(v, *parts[i]);
    v.Marshal(std::span<uint8_t, 32>(out.data() + 32 * i, 32));
  }
  return out;
}

tl::expected<std::span<const uint8_t>, Error> G2::Unmarshal(std::span<const uint8_t> m) {
  if (m.size() < kG2EncodedSize) return tl::unexpected(kErrNotEnoughData);
  TwistPoint q;
  GfP* parts[4] = {&q.x.x, &q.x.y, &q.y.x, &q.y.y};
  for (size_t i = 0; i < 4; ++i) {
    if (Error e = parts[i]->Unmarshal(std::span<const uint8_t, 32>(m.data() + 32 * i, 32))) {
      return tl::unexpected(e);
    }
    // Encoding follows the range check, which has to see the plain number.
    MontEncode(*parts[i], *parts[i]);
  }
  if (q.x.IsZero() && q.y.IsZero()) {
    q.SetInfinity();
  } else {
    q.z.SetOne();
    q.t.SetOne();
    // Needs z = 1 set above, since a default z of zero means infinity.
    if (!q.IsOnCurve()) return tl::unexpected(kErrMalformedPoint);
  }
  p_ = q;
  return m.subspan(kG2EncodedSize);
}

std::string G2::String() { return "bn256.G2" + p_.String(); }

}  // namespace corvex::bn254
