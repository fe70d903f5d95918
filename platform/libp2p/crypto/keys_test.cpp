/*
 * Checks keys through their marshalled forms: fixed vectors pin the exact bytes, and freshly
 * generated keys go through marshal, parse, sign and verify. Refusals come mostly from a table of
 * broken containers, written by hand or built with EncodeKeyContainer, so that the parsers see raw
 * bytes that no valid key would marshal to. An RSA key too small for Generate is made directly
 * with OpenSSL. The tests share only the constants and helpers, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/libp2p/crypto/key_pb.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/testkit/testkit.h"

namespace corvex::libp2p::crypto {
namespace {

using corvex::testkit::FromHex;
using corvex::testkit::ToHex;

const auto& Bytes = corvex::testkit::HexToBytes;
const auto& Hex = corvex::testkit::BytesToHex;
std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// The key of the wire reference's vectors.
const char kEdPriv[] =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// The header 08011220 gives type 1 and a length of 0x20 = 32 bytes; the Data equals the last 32
// bytes of kEdPriv, whose own length byte is 0x40 = 64. Tests below drop the first 8 hex digits of
// either string to get the bare Data.
const char kEdPub[] = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(Keys, ReferenceEd25519KeyMarshalsBackAndSignsAsRfc8032) {
  auto k = PrivateKey::Unmarshal(Bytes(kEdPriv));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->type(), KeyType::kEd25519);
  EXPECT_EQ(Hex(k->Marshal()), kEdPriv);
  EXPECT_EQ(Hex(k->public_key().Marshal()), kEdPub);
  auto pub = PublicKey::Unmarshal(Bytes(kEdPub));
  ASSERT_TRUE(pub);
  EXPECT_TRUE(*pub == k->public_key());
  // Ed25519 is deterministic: two signatures of one message are the same bytes.
  auto s1 = k->Sign(Text("hello"));
  auto s2 = k->Sign(Text("hello"));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(s1->size(), 64u);
  EXPECT_TRUE(pub->Verify(Text("hello"), *s1));
  // The legacy 96-byte form (seed ‖ pub ‖ pub) reads as the same key.
  std::string legacy = std::string(kEdPriv).replace(6, 2, "60") +
                       "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
  // Hex digits 6 and 7 are the length byte: 40 (64) becomes 60 (96) to cover the 32 bytes
  // appended. Marshalling must then drop the second public copy.
  auto l = PrivateKey::Unmarshal(Bytes(legacy));
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(Hex(l->Marshal()), kEdPriv);
}

TEST(Keys, EveryTypeSignsVerifiesAndRoundTrips) {
  for (KeyType t : {KeyType::kRsa, KeyType::kEd25519, KeyType::kSecp256k1}) {
    SCOPED_TRACE(KeyTypeName(t));
    auto k = PrivateKey::Generate(t);
    ASSERT_TRUE(k) << k.error().message();
    auto other = PrivateKey::Generate(t);
    ASSERT_TRUE(other);
    auto marshalled = k->Marshal();
    auto back = PrivateKey::Unmarshal(marshalled);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Marshal(), marshalled);
    auto pub_bytes = k->public_key().Marshal();
    auto pub = PublicKey::Unmarshal(pub_bytes);
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(pub->Marshal(), pub_bytes);
    // The container layout every peer hashes: 08 <type> 12 <len> <data>.
    size_t want_len = t == KeyType::kRsa ? 299 : t == KeyType::kEd25519 ? 36 : 37;
    // Type takes 2 bytes and the Data tag 1. Lengths 32 and 33 fit one varint byte, giving
    // 2+1+1+32 = 36 and 2+1+1+33 = 37; the 294-byte SPKI of a 2048-bit RSA key needs two, giving
    // 2+1+2+294 = 299.
    EXPECT_EQ(pub_bytes.size(), want_len);
    EXPECT_EQ(pub_bytes[0], 0x08);
    EXPECT_EQ(pub_bytes[1], static_cast<uint8_t>(t));
    EXPECT_EQ(pub_bytes[2], 0x12);

    auto msg = Text("libp2p signs this");
    // Signing with the re-read private key and verifying with the re-read public key shows that
    // both still work, beyond having equal bytes.
    auto sig = back->Sign(msg);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(pub->Verify(msg, *sig));
    EXPECT_FALSE(other->public_key().Verify(msg, *sig));
    EXPECT_FALSE(pub->Verify(Text("libp2p signs thiS"), *sig));
    auto flipped = *sig;
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(pub->Verify(msg, flipped));
    EXPECT_FALSE(pub->Verify(msg, {}));
    auto longer = *sig;
    // An appended zero leaves the DER structure of an ECDSA signature intact, so a parser that
    // ignored what follows it would accept this.
    longer.push_back(0);
    EXPECT_FALSE(pub->Verify(msg, longer));
  }
}

// An RSA key of `bits` made directly with OpenSSL, marshalled by hand.
std::vector<uint8_t> RsaPrivateContainer(int bits) {
  // The RSA size is read as a variadic argument of type size_t, so the cast is needed: an int
  // would be passed with the wrong type.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(k, &der);
  std::vector<uint8_t> data(der, der + n);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return EncodeKeyContainer(0, data);
}

TEST(Keys, RsaKeysOutsideTheAcceptedSizesAreRefused) {
  auto small = PrivateKey::Unmarshal(RsaPrivateContainer(1024));
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().Is(kErrRsaKeySize)) << small.error().message();
  EXPECT_FALSE(PrivateKey::Generate(KeyType::kRsa, 1024));
  EXPECT_FALSE(PrivateKey::Generate(KeyType::kRsa, 16384));
}

TEST(Keys, MalformedContainersAndKeysAreRefused) {
  auto ed = PrivateKey::Unmarshal(Bytes(kEdPriv));
  ASSERT_TRUE(ed);
  auto rsa = PrivateKey::Generate(KeyType::kRsa);
  ASSERT_TRUE(rsa);
  std::vector<uint8_t> spki = rsa->public_key().data();
  // The same SPKI with its outer length in the long form: valid BER, not DER.
  std::vector<uint8_t> ber = {0x30, 0x83, 0x00, spki[2], spki[3]};
  // The SPKI begins 30 82 hi lo and ber begins 30 83 00 hi lo, the same length in three bytes
  // instead of two. The body is unchanged, so only the length's encoding can cause the refusal.
  ber.insert(ber.end(), spki.begin() + 4, spki.end());
  std::vector<uint8_t> spki_trailing = spki;
  spki_trailing.push_back(0);
  const std::string ed_pub = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool is_public;
  };
  // Tag 10 in the varint row is field 2 with wire type 0. The truncated row has 62 hex digits, 31
  // bytes, after a length of 32. An x of all f digits exceeds the field prime. In the legacy row
  // substr(8) leaves seed and public key, 64 bytes, and the 32 zero bytes after them are a second
  // copy that differs. The scalar n is the first value past the range 1..n-1.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"no Data", Bytes("0801"), true},
      {"no Type", Bytes("1220" + std::string(64, '1')), true},
      {"ECDSA", EncodeKeyContainer(3, std::vector<uint8_t>(91, 1)), true},
      {"unknown type", EncodeKeyContainer(9, std::vector<uint8_t>(32, 1)), true},
      {"Data as varint", Bytes("08011001"), true},
      {"truncated Data", Bytes("08011220" + ed_pub.substr(0, 62)), true},
      {"Ed25519 of 31 bytes", EncodeKeyContainer(1, std::vector<uint8_t>(31, 1)), true},
      {"secp256k1 hybrid point", EncodeKeyContainer(2, Bytes("06" + std::string(128, 'a'))), true},
      {"secp256k1 x not on curve",
       EncodeKeyContainer(2, Bytes("02" + std::string(64, 'f'))), true},
      {"secp256k1 of 32 bytes", EncodeKeyContainer(2, std::vector<uint8_t>(32, 2)), true},
      {"RSA BER lengths", EncodeKeyContainer(0, ber), true},
      {"RSA trailing byte", EncodeKeyContainer(0, spki_trailing), true},
      {"RSA garbage", EncodeKeyContainer(0, std::vector<uint8_t>(300, 0x30)), true},
      {"Ed25519 private of 32 bytes", EncodeKeyContainer(1, std::vector<uint8_t>(32, 1)), false},
      {"Ed25519 private, foreign public half",
       EncodeKeyContainer(1, std::vector<uint8_t>(64, 1)), false},
      {"Ed25519 legacy, copies differ",
       EncodeKeyContainer(1, Bytes(std::string(kEdPriv).substr(8) + std::string(64, '0'))), false},
      {"secp256k1 zero scalar", EncodeKeyContainer(2, std::vector<uint8_t>(32, 0)), false},
      {"secp256k1 scalar = n",
       EncodeKeyContainer(
           2, Bytes("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141")),
       false},
      {"RSA private garbage", EncodeKeyContainer(0, std::vector<uint8_t>(600, 0x02)), false},
      {"RSA public as private", EncodeKeyContainer(0, spki), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.is_public) {
      EXPECT_FALSE(PublicKey::Unmarshal(c.bytes));
    } else {
      EXPECT_FALSE(PrivateKey::Unmarshal(c.bytes));
    }
  }
}

TEST(Keys, ContainersReadFieldsInAnyOrderAndSkipUnknownOnes) {
  // Data before Type, an unknown field between: protobuf readers accept it, and the key
  // marshals back canonically.
  auto k = PublicKey::Unmarshal(Bytes("1220" + std::string(kEdPub).substr(8) + "1801" "0801"));
  // Here 18 01 is field 3 holding varint 1, a field the container does not define.
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(Hex(k->Marshal()), kEdPub);
}

TEST(Keys, Secp256k1UncompressedPointsAreMarshalledCompressed) {
  // The generator point G, in both forms.
  const std::string gx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  const std::string gy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
  auto un = PublicKey::FromData(KeyType::kSecp256k1, Bytes("04" + gx + gy));
  ASSERT_TRUE(un) << un.error().message();
  // The prefix is 02 because gy ends in b8 and so is even; an odd y would give 03.
  EXPECT_EQ(Hex(un->data()), "02" + gx);
  auto co = PublicKey::FromData(KeyType::kSecp256k1, Bytes("02" + gx));
  ASSERT_TRUE(co);
  EXPECT_TRUE(*un == *co);
}

}  // namespace
}  // namespace corvex::libp2p::crypto
