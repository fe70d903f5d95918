/*
 * Checks the key derivation against published vectors, against OpenSSL's own scrypt on small
 * random inputs, and on parameters it must refuse. Derived keys are compared with the published
 * ones as hex text. Some refusal cases compare the exact error text, so a reworded message in the
 * scrypt code breaks them.
 */
#include "platform/kdf/kdf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "platform/testkit/testkit.h"

namespace corvex::kdf {
namespace {

std::string Hex(const std::vector<uint8_t>& v) {
  return corvex::testkit::ToHex(std::string(v.begin(), v.end()));
}

// RFC 7914 section 12.
TEST(Scrypt, Rfc7914Vectors) {
  struct Case {
    std::string p, s;
    uint64_t n, r, par;
    std::string want;
  } cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc8"
       "1f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d98"
       "30dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a"
       "9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const auto& c : cases) {
    auto dk = Scrypt(Bytes(c.p), Bytes(c.s), c.n, c.r, c.par, 64);
    ASSERT_TRUE(dk) << dk.error().message();
    EXPECT_EQ(Hex(*dk), c.want);
  }
}

TEST(Scrypt, AgreesWithOpenSSLWhereItComputes) {
  // The fixed seed makes each run draw the same inputs.
  std::mt19937 rng(7);
  for (int i = 0; i < 8; i++) {
    std::vector<uint8_t> pw(rng() % 40), salt(rng() % 40);
    for (auto& c : pw) c = uint8_t(rng());
    for (auto& c : salt) c = uint8_t(rng());
    // N is 2 to 1024, r 1 to 8 and p 1 to 3. N stays below 2^(16r) even for r = 1, so OpenSSL
    // accepts it.
    uint64_t n = uint64_t{1} << (1 + rng() % 10), r = 1 + rng() % 8, p = 1 + rng() % 3;
    std::vector<uint8_t> want(32);
    // The 0 asks for OpenSSL's default memory limit; the largest table here, 128 * 8 * 1024 bytes,
    // is 1 MiB and fits.
    ASSERT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(pw.data()), pw.size(), salt.data(),
                             salt.size(), n, r, p, 0, want.data(), want.size()),
              1);
    EXPECT_EQ(*Scrypt(pw, salt, n, r, p, 32), want) << n << " " << r << " " << p;
  }
}

TEST(Scrypt, RefusesBadParameters) {
  EXPECT_EQ(Scrypt(Bytes("x"), Bytes("y"), 15, 8, 1, 32).error().message(),
            "scrypt: N must be > 1 and a power of 2");
  EXPECT_EQ(Scrypt(Bytes("x"), Bytes("y"), 1, 8, 1, 32).error().message(),
            "scrypt: N must be > 1 and a power of 2");
  // With r = 8 the limit is N = 2^21, so 2^40 is refused before any memory is asked for.
  EXPECT_EQ(Scrypt(Bytes("x"), Bytes("y"), uint64_t{1} << 40, 8, 1, 32).error().message(),
            "scrypt: parameters are too large");
  // r * p is 2^20 * 2^11 = 2^31, and it has to stay below 2^30.
  EXPECT_EQ(Scrypt(Bytes("x"), Bytes("y"), 16, 1 << 20, 1 << 11, 32).error().message(),
            "scrypt: parameters are too large");
  // r = 0 has to be caught before the limits divide by 128 * r.
  EXPECT_FALSE(Scrypt(Bytes("x"), Bytes("y"), 16, 0, 1, 32));
}

TEST(Pbkdf2, Rfc7914Vector) {
  auto dk = Pbkdf2Sha256(Bytes("passwd"), Bytes("salt"), 1, 64);
  EXPECT_EQ(Hex(*dk),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b3"
            "9d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_FALSE(Pbkdf2Sha256(Bytes("x"), Bytes("y"), 0, 32));
}

// RFC 6070's inputs with HMAC-SHA-512 (the values published with them for SHA-512).
TEST(Pbkdf2, Sha512Vectors) {
  EXPECT_EQ(Hex(*Pbkdf2Sha512(Bytes("password"), Bytes("salt"), 1, 64)),
            "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bf"
            "e943c08f050235d7d68b1da55e63f73b60a57fce");
  // 4096 iterations exercise the chaining that a count of 1 leaves out.
  EXPECT_EQ(Hex(*Pbkdf2Sha512(Bytes("password"), Bytes("salt"), 4096, 64)),
            "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988c"
            "b36b84376060ecd532e039b742a239434af2d5");
}

}  // namespace
}  // namespace corvex::kdf
