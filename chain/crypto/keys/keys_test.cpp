/*
 * Checks the chain's keys, signatures and address rules from the outside, through the public
 * functions alone. Small helpers turn hex text and JSON vector files into bytes, addresses and
 * hashes, and the tests feed these to the parsers, signers and encoders. Expected results come
 * from fixed values, from vector files, from round trips with fresh random keys, and in one test
 * from a separate Node program. Refusals are mostly checked by their exact error text, so
 * rewording a message breaks tests here. The tests share no state and may run in any order.
 */
#include "chain/crypto/keys/keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "chain/crypto/bls/bls.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/log/field.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/secret/secret_string.h"
#include "platform/testkit/testkit.h"

namespace corvex::crypto {
namespace {

using common::Address;
using common::Hash;

std::vector<uint8_t> B(const std::string& hex) {
  std::string s = corvex::testkit::FromHex(hex);
  return std::vector<uint8_t>(s.begin(), s.end());
}
std::vector<uint8_t> Text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
Address A(const std::string& hex) { return common::BytesToAddress(B(hex)); }
// Fills the hash from the front, so shorter input leaves zeros at the end. The copy has no bound
// of its own: the hex must not decode to more bytes than a Hash holds.
Hash H(const std::string& hex) {
  Hash h{};
  auto b = B(hex);
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}
// Malformed JSON makes parse throw, which fails the calling test.
nlohmann::json Vectors(const std::string& name) {
  return nlohmann::json::parse(
      corvex::testkit::ReadFile(corvex::testkit::VectorPath("secp256k1/" + name)));
}

// Key material reaches no log line by accident, whatever the field is called: each secret
// type is refused as a field unless revealed; public keys are ordinary values.
TEST(Keys, SecretTypesAreRefusedAsLogFields) {
  // These checks run while compiling: a secret type that becomes loggable stops the build, and the
  // test body does nothing at run time.
  static_assert(!std::is_constructible_v<log::FieldValue, const PrivateKey&>);
  static_assert(!std::is_constructible_v<log::FieldValue, const bls::SecretKey&>);
  static_assert(!std::is_constructible_v<log::FieldValue, const secp256k1::SecretScalar&>);
  static_assert(!std::is_constructible_v<log::FieldValue, const libp2p::crypto::PrivateKey&>);
  static_assert(!std::is_constructible_v<log::FieldValue, const secret::SecretString&>);
  static_assert(log::kIsLogSecret<PrivateKey> && !log::kIsLogSecret<PublicKey>);
  static_assert(std::is_constructible_v<log::FieldValue, log::Revealed<PrivateKey>>);
}

TEST(Keys, GenerateRoundTripSignVerify) {
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair);
  auto& [prv, pub] = *pair;
  // Rebuilding the key from its bytes gives a second key object with the same scalar, used below
  // to compare addresses and signatures.
  auto again = PrivateKeyFromBytes(prv.ToBytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PublicKey().Address(), pub.Address());
  auto msg = Text("vote for block 101");
  auto s1 = prv.Sign(msg), s2 = again->Sign(msg);
  ASSERT_TRUE(s1 && s2);
  // Equality between two separate key objects holds only if signing is deterministic, with no
  // fresh randomness in each signature.
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(s1->ToBytes().size(), 65u);
  EXPECT_TRUE(s1->Verify(msg, pub.Address()));
  EXPECT_TRUE(pub.VerifySignature(msg, *s1));
  EXPECT_EQ(*s1->RecoverSignerAddress(msg), pub.Address());

  // Everything that must not verify.
  auto other = GenerateKeyPair()->second;
  // Byte 5 lies inside R, which fills bytes 0 to 31. The changed R may fail to recover or may
  // recover another key, and Verify must answer false either way.
  auto flip_r = s1->ToBytes();
  flip_r[5] ^= 1;
  auto v4 = s1->ToBytes();
  // Byte 64 is V. Recovery ids run from 0 to 3, so 4 is the first value out of range.
  v4[64] = 4;
  // R and S stay intact and only V is cut off; without it the signer cannot be recovered.
  auto short64 = std::vector<uint8_t>(s1->ToBytes().begin(), s1->ToBytes().begin() + 64);
  EXPECT_FALSE(s1->Verify(msg, other.Address()));
  EXPECT_FALSE(s1->Verify(Text("another message"), pub.Address()));
  EXPECT_FALSE(Signature(flip_r).Verify(msg, pub.Address()));
  EXPECT_FALSE(Signature(v4).Verify(msg, pub.Address()));
  EXPECT_FALSE(Signature(short64).Verify(msg, pub.Address()));
  EXPECT_FALSE(Signature().Verify(msg, pub.Address()));
  EXPECT_FALSE(PublicKey().VerifySignature(msg, *s1));
  EXPECT_FALSE(other.VerifySignature(msg, *s1));
  // An empty key signs nothing and crashes nothing.
  EXPECT_FALSE(PrivateKey().Sign(msg));
  EXPECT_TRUE(PrivateKey().ToBytes().empty());
  EXPECT_TRUE(PublicKey().IsEmpty());
  EXPECT_TRUE(PublicKey().ToBytes().empty());
}

TEST(Keys, PrivateKeyParseErrors) {
  const mpz_class& n = S256().N;
  std::vector<uint8_t> nb(32), nplus(32);
  // ReadBits fills the whole buffer big-endian, with zeros in front. N + 5 still fits in 32 bytes
  // because N lies well below 2^256.
  secp256k1::ReadBits(n, nb);
  secp256k1::ReadBits(n + 5, nplus);
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  } cases[] = {
      {std::vector<uint8_t>(31, 1), "invalid length, need 256 bits"},
      {std::vector<uint8_t>(33, 1), "invalid length, need 256 bits"},
      {nb, "invalid private key, >=N"},
      {nplus, "invalid private key, >=N"},
      {std::vector<uint8_t>(32, 0), "invalid private key, zero or negative"},
  };
  // The 31-byte case would be a valid scalar if padded, as the unsafe parse below shows, so its
  // error proves that length is judged apart from value.
  for (const auto& c : cases) {
    auto r = PrivateKeyFromBytes(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The unsafe form takes 31 bytes of a valid value, and hides failures in an empty key.
  auto k31 = PrivateKeyFromBytesUnsafe(std::vector<uint8_t>(31, 1));
  ASSERT_FALSE(k31.IsEmpty());
  // The expected form has the missing byte added at the front: 0x00 and then 31 bytes of 0x01.
  // Padding at the end would give a different scalar.
  std::vector<uint8_t> padded(32, 1);
  padded[0] = 0;
  EXPECT_EQ(k31.ToBytes(), common::Bytes(padded));
  EXPECT_TRUE(PrivateKeyFromBytesUnsafe(nb).IsEmpty());
  EXPECT_TRUE(PrivateKeyFromBytesUnsafe({}).IsEmpty());
}

// The range checks compare bytes, not numbers: the edges around N, and the unsafe form's
// inputs longer than 32 bytes, which are refused without ever being multiplied.
TEST(Keys, PrivateKeyRangeEdges) {
  const mpz_class& n = S256().N;
  auto bytes = [](const mpz_class& v, size_t len) {
    std::vector<uint8_t> b(len);
    secp256k1::ReadBits(v, b);
    return b;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> in;
    std::string want;  // empty: accepted
  } cases[] = {
      {"one", bytes(1, 32), ""},
      {"n - 1", bytes(n - 1, 32), ""},
      {"n", bytes(n, 32), "invalid private key, >=N"},
      {"n + 1", bytes(n + 1, 32), "invalid private key, >=N"},
      {"2^256 - 1", std::vector<uint8_t>(32, 0xff), "invalid private key, >=N"},
      // N begins with 15 bytes of 0xff and then 0xfe: the first 16 bytes decide.
      {"above n from byte 15 on",
       [&] {
         // Bytes 0 to 15 become 0xff and the rest is zero but for a final 1. Byte 15 is 0xff
         // against 0xfe in N, so the value is too large although its lower bytes are tiny.
         auto b = bytes(1, 32);
         std::fill(b.begin(), b.begin() + 16, 0xff);
         return b;
       }(),
       "invalid private key, >=N"},
      {"below n from byte 15 on",
       [&] {
         // The reverse case: byte 15 is 0xfd against 0xfe in N, so the value is valid although
         // every later byte is 0xff. A comparison that let later bytes override an earlier
         // difference would refuse it.
         auto b = std::vector<uint8_t>(32, 0xff);
         std::fill(b.begin(), b.begin() + 15, 0xff);
         b[15] = 0xfd;
         return b;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = PrivateKeyFromBytes(c.in);
    if (c.want.empty()) {
      ASSERT_TRUE(k) << k.error().message();
      // Checks both views of the scalar, as a number and as bytes, since the key stores bytes and
      // builds the number on request.
      EXPECT_EQ(k->D(), secp256k1::FromBigEndian(c.in));
      EXPECT_EQ(k->ToBytes(), common::Bytes(c.in));
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().message(), c.want);
    }
  }
  // Longer than 32 bytes: a non-zero front byte is a D of at least N, zeros in front still
  // no key.
  auto long_zero_front = bytes(5, 33);
  // Both inputs end in the valid scalar 5, so only the extra front byte can cause the refusal.
  // With 1 in front the value is 2^256 + 5; with 0 it is still 5, yet the length alone rules it
  // out.
  auto long_high_front = bytes(5, 33);
  long_high_front[0] = 1;
  EXPECT_TRUE(PrivateKeyFromBytesUnsafe(long_zero_front).IsEmpty());
  EXPECT_TRUE(PrivateKeyFromBytesUnsafe(long_high_front).IsEmpty());
  EXPECT_EQ(PrivateKey().D(), 0);
}

TEST(Keys, KnownAddresses) {
  for (const auto& c : Vectors("keyaddrtest.json")) {
    auto k = PrivateKeyFromBytes(B(c["key"]));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->PublicKey().Address(), A(c["addr"]));
  }
  // The parsed document needs a name here: looping directly over the "cases" member of a temporary
  // would, before C++23, leave the loop with a reference into a destroyed object.
  const auto sign_vectors = Vectors("secp256k1_sign_vectors.json");
  for (const auto& c : sign_vectors["cases"]) {
    auto k = PrivateKeyFromBytes(B(c["private_key"]));
    ASSERT_TRUE(k);
    // Compared as text, so the upper and lower case of the hex digits must match as well as the
    // bytes.
    EXPECT_EQ(k->PublicKey().Address().Hex(), c["address"].get<std::string>());
    const auto pub = k->PublicKey().ToBytes();
    EXPECT_EQ(corvex::testkit::BytesToHex(pub), c["public_key_uncompressed"].get<std::string>());
  }
}

TEST(Keys, UnmarshalPubkeyRejects) {
  std::vector<uint8_t> good = GenerateKeyPair()->second.ToBytes();
  auto compressed = good;
  // 0x02 marks a compressed key, which is 33 bytes long; at 65 bytes the only accepted prefix is
  // 0x04.
  compressed[0] = 2;
  auto off = good;
  // Changes Y by one. For a given X the curve holds only Y and P - Y, so the point falls off the
  // curve.
  off[64] ^= 1;
  std::vector<uint8_t> x_eq_p(65, 0);
  x_eq_p[0] = 4;
  // Coordinates must be below P, which makes X = P the smallest value out of range.
  secp256k1::ReadBits(S256().P, std::span(x_eq_p).subspan(1, 32));
  std::vector<std::vector<uint8_t>> bad = {
      std::vector<uint8_t>(good.begin(), good.begin() + 64), compressed, off, x_eq_p, {}};
  for (const auto& in : bad) {
    auto r = UnmarshalPubkey(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid secp256k1 public key");
    // The wrapper comes back in any case, without a key, beside the parse error.
    auto [pub, st] = PublicKeyFromBytes(in);
    ASSERT_FALSE(st);
    // The error is matched by identity here, not by text, so callers can test for
    // errInvalidPubkey.
    EXPECT_TRUE(st.error().Is(errInvalidPubkey));
    EXPECT_TRUE(pub.IsEmpty());
    EXPECT_TRUE(pub.ToBytes().empty());
  }
  auto [pub, st] = PublicKeyFromBytes(good);
  ASSERT_TRUE(st);
  EXPECT_EQ(pub.ToBytes(), common::Bytes(good));
}

// r and s must lie in 1 to N - 1 and v must be 0 or 1. N is odd, so n / 2 rounds down to the
// largest low S and n / 2 + 1 is the first high one, refused only when the homestead flag is set.
TEST(Keys, SignatureValueRules) {
  const mpz_class& n = S256().N;
  struct Case {
    uint8_t v;
    mpz_class r, s;
    bool homestead, want;
  } cases[] = {
      {0, 1, 1, true, true},
      {1, n - 1, n / 2, true, true},
      {1, n - 1, n / 2 + 1, true, false},
      {1, n - 1, n / 2 + 1, false, true},
      {2, 1, 1, false, false},
      {0, 0, 1, false, false},
      {0, 1, 0, false, false},
      {0, n, 1, false, false},
      {0, 1, n, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateSignatureValues(c.v, c.r, c.s, c.homestead), c.want)
        << int(c.v) << " " << c.r.get_str() << " " << c.s.get_str();
  }
}

TEST(Keys, ContractAddresses) {
  // EIP-1014 examples.
  struct Case {
    std::string addr, salt, init, want;
  } cases[] = {
      {"0000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000", "00",
       "0x4D1A2e2bB4F88F0250f26Ffff098B0b30B26BF38"},
      {"deadbeef00000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000", "00",
       "0xB928f69Bb1D91Cd65274e3c79d8986362984fDA3"},
      {"deadbeef00000000000000000000000000000000",
       "000000000000000000000000feed000000000000000000000000000000000000", "00",
       "0xD04116cDd17beBE565EB2422F2497E06cC1C9833"},
      {"0000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000", "deadbeef",
       "0x70f2b2914A2a4b783FaEFb75f459A580616Fcb5e"},
      {"00000000000000000000000000000000deadbeef",
       "00000000000000000000000000000000000000000000000000000000cafebabe", "deadbeef",
       "0x60f3f640a8508fC6a86d45DF051962668E1e8AC7"},
      {"00000000000000000000000000000000deadbeef",
       "00000000000000000000000000000000000000000000000000000000cafebabe",
       "deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef",
       "0x1d8bfDC5D46DC4f61D6b6115972536eBE6A8854C"},
      {"0000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000", "",
       "0xE33C0C7F7df4809055C3ebA6c09CFe4BaF1BD9e0"},
  };
  for (const auto& c : cases) {
    // CreateAddress2 takes the hash of the init code, not the code, so the caller hashes first.
    // The last case hashes empty input, which is still a full hash and not an empty span.
    Hash init = Keccak256(B(c.init));
    EXPECT_EQ(CreateAddress2(A(c.addr), H(c.salt), init).Hex(), c.want);
  }
}

TEST(Keys, EthereumFormatSignatures) {
  auto ex = Vectors("eip155_example.json");
  // The vector's text carries a two-character prefix, cut off here because the helpers are given
  // bare hex digits.
  Hash sighash = H(ex["signing_hash"].get<std::string>().substr(2));
  Address sender = A(ex["sender_address"].get<std::string>().substr(2));
  std::vector<uint8_t> sig(65);
  // mpz_class picks the base from the text's own prefix, and ReadBits pads each number to its
  // 32-byte field: R in bytes 0 to 31, S in 32 to 63. V stays zero until with_v sets it.
  secp256k1::ReadBits(mpz_class(ex["r"].get<std::string>()), std::span(sig).first(32));
  secp256k1::ReadBits(mpz_class(ex["s"].get<std::string>()), std::span(sig).subspan(32, 32));
  // Works on a copy, so R and S are the same in every case and only V differs. V has one byte, so
  // the largest chain id that fits is 110: 2 * 110 + 35 = 255.
  auto with_v = [&](int v) {
    auto s = sig;
    s[64] = static_cast<uint8_t>(v);
    return Signature(s);
  };
  // EIP-155 v = 37 (chain 1, recovery id 0), and the same signature in the 27/28 form.
  EXPECT_EQ(*HomesteadSignerSender(with_v(37), sighash), sender);
  EXPECT_TRUE(ValidateEthSignature(with_v(37), sender, sighash));
  EXPECT_TRUE(ValidateEthSignature(with_v(27), sender, sighash));
  // Any chain id: v = 2 * id + 35 (the hash binds the chain, not v).
  EXPECT_TRUE(ValidateEthSignature(with_v(2 * 100 + 35), sender, sighash));
  // 28 stands for recovery id 1, which picks the other candidate point and so another signer than
  // 27 does.
  EXPECT_FALSE(ValidateEthSignature(with_v(28), sender, sighash));
  // 0 and 1 are the bare recovery ids that Signature itself uses, not accepted in this format. 29
  // and 34 are the two ends of the gap between the 27/28 form and the chain-id form, which starts
  // at 35.
  for (int v : {0, 1, 29, 34}) {
    auto r = ValidateEthSignature(with_v(v), sender, sighash);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().message(), "invalid transaction v, r, s values") << v;
  }
  auto wrong =
      ValidateEthSignature(with_v(37), A("00000000000000000000000000000000000000aa"), sighash);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().message(),
      "Recovered sender mismatch, recovered sender: 0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F, "
      "sender: 0x00000000000000000000000000000000000000AA");
  // High S is refused here (Verify of Signature does not apply this rule).
  std::vector<uint8_t> high = sig;
  // N - S with the other recovery id is the twin of the same signature and recovers the same
  // sender. V therefore moves from 27 to 28 below, which leaves the high S as the only ground for
  // refusal.
  mpz_class s = S256().N - mpz_class(ex["s"].get<std::string>());
  secp256k1::ReadBits(s, std::span(high).subspan(32, 32));
  high[64] = 28;
  EXPECT_EQ(ValidateEthSignature(Signature(high), sender, sighash).error().message(),
            "invalid transaction v, r, s values");
  // A signature of the wrong size is an error, never a crash.
  for (size_t len : {0u, 64u, 66u}) {
    auto r = HomesteadSignerSender(Signature(std::vector<uint8_t>(len, 1)), sighash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "wrong size for signature: got " + std::to_string(len) + ", want 65");
  }
  // 27 carries no chain id and gives 0, while 37 gives (37 - 35) / 2 = 1.
  EXPECT_EQ(DeriveEthChainId(27), 0);
  EXPECT_EQ(DeriveEthChainId(37), 1);
  // 10^20 does not fit in 64 bits, so this value has to be computed with big integers; the half is
  // dropped, giving 49999999999999999982.
  EXPECT_EQ(DeriveEthChainId(mpz_class("100000000000000000000")),
            (mpz_class("100000000000000000000") - 35) / 2);
  // Below 35 the unsigned arithmetic wraps.
  EXPECT_EQ(DeriveEthChainId(1), (mpz_class("18446744073709551616") - 34) / 2);
}

TEST(Keys, SignatureJSON) {
  // Three bytes are enough here: the JSON form does not require a signature's length.
  Signature s(B("0102ff"));
  EXPECT_EQ(s.MarshalJSON(), "\"0x0102ff\"");
  EXPECT_EQ(Signature().MarshalJSON(), "\"0x\"");
  Signature back;
  ASSERT_TRUE(back.UnmarshalJSON("\"0x0102ff\""));
  EXPECT_EQ(back, s);
  // The "0x" prefix is required when decoding.
  EXPECT_FALSE(back.UnmarshalJSON("\"0102\""));
}

TEST(Keys, RlpForms) {
  auto pub = PrivateKeyFromBytes(std::vector<uint8_t>(32, 0x46))->PublicKey();
  auto enc = rlp::EncodeToBytes(pub);
  ASSERT_TRUE(enc);
  // RLP writes strings longer than 55 bytes with a long header: 0xb8 says that one length byte
  // follows, 0x41 is the length 65, and then come the 65 key bytes, 67 in all.
  ASSERT_EQ(enc->size(), 67u);
  EXPECT_EQ((*enc)[0], 0xb8);
  EXPECT_EQ((*enc)[1], 0x41);
  EXPECT_TRUE(std::equal(enc->begin() + 2, enc->end(), pub.ToBytes().begin()));
  PublicKey back;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &back));
  EXPECT_EQ(back, pub);
  // 0x80 is the RLP empty string, the form of an absent key.
  EXPECT_EQ(*rlp::EncodeToBytes(PublicKey()), std::vector<uint8_t>{0x80});
  PublicKey empty;
  ASSERT_TRUE(rlp::DecodeBytes(std::vector<uint8_t>{0x80}, &empty));
  EXPECT_TRUE(empty.IsEmpty());
  auto off = *enc;
  // Alters the last byte of Y. The RLP framing stays well formed, so the failure has to come from
  // the curve check.
  off.back() ^= 1;
  auto r = rlp::DecodeBytes(off, &empty);
  ASSERT_FALSE(r);
  // Looks for the text inside the message, so any context around it does not matter.
  EXPECT_NE(r.error().message().find("invalid secp256k1 public key"), std::string::npos);

  Signature sig(B("0102"));
  // 0x82 is 0x80 plus the length 2. Two bytes are no usable signature, but they pass both ways
  // because the codec does not check them.
  EXPECT_EQ(*rlp::EncodeToBytes(sig), B("820102"));
  Signature sback;
  ASSERT_TRUE(rlp::DecodeBytes(B("820102"), &sback));
  EXPECT_EQ(sback, sig);
}

TEST(Keys, CreateAddressMatchesIndependentDerivation) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  std::string req;
  std::vector<std::pair<Address, uint64_t>> cases;
  // The nonces sit at the edges of RLP integer encoding: 0 is the empty string, 127 the last value
  // that is its own byte, 128 the first with a length prefix, 255 and 256 the step from one byte
  // to two, 65535 the largest in two, and 2^40 takes six.
  for (uint64_t nonce : {0ull, 1ull, 127ull, 128ull, 255ull, 256ull, 65535ull, 1ull << 40}) {
    Address a = A("6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0");
    // Varies the address with the low byte of the nonce. For 0, 256 and 2^40 that byte is zero and
    // the address stays the same, so only the nonce tells those cases apart.
    a[19] ^= static_cast<uint8_t>(nonce);
    cases.emplace_back(a, nonce);
    // One JSON object per line, with the nonce as decimal text so that its precision does not
    // depend on the peer's number type.
    req += nlohmann::json{{"op", "create"},
                          {"from", corvex::testkit::ToHex(std::string(a.begin(), a.end()))},
                          {"nonce", std::to_string(nonce)}}
               .dump() +
           "\n";
  }
  auto res = corvex::testkit::RunNode("secp256k1_oracle.mjs", {}, req);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  std::istringstream lines(res.output);
  std::string line;
  // Replies carry no key and are matched by position, so the peer must answer one line per request
  // in the order sent. A missing line stops the test at the getline check.
  for (const auto& [a, nonce] : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(CreateAddress(a, nonce).Hex(), nlohmann::json::parse(line)["addr"]) << nonce;
  }
}

TEST(Keys, HashLevelSignChecksLength) {
  auto k = PrivateKeyFromBytes(std::vector<uint8_t>(32, 0x46));
  // The free Sign takes a finished hash and does not hash its input, unlike PrivateKey::Sign, so a
  // wrong length must be refused. The pointer from ecdsa() is valid because k still owns the key
  // object.
  auto r = Sign(std::vector<uint8_t>(31), *k->ecdsa());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hash is required to be exactly 32 bytes (31)");
}

}  // namespace
}  // namespace corvex::crypto
