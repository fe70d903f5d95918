/*
 * Wraps CurvePoint in a handle whose operations write into the receiver and return it for
 * chaining. Coordinates are plain numbers in the encoding and Montgomery forms in the point, so
 * Marshal decodes and Unmarshal encodes. Decoding checks length, then range, then the curve
 * equation.
 */
#include "platform/bn254/g1.h"

#include "platform/bn254/errors.h"

namespace corvex::bn254 {

G1& G1::ScalarBaseMult(const mpz_class& k) {
  p_.Mul(kCurveGen, k);
  return *this;
}

G1& G1::ScalarMult(const G1& a, const mpz_class& k) {
  p_.Mul(a.p_, k);
  return *this;
}

G1& G1::Add(const G1& a, const G1& b) {
  p_.Add(a.p_, b.p_);
  return *this;
}

G1& G1::Neg(const G1& a) {
  p_.Neg(a.p_);
  return *this;
}

G1& G1::Set(const G1& a) {
  p_.Set(a.p_);
  return *this;
}

std::array<uint8_t, kG1EncodedSize> G1::Marshal() {
  std::array<uint8_t, kG1EncodedSize> out{};
  p_.MakeAffine();
  // MakeAffine leaves y = 1 at infinity, so without this return the encoding would not be all
  // zero.
  if (p_.IsInfinity()) return out;
  GfP v;
  MontDecode(v, p_.x);
  v.Marshal(std::span<uint8_t, 32>(out.data(), 32));
  MontDecode(v, p_.y);
  v.Marshal(std::span<uint8_t, 32>(out.data() + 32, 32));
  return out;
}

tl::expected<std::span<const uint8_t>, Error> G1::Unmarshal(std::span<const uint8_t> m) {
  if (m.size() < kG1EncodedSize) return tl::unexpected(kErrNotEnoughData);
  // Decoded into a copy, so that a refused input leaves the handle as it was.
  CurvePoint q;
  if (Error e = q.x.Unmarshal(m.subspan<0, 32>())) return tl::unexpected(e);
  if (Error e = q.y.Unmarshal(m.subspan<32, 32>())) return tl::unexpected(e);
  MontEncode(q.x, q.x);
  MontEncode(q.y, q.y);
  // (0, 0) is free to encode infinity: it fails y^2 = x^3 + 3.
  if (q.x == GfP{} && q.y == GfP{}) {
    q.SetInfinity();
  } else {
    q.z = NewGFp(1);
    q.t = q.z;
    if (!q.IsOnCurve()) return tl::unexpected(kErrMalformedPoint);
  }
  p_ = q;
  // The returned span views the caller's buffer, not a copy.
  return m.subspan(kG1EncodedSize);
}

std::string G1::String() { return "bn256.G1" + p_.String(); }

}  // namespace corvex::bn254
