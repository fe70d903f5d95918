/*
 * Signs 32-byte hashes, recovers public keys from signatures, and does the curve arithmetic around
 * them. Signing, recovery and ScalarMult go through one libsecp256k1 context, built on first use,
 * while Add and Double work on GMP integers in Jacobian coordinates and convert back to affine at
 * the end. ReadBits and FromBigEndian carry values between GMP numbers and fixed-width big-endian
 * bytes. Bad input comes back as an error or an empty optional; misuse, such as an overlong
 * scalar, ends the process through Fatal.
 */
#include "chain/crypto/secp256k1/secp256k1.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <memory>
#include <string>

#include "chain/crypto/secp256k1/ext.h"
#include "platform/error/fatal.h"
#include "platform/random/secp256k1_context.h"

namespace corvex::crypto::secp256k1 {

const Error ErrInvalidMsgLen("invalid message length, need 32 bytes");
const Error ErrInvalidSignatureLen("invalid signature length");
const Error ErrInvalidRecoveryID("invalid signature recovery id");
const Error ErrInvalidKey("invalid private key");
const Error ErrInvalidPubkey("invalid public key");
const Error ErrSignFailed("signing failed");
const Error ErrRecoverFailed("recovery failed");

namespace {

// libsecp256k1 calls this when a caller breaks an argument rule. A null point given to
// secp256k1_ext_scalar_mul, for example, ends the process with "illegal argument: point != NULL".
void PanicIllegal(const char* msg, void*) { Fatal(std::string("illegal argument: ") + msg); }
void PanicError(const char* msg, void*) { Fatal(std::string("internal error: ") + msg); }

secp256k1_context* MakeContext() {
  secp256k1_context* ctx = secp256k1_context_create_sign_verify();
  // Blinds the signing and multiplication of secret scalars against timing and power side
  // channels; an unrandomised context is still correct, so a refusal is not fatal.
  RandomizeSecp256k1Context(ctx);
  // Set through the ext.h function rather than the library's own setter, so that
  // secp256k1_ext_scalar_mul can find the same callback for its null checks. Both callbacks are in
  // place before Context() hands the pointer to any thread.
  secp256k1_ext_context_set_illegal_callback(ctx, PanicIllegal, nullptr);
  secp256k1_context_set_error_callback(ctx, PanicError, nullptr);
  return ctx;
}

BitCurve MakeCurve() {
  BitCurve c;
  c.P = mpz_class("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F", 16);
  c.N = mpz_class("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", 16);
  c.B = mpz_class("0000000000000000000000000000000000000000000000000000000000000007", 16);
  c.Gx = mpz_class("79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798", 16);
  c.Gy = mpz_class("483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8", 16);
  c.BitSize = 256;
  return c;
}

// mpz_mod gives a result in [0, m-1] even for negative v, unlike GMP's % operator: -1 mod 7 is 6
// here, where % gives -1. The point formulas below subtract freely and depend on this.
mpz_class Mod(const mpz_class& v, const mpz_class& m) {
  mpz_class r;
  mpz_mod(r.get_mpz_t(), v.get_mpz_t(), m.get_mpz_t());
  return r;
}

}  // namespace

const secp256k1_context_struct* Context() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until MakeContext has finished.
  static secp256k1_context* ctx = MakeContext();  // never freed: lives until exit
  return ctx;
}

const BitCurve& S256() {
  static const BitCurve curve = MakeCurve();
  return curve;
}

void SecureZero(std::span<uint8_t> buf) { OPENSSL_cleanse(buf.data(), buf.size()); }

void ReadBits(const mpz_class& v, std::span<uint8_t> out) {
  mpz_class a = abs(v);
  // The bit length rounded up to bytes: 0x1FF has 9 bits, so (9 + 7) / 8 = 2.
  size_t count = (mpz_sizeinbase(a.get_mpz_t(), 2) + 7) / 8;
  std::vector<uint8_t> bytes(count ? count : 1);
  size_t written = 0;
  // Zero exports no bytes and sets written to 0, so the loop then leaves out untouched. Positions
  // to the left of a short value are not written either, which is why callers here pass
  // zero-filled buffers. For 0x0102 and a 4-byte out, out[3] becomes 02 and out[2] becomes 01.
  mpz_export(bytes.data(), &written, 1, 1, 1, 0, a.get_mpz_t());
  // Least significant byte last, right-aligned; what does not fit is dropped.
  for (size_t i = 0; i < written && i < out.size(); i++) {
    out[out.size() - 1 - i] = bytes[written - 1 - i];
  }
  // The value may be secret, so the temporary is wiped before its memory is freed.
  SecureZero(bytes);
}

mpz_class FromBigEndian(std::span<const uint8_t> bytes) {
  mpz_class v;
  // Most significant byte first, in one-byte words. Empty input skips the import and yields 0.
  if (!bytes.empty()) mpz_import(v.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return v;
}

// Reducing modulo n - 1 and then adding 1 leaves out zero without a retry loop: for n = 7 the
// remainders 0..5 become 1..6.
Expected<SecretScalar> RandFieldElement(RandomSource& rand, const mpz_class& n, size_t byteLen) {
  // Must come before the span is taken, since first(byteLen + 8) has to stay within buf.
  if (byteLen > SecretScalar::kMaxBytes) Fatal("secret scalar longer than 66 bytes");
  std::array<uint8_t, SecretScalar::kMaxBytes + 8> buf{};
  std::span<uint8_t> b = std::span(buf).first(byteLen + 8);
  if (auto st = rand.Read(b); !st) return Fail(st.error());

  // n - 1 is public. The draw and what is made from it live in OpenSSL big numbers that are
  // wiped on release (from the secure heap where one is set up), and go through its
  // constant-time division.
  std::vector<uint8_t> nb((mpz_sizeinbase(n.get_mpz_t(), 2) + 7) / 8);
  ReadBits(n, nb);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> k(BN_secure_new(), BN_clear_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n1(
      BN_bin2bn(nb.data(), static_cast<int>(nb.size()), nullptr), BN_free);
  std::array<uint8_t, SecretScalar::kMaxBytes> out{};
  // The && chain stops at the first failed allocation, so no null pointer is used. An n of 1 is
  // refused because n - 1 would be a zero divisor and [1, n-1] would be empty.
  bool ok = ctx && k && n1 && BN_sub_word(n1.get(), 1) == 1 && !BN_is_zero(n1.get());
  if (ok) {
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    // BN_bn2binpad pads on the left with zeros and fails when the number needs more than byteLen
    // bytes, so a width too small for the result gives an error and not a truncated scalar.
    ok = BN_bin2bn(b.data(), static_cast<int>(b.size()), k.get()) != nullptr &&
         BN_nnmod(k.get(), k.get(), n1.get(), ctx.get()) == 1 && BN_add_word(k.get(), 1) == 1 &&
         BN_bn2binpad(k.get(), out.data(), static_cast<int>(byteLen)) == static_cast<int>(byteLen);
  }
  // The draw determines the scalar, so it is wiped whether or not the reduction worked.
  SecureZero(buf);
  if (!ok) {
    SecureZero(out);
    return Fail("crypto: random scalar could not be reduced");
  }
  // SecretScalar takes its own copy and wipes it on destruction; the local bytes are cleared right
  // after.
  SecretScalar scalar{std::span<const uint8_t>(out).first(byteLen)};
  SecureZero(out);
  return scalar;
}

Status CheckSignature(std::span<const uint8_t> sig) {
  if (sig.size() != 65) return Fail(ErrInvalidSignatureLen);
  // The length test above guarantees that index 64 exists. R and S are not looked at here;
  // RecoverPubkey finds out about them from the library.
  if (sig[64] >= 4) return Fail(ErrInvalidRecoveryID);
  return {};
}

Expected<std::vector<uint8_t>> Sign(std::span<const uint8_t> hash,
                                    std::span<const uint8_t> seckey) {
  if (hash.size() != 32) return Fail(ErrInvalidMsgLen);
  const secp256k1_context* ctx = Context();
  // The size is tested first because secp256k1_ec_seckey_verify reads 32 bytes. It turns down zero
  // and values of n or more.
  if (seckey.size() != 32 || !secp256k1_ec_seckey_verify(ctx, seckey.data())) {
    return Fail(ErrInvalidKey);
  }
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), seckey.data(),
                                        secp256k1_nonce_function_rfc6979, nullptr)) {
    return Fail(ErrSignFailed);
  }
  std::vector<uint8_t> out(65);
  int recid = 0;
  // The library writes R || S as 64 bytes and returns the recovery id separately; the 65th byte of
  // out is kept for it.
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
  out[64] = static_cast<uint8_t>(recid);
  return out;
}

Expected<std::vector<uint8_t>> RecoverPubkey(std::span<const uint8_t> hash,
                                             std::span<const uint8_t> sig) {
  if (hash.size() != 32) return Fail(ErrInvalidMsgLen);
  if (auto st = CheckSignature(sig); !st) return Fail(st.error());
  std::vector<uint8_t> pub(65);
  // A well-formed signature can still fail here, for instance when R is zero.
  if (!secp256k1_ext_ecdsa_recover(Context(), pub.data(), sig.data(), hash.data())) {
    return Fail(ErrRecoverFailed);
  }
  return pub;
}

CurveParams BitCurve::Params() const { return CurveParams{P, N, B, Gx, Gy, BitSize, ""}; }

bool BitCurve::IsOnCurve(const mpz_class& x, const mpz_class& y) const {
  // Both sides are reduced, so coordinates of P or more are accepted: (Gx + P, Gy) passes. (0, 0)
  // does not, since 0 differs from 7.
  mpz_class y2 = Mod(y * y, P);
  mpz_class x3 = Mod(x * x * x + B, P);
  return y2 == x3;
}

// A triple (x, y, z) stands for the affine point (x/z², y/z³), so the sum needs no modular
// inversion until AffineFromJacobian.
BitCurve::Jacobian BitCurve::AddJacobian(const Jacobian& a, const Jacobian& b) const {
  // add-2007-bl for a = 0.
  mpz_class z1z1 = Mod(a.z * a.z, P);
  mpz_class z2z2 = Mod(b.z * b.z, P);
  mpz_class u1 = Mod(a.x * z2z2, P);
  mpz_class u2 = Mod(b.x * z1z1, P);
  // The difference of the two x coordinates over a common denominator. Both terms are in [0, P-1],
  // so adding P once is enough to bring a negative result into range. For a point and its negative
  // h is 0, which makes out.z 0, the form of infinity.
  mpz_class h = u2 - u1;
  if (h < 0) h += P;
  mpz_class i = Mod(4 * h * h, P);
  mpz_class j = Mod(h * i, P);
  mpz_class s1 = Mod(a.y * b.z * z2z2, P);
  mpz_class s2 = Mod(b.y * a.z * z1z1, P);
  mpz_class r = s2 - s1;
  if (r < 0) r += P;
  r = 2 * r;
  mpz_class v = Mod(u1 * i, P);
  Jacobian out;
  out.x = Mod(r * r - j - 2 * v, P);
  out.y = Mod(r * (v - out.x) - 2 * s1 * j, P);
  mpz_class zs = a.z + b.z;
  // (z1 + z2)² - z1² - z2² equals 2·z1·z2, so out.z is 2·z1·z2·h. With both z at 1, as Add passes
  // them, that is 4 - 1 - 1 = 2, giving 2h.
  mpz_class z3 = zs * zs - z1z1;
  if (z3 < 0) z3 += P;
  z3 -= z2z2;
  if (z3 < 0) z3 += P;
  out.z = Mod(z3 * h, P);
  return out;
}

BitCurve::Jacobian BitCurve::DoubleJacobian(const Jacobian& p) const {
  // dbl-2009-l for a = 0.
  mpz_class a = Mod(p.x * p.x, P);
  mpz_class b = Mod(p.y * p.y, P);
  mpz_class c = Mod(b * b, P);
  mpz_class xb = p.x + b;
  // This equals 4·x·y², got from a square instead of a product. For x = 1, y = 2: a = 1, b = 4, c
  // = 16, and 2 * (25 - 1 - 16) = 16.
  mpz_class d = Mod(2 * (xb * xb - a - c), P);
  mpz_class e = 3 * a;
  mpz_class f = Mod(e * e, P);
  Jacobian out;
  out.x = Mod(f - 2 * d, P);
  out.y = Mod(e * (d - out.x) - 8 * c, P);
  out.z = Mod(2 * p.y * p.z, P);
  return out;
}

Point BitCurve::AffineFromJacobian(const Jacobian& j) const {
  if (Mod(j.z, P) == 0) return Point{0, 0};  // infinity has no affine form
  mpz_class zinv;
  // P is prime and z is not 0 modulo P, so the inverse exists and the return value needs no check.
  mpz_invert(zinv.get_mpz_t(), j.z.get_mpz_t(), P.get_mpz_t());
  mpz_class zinv2 = Mod(zinv * zinv, P);
  return Point{Mod(j.x * zinv2, P), Mod(j.y * zinv2 * zinv, P)};
}

Point BitCurve::Add(const Point& a, const Point& b) const {
  return AffineFromJacobian(AddJacobian({a.x, a.y, 1}, {b.x, b.y, 1}));
}

Point BitCurve::Double(const Point& a) const {
  return AffineFromJacobian(DoubleJacobian({a.x, a.y, 1}));
}

std::optional<Point> BitCurve::ScalarMult(const Point& p, std::span<const uint8_t> scalar) const {
  if (scalar.size() > 32) Fatal("can't handle scalars > 256 bits");
  std::array<uint8_t, 32> k{};
  // Right-aligns a short scalar: the single byte 05 becomes 31 zeros and 05. An empty scalar
  // becomes zero and so yields no point.
  std::copy(scalar.begin(), scalar.end(), k.begin() + (32 - scalar.size()));
  std::array<uint8_t, 64> point{};
  ReadBits(p.x, std::span(point).first(32));
  ReadBits(p.y, std::span(point).last(32));
  // The product replaces the input in point. The library call checks the curve equation and the
  // scalar's range, so neither is tested here.
  int ok = secp256k1_ext_scalar_mul(Context(), point.data(), k.data());
  std::optional<Point> out;
  if (ok) {
    out =
        Point{FromBigEndian(std::span(point).first(32)), FromBigEndian(std::span(point).last(32))};
  }
  // The product can be a shared secret, so its bytes are wiped along with the scalar. The returned
  // Point is held in GMP memory, which is not wiped.
  SecureZero(k);
  SecureZero(point);
  return out;
}

std::optional<Point> BitCurve::ScalarBaseMult(std::span<const uint8_t> scalar) const {
  return ScalarMult(Point{Gx, Gy}, scalar);
}

std::vector<uint8_t> BitCurve::Marshal(const mpz_class& x, const mpz_class& y) const {
  // 256 bits give 32 bytes, so x fills bytes 1 to 32 and y bytes 33 to 64. The zero-filled vector
  // supplies the leading zeros of a short coordinate.
  size_t len = (BitSize + 7) / 8;
  std::vector<uint8_t> out(1 + 2 * len);
  out[0] = 4;
  ReadBits(x, std::span(out).subspan(1, len));
  ReadBits(y, std::span(out).subspan(1 + len, len));
  return out;
}

std::optional<Point> BitCurve::Unmarshal(std::span<const uint8_t> data) const {
  size_t len = (BitSize + 7) / 8;
  // The size is compared first, so data[0] is not read from an empty span.
  if (data.size() != 1 + 2 * len || data[0] != 4) return std::nullopt;
  return Point{FromBigEndian(data.subspan(1, len)), FromBigEndian(data.subspan(1 + len, len))};
}

}  // namespace corvex::crypto::secp256k1
