/*
 * Tests signing, recovery, curve arithmetic and the handling of secret scalars. Signatures and
 * keys are compared with stored vectors, the GMP point formulas with libsecp256k1's
 * multiplication, and the OpenSSL reduction with the same sum done in GMP. Failures that return
 * are checked by error value, and those that end the process run as death tests. Two helpers stand
 * in for process-wide pieces: RecordingContext collects illegal-argument messages instead of
 * dying, and FixedRandom replays chosen bytes as the random draw.
 */
#include "chain/crypto/secp256k1/secp256k1.h"

#include <gtest/gtest.h>
#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/crypto/secp256k1/ext.h"
#include "platform/testkit/testkit.h"

namespace corvex::crypto::secp256k1 {
namespace {

using corvex::testkit::FromHex;
using corvex::testkit::ToHex;

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::string s = FromHex(hex);
  return std::vector<uint8_t>(s.begin(), s.end());
}
std::string Hex(const std::vector<uint8_t>& v) { return ToHex(std::string(v.begin(), v.end())); }
// Pads to 32 bytes, because Sign accepts no other key length.
std::vector<uint8_t> Scalar(const mpz_class& v) {
  std::vector<uint8_t> out(32);
  ReadBits(v, out);
  return out;
}

TEST(Secp256k1, SignAndRecoverMatchIndependentVectors) {
  auto doc = nlohmann::json::parse(corvex::testkit::ReadFile(
      corvex::testkit::VectorPath("secp256k1/secp256k1_sign_vectors.json")));
  // Without a minimum count, an empty or cut-down vector file would let the loop pass with nothing
  // checked.
  ASSERT_GE(doc["cases"].size(), 90u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto key = Bytes(c["private_key"]);
    auto hash = Bytes(c["message_hash"]);
    auto sig = Sign(hash, key);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(Hex(*sig), c["signature_rsv"].get<std::string>());
    auto pub = RecoverPubkey(hash, *sig);
    ASSERT_TRUE(pub);
    EXPECT_EQ(Hex(*pub), c["public_key_uncompressed"].get<std::string>());
    // Deterministic: the same key and hash give the same bytes again.
    EXPECT_EQ(*Sign(hash, key), *sig);
    // The public key is also the base-point multiple of the key.
    auto p = S256().ScalarBaseMult(key);
    ASSERT_TRUE(p);
    EXPECT_EQ(Hex(S256().Marshal(p->x, p->y)), c["public_key_uncompressed"].get<std::string>());
  }
}

TEST(Secp256k1, SignAndRecoverErrors) {
  std::vector<uint8_t> hash(32, 7), key(32, 1);
  const BitCurve& c = S256();
  // The bad keys sit at the edges of the valid range: zero, and N itself, the first value too
  // large. The 31-byte key holds a number that would be in range, so it is refused for its length
  // alone.
  struct SignCase {
    std::vector<uint8_t> hash, key;
    const Error* want;
  } sign_cases[] = {
      {std::vector<uint8_t>(31, 7), key, &ErrInvalidMsgLen},
      {hash, std::vector<uint8_t>(32, 0), &ErrInvalidKey},
      {hash, Scalar(c.N), &ErrInvalidKey},
      {hash, std::vector<uint8_t>(31, 1), &ErrInvalidKey},
  };
  for (const auto& sc : sign_cases) {
    auto r = Sign(sc.hash, sc.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*sc.want)) << r.error().message();
  }
  EXPECT_EQ(Sign(std::vector<uint8_t>(31), key).error().message(),
            "invalid message length, need 32 bytes");

  auto sig = *Sign(hash, key);
  auto zero_r = sig;
  // Length and V stay valid, so this signature gets through CheckSignature and is refused only by
  // the library's recovery.
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  auto bad_v = sig;
  // 4 is the lowest recovery id that CheckSignature refuses.
  bad_v[64] = 4;
  struct RecoverCase {
    std::vector<uint8_t> hash, sig;
    const Error* want;
  } recover_cases[] = {
      {std::vector<uint8_t>(33), sig, &ErrInvalidMsgLen},
      {hash, std::vector<uint8_t>(sig.begin(), sig.begin() + 64), &ErrInvalidSignatureLen},
      {hash, bad_v, &ErrInvalidRecoveryID},
      {hash, zero_r, &ErrRecoverFailed},
  };
  for (const auto& rc : recover_cases) {
    auto r = RecoverPubkey(rc.hash, rc.sig);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*rc.want)) << r.error().message();
  }
}

TEST(BitCurve, ScalarMultiplicationEdges) {
  const BitCurve& c = S256();
  Point g{c.Gx, c.Gy};
  // A one-byte scalar is padded on the left, so it must give the same point as the 32-byte form on
  // the next line.
  EXPECT_EQ(c.ScalarBaseMult(std::vector<uint8_t>{1}), g);
  EXPECT_EQ(c.ScalarBaseMult(Scalar(1)), g);
  // (N-1)·G is -G, which has the same x and the y coordinate P - Gy.
  EXPECT_EQ(c.ScalarBaseMult(Scalar(c.N - 1)), (Point{c.Gx, c.P - c.Gy}));
  EXPECT_FALSE(c.ScalarBaseMult(Scalar(0)));
  EXPECT_FALSE(c.ScalarBaseMult(Scalar(c.N)));
  // This is 2^256 - 1, above N but still 32 bytes long, so the result is no point and not a fatal
  // error.
  EXPECT_FALSE(c.ScalarBaseMult(std::vector<uint8_t>(32, 0xff)));

  auto two = c.ScalarBaseMult(Scalar(2));
  auto three = c.ScalarBaseMult(Scalar(3));
  ASSERT_TRUE(two && three);
  // Double and Add run on the GMP formulas while two and three came from libsecp256k1, so each
  // implementation checks the other.
  EXPECT_EQ(c.Double(g), *two);
  EXPECT_EQ(c.Add(g, *two), *three);
  EXPECT_TRUE(c.IsOnCurve(c.Gx, c.Gy));
  EXPECT_FALSE(c.IsOnCurve(c.Gx, c.Gy + 1));

  // An off-curve point is never multiplied: that is how invalid-curve attacks learn keys.
  EXPECT_FALSE(c.ScalarMult(Point{c.Gx, c.Gy + 1}, Scalar(5)));
  // Gx + P is congruent to Gx but needs 33 bytes. ReadBits drops the top byte and leaves Gx - 2^32
  // - 977, which with Gy is not on the curve.
  EXPECT_FALSE(c.ScalarMult(Point{c.Gx + c.P, c.Gy}, Scalar(5)));
  // a*(b*G) == (a*b)*G
  auto ab = c.ScalarMult(*three, Scalar(7));
  ASSERT_TRUE(ab);
  // 7·(3·G) must equal 21·G. This also multiplies a point other than the generator.
  EXPECT_EQ(*ab, *c.ScalarBaseMult(Scalar(21)));
}

TEST(BitCurve, MarshalAndUnmarshal) {
  const BitCurve& c = S256();
  auto m = c.Marshal(c.Gx, c.Gy);
  ASSERT_EQ(m.size(), 65u);
  EXPECT_EQ(m[0], 4);
  EXPECT_EQ(c.Unmarshal(m), (Point{c.Gx, c.Gy}));
  EXPECT_FALSE(c.Unmarshal(std::span(m).first(64)));
  auto compressed_prefix = m;
  // The length is still 65, so only the prefix test can refuse this input.
  compressed_prefix[0] = 2;
  EXPECT_FALSE(c.Unmarshal(compressed_prefix));
  // Unmarshal does not check the curve equation.
  auto off = c.Marshal(c.Gx, c.Gy + 1);
  EXPECT_EQ(c.Unmarshal(off), (Point{c.Gx, c.Gy + 1}));
}

TEST(BitCurve, ParamsIsAFreshRecordWithoutName) {
  const BitCurve& c = S256();
  CurveParams p = c.Params();
  EXPECT_EQ(p.P, mpz_class("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F", 16));
  EXPECT_EQ(p.N, c.N);
  EXPECT_EQ(p.B, 7);
  EXPECT_EQ(p.Gx, c.Gx);
  EXPECT_EQ(p.Gy, c.Gy);
  EXPECT_EQ(p.BitSize, 256);
  EXPECT_EQ(p.Name, "");
  // The record is the caller's: changing it leaves the curve as it was.
  p.P = 1;
  p.BitSize = 1;
  EXPECT_EQ(c.Params().P, c.P);
  EXPECT_EQ(S256().BitSize, 256);
}

// A context of the test's own, whose illegal-argument callback records instead of ending the
// process.
struct RecordingContext {
  // Passes this as the callback's data, so the object must stay at its address for as long as the
  // context may report to it.
  RecordingContext() : ctx(secp256k1_context_create_sign_verify()) {
    secp256k1_ext_context_set_illegal_callback(ctx, Record, this);
  }
  ~RecordingContext() {
    // Restores the default callback first, so that no remembered entry points at this object once
    // it is gone.
    secp256k1_ext_context_set_illegal_callback(ctx, nullptr, nullptr);
    secp256k1_context_destroy(ctx);
  }
  // A copy would destroy the same context a second time, and the callback would still write to the
  // first object.
  RecordingContext(const RecordingContext&) = delete;
  RecordingContext& operator=(const RecordingContext&) = delete;
  // Static because the C interface takes a plain function pointer; self brings the object back. It
  // returns, so the failing call carries on and its 0 result can be checked.
  static void Record(const char* msg, void* self) {
    static_cast<RecordingContext*>(self)->messages.push_back(msg);
  }
  secp256k1_context* ctx;
  std::vector<std::string> messages;
};

TEST(ScalarMulExtension, MissingArgumentsGoToTheIllegalArgumentCallback) {
  const BitCurve& c = S256();
  std::array<uint8_t, 64> point{};
  ReadBits(c.Gx, std::span(point).first(32));
  ReadBits(c.Gy, std::span(point).last(32));
  auto scalar = Scalar(2);
  // With both arguments missing just one message is expected: the point is checked first and the
  // call gives up there.
  struct Case {
    const char* name;
    bool point, scalar;
    int want;
    std::vector<std::string> messages;
  } cases[] = {
      {"no point", false, true, 0, {"point != NULL"}},
      {"no scalar", true, false, 0, {"scalar != NULL"}},
      {"neither", false, false, 0, {"point != NULL"}},
      {"both", true, true, 1, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingContext rc;
    // The call writes its product over the point, so each case works on a fresh copy; otherwise a
    // case after a successful one would start from 2·G.
    auto p = point;
    int got = secp256k1_ext_scalar_mul(rc.ctx, tc.point ? p.data() : nullptr,
                                       tc.scalar ? scalar.data() : nullptr);
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(rc.messages, tc.messages);
  }
}

TEST(ScalarMulExtensionDeathTest, MissingPointIsFatalOnThePackageContext) {
  auto scalar = Scalar(2);
  // The statement runs in a child process. The expected text joins the prefix from PanicIllegal to
  // the library's message, which shows that Context() registered its callback for the extension as
  // well.
  EXPECT_DEATH(secp256k1_ext_scalar_mul(Context(), nullptr, scalar.data()),
               "illegal argument: point != NULL");
}

TEST(SecretScalar, WipesItsBytesWhenItGoes) {
  // A repeated nonzero byte, so that whatever survives the wipe can be found by counting.
  const std::vector<uint8_t> secret(32, 0xa5);
  // The object is built in a buffer that outlives it, which lets the test look at the bytes after
  // the destructor has run.
  alignas(SecretScalar) unsigned char storage[sizeof(SecretScalar)];
  auto* s = new (storage) SecretScalar(secret);
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), s->bytes().begin()));
  {
    SecretScalar copy = *s;  // independent: the copy going leaves the original whole
  }
  EXPECT_EQ(s->ToBig(), FromBigEndian(secret));
  // An object made with placement new is not destroyed automatically, so the destructor is called
  // by hand.
  s->~SecretScalar();
  EXPECT_EQ(std::count(storage, storage + sizeof storage, 0xa5), 0)
      << "secret bytes left behind in a destroyed SecretScalar";
}

// Hands out fixed bytes, to check the reduction against GMP.
class FixedRandom : public RandomSource {
 public:
  explicit FixedRandom(std::vector<uint8_t> b) : b_(std::move(b)) {}
  Status Read(std::span<uint8_t> out) override {
    // Also pins how much RandFieldElement asks for: byteLen + 8, which is 40 bytes for a 32-byte
    // scalar and 74 for a 66-byte one.
    if (out.size() != b_.size()) return Fail(std::string("unexpected read size"));
    std::copy(b_.begin(), b_.end(), out.begin());
    return {};
  }

 private:
  std::vector<uint8_t> b_;
};

TEST(SecretScalar, RandFieldElementReducesIntoOneToNMinusOne) {
  const mpz_class& n = S256().N;
  // 32 bytes for n - 1 followed by 8 zero bytes, the size of one full draw.
  std::vector<uint8_t> n_then_pad(40, 0);
  ReadBits(n - 1, std::span(n_then_pad).first(32));  // (n-1) << 64: reduces to 0, so 1
  const struct {
    const char* name;
    std::vector<uint8_t> draw;
  } cases[] = {
      {"zeros", std::vector<uint8_t>(40, 0)},
      {"ones", std::vector<uint8_t>(40, 0xff)},
      {"multiple of n-1", n_then_pad},
      {"counting",
       [] {
         std::vector<uint8_t> b(40);
         // The cast keeps the low 8 bits, giving an uneven pattern that starts 11, 48, 85.
         for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 37 + 11);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedRandom rand(c.draw);
    auto k = RandFieldElement(rand, n, 32);
    ASSERT_TRUE(k) << k.error().message();
    ASSERT_EQ(k->size(), 32u);
    // The draw and n - 1 are not negative, so GMP's % gives the same remainder as BN_nnmod. The
    // "zeros" and "multiple of n-1" draws both have remainder 0 and so expect 1, the lower bound.
    mpz_class want = FromBigEndian(c.draw) % (n - 1) + 1;
    EXPECT_EQ(k->ToBig(), want);
    EXPECT_GE(k->ToBig(), 1);
    EXPECT_LT(k->ToBig(), n);
  }
  // The longest curve in use: 66 bytes, left-padded.
  mpz_class n521 = (mpz_class(1) << 521) - 1;
  // 521 bits need (521 + 7) / 8 = 66 bytes, the most a SecretScalar can hold, and the 8 extra
  // bytes make the draw 74.
  FixedRandom rand(std::vector<uint8_t>(74, 0xff));
  auto k = RandFieldElement(rand, n521, 66);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 66u);
  EXPECT_EQ(k->ToBig(), FromBigEndian(std::vector<uint8_t>(74, 0xff)) % (n521 - 1) + 1);
}

TEST(BitCurveDeathTest, OverlongScalarIsFatal) {
  // 33 bytes is one over the limit. The length alone decides, whatever number the bytes hold.
  std::vector<uint8_t> k(33, 1);
  EXPECT_DEATH(S256().ScalarBaseMult(k), "can't handle scalars > 256 bits");
}

}  // namespace
}  // namespace corvex::crypto::secp256k1
