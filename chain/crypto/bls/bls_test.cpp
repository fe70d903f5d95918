/*
 * Checks the BLS keys, signatures, encodings and aggregates, first against a peer implementation
 * run under Node and then rule by rule. Keys are made by GenKey from the fixed bytes of a
 * FixedReader, mostly through KeyFrom, so one run uses the same keys as the next. The peer's
 * answers serve only the first test, which is skipped when the peer is not installed. The others
 * compare results with each other, with short literals or with error texts.
 */
#include "chain/crypto/bls/bls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "platform/testkit/testkit.h"

namespace corvex::crypto::bls {
namespace {

using Raw = std::vector<uint8_t>;

Raw FromHex(const std::string& hex) {
  std::string raw = corvex::testkit::FromHex(hex);
  return Raw(raw.begin(), raw.end());
}

std::string Hex(std::span<const uint8_t> b) {
  return corvex::testkit::ToHex(std::string(b.begin(), b.end()));
}

// A source that hands out `bytes` from the front and records each request size.
struct FixedReader {
  // Calls do not consume it: a second read would start again at the front, and only the sizes in
  // asked show how often the source was read.
  Raw bytes;
  // A pointer, because GenKey takes the reader as a std::function that holds its own copy and the
  // sizes must reach the caller's vector. Null switches recording off.
  std::vector<size_t>* asked;
  Expected<size_t> operator()(std::span<uint8_t> out) const {
    if (asked) asked->push_back(out.size());
    size_t n = std::min(out.size(), bytes.size());
    std::copy(bytes.begin(), bytes.begin() + n, out.begin());
    return n;
  }
};

SecretKey KeyFrom(const Raw& seed) { return *GenKey(FixedReader{seed, nullptr}); }

// Puts n in the first eight bytes in little-endian order and leaves the rest zero, so the scalar
// is n itself: no 64-bit number reaches the bits GenKey clears. KeyFrom(258) starts 02 01 and
// gives the scalar 258.
SecretKey KeyFrom(uint64_t n) {
  Raw seed(32, 0);
  for (int i = 0; i < 8; ++i) seed[i] = (uint8_t)(n >> (8 * i));
  return KeyFrom(seed);
}

TEST(Bls, MatchesBlsEthWasm) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  std::mt19937_64 rng(60);
  // The last byte of a seed is the highest of the scalar. In the third seed 0x74 has no top bit to
  // clear, yet the value is not below the group order, which starts 0x73, so bit 0x40 goes and the
  // key starts 0x34.
  std::vector<std::string> seeds = {
      std::string(64, 'f'),                                                // masked twice
      "00000000000000000000000000000000000000000000000000000000000000ff",  // top bit only
      "0100000000000000000000000000000000000000000000000000000000000074",  // >= r after one mask
  };
  for (int i = 0; i < 4; ++i) {
    Raw s(32);
    for (auto& c : s) c = (uint8_t)rng();
    seeds.push_back(Hex(s));
  }
  Raw msg = FromHex("5656565656565656565656565656565656565656565656565656565656565656");
  // The peer gets the seeds in this order, and its keys array is matched to them by index below.
  std::vector<std::string> args = {"--msg=" + Hex(msg)};
  args.insert(args.end(), seeds.begin(), seeds.end());
  auto res = corvex::testkit::RunNode("bls12381_eth_wasm.mjs", args);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  auto doc = nlohmann::json::parse(res.output);
  ASSERT_EQ(doc["keys"].size(), seeds.size());

  // Both start empty, so the first Aggregate takes the first key's value and the later ones add to
  // it.
  Signature agg_sig;
  PublicKey agg_pk;
  for (size_t i = 0; i < seeds.size(); ++i) {
    const auto& want = doc["keys"][i];
    SCOPED_TRACE(seeds[i]);
    std::vector<size_t> asked;
    SecretKey sk = *GenKey(FixedReader{FromHex(seeds[i]), &asked});
    EXPECT_EQ(asked, std::vector<size_t>{32});
    EXPECT_EQ(Hex(sk.ToBytes()), want["sk"]);
    EXPECT_EQ(sk.String(), want["sk_str"]);
    PublicKey pk = sk.PublicKey();
    EXPECT_EQ(Hex(pk.ToBytes()), want["pk"]);
    EXPECT_EQ(pk.String(), want["pk_str"]);
    Signature sig = sk.Sign(msg);
    EXPECT_EQ(Hex(sig.ToBytes()), want["sig"]);
    EXPECT_EQ(sig.String(), want["sig_str"]);
    Signature pop = sk.PopProve();
    EXPECT_EQ(Hex(pop.ToBytes()), want["pop"]);
    EXPECT_TRUE(pop.PopVerify(pk));
    EXPECT_TRUE(sig.Verify(msg, pk));
    agg_sig.Aggregate(sig);
    agg_pk.Aggregate(pk);
  }
  EXPECT_EQ(Hex(agg_sig.ToBytes()), doc["aggregate_sig"]);
  EXPECT_EQ(Hex(agg_pk.ToBytes()), doc["aggregate_pk"]);
  // The signatures are all over the same msg, so their sum is the signature of the summed keys and
  // one Verify covers them.
  EXPECT_TRUE(agg_sig.Verify(msg, agg_pk));
}

TEST(Bls, SignVerifyAndProofOfPossession) {
  SecretKey a = KeyFrom(1234567), b = KeyFrom(7654321);
  Raw msg = {0xc5, 0x01, 0x02}, other = {0xc5, 0x01, 0x03};
  Signature s = a.Sign(msg);
  EXPECT_TRUE(s.Verify(msg, a.PublicKey()));
  EXPECT_FALSE(s.Verify(msg, b.PublicKey()));
  EXPECT_FALSE(s.Verify(other, a.PublicKey()));
  EXPECT_TRUE(a.PopProve().PopVerify(a.PublicKey()));
  // Fails on two counts: b is not the signer, and PopVerify checks b's bytes, which a never
  // signed.
  EXPECT_FALSE(a.PopProve().PopVerify(b.PublicKey()));
  // A proof of possession is not an ordinary signature of some other message.
  EXPECT_FALSE(a.PopProve().Equals(s));
}

TEST(Bls, EmptyValues) {
  Signature es;
  PublicKey ep;
  SecretKey ek;
  SecretKey k = KeyFrom(99);
  Raw msg = {1};
  EXPECT_TRUE(es.IsEmpty());
  EXPECT_TRUE(IsEmpty(&es));
  EXPECT_TRUE(IsEmpty(static_cast<const Signature*>(nullptr)));
  EXPECT_TRUE(IsEmpty(static_cast<const PublicKey*>(nullptr)));
  EXPECT_TRUE(IsEmpty(static_cast<const SecretKey*>(nullptr)));
  // An empty value is not equal even to itself, so Equals cannot serve as a test for emptiness.
  EXPECT_FALSE(es.Equals(es));
  EXPECT_FALSE(ep.Equals(ep));
  EXPECT_FALSE(ek.Equals(ek));
  EXPECT_FALSE(k.Sign(msg).Equals(es));
  EXPECT_FALSE(k.PublicKey().Equals(ep));
  EXPECT_FALSE(es.Verify(msg, k.PublicKey()));
  EXPECT_FALSE(k.Sign(msg).Verify(msg, ep));
  EXPECT_FALSE(es.PopVerify(k.PublicKey()));
  EXPECT_FALSE(k.PopProve().PopVerify(ep));
  // Operations on empty values give empty results rather than ending the process.
  EXPECT_TRUE(ek.Sign(msg).IsEmpty());
  EXPECT_TRUE(ek.PublicKey().IsEmpty());
  EXPECT_TRUE(ek.PopProve().IsEmpty());
  EXPECT_TRUE(es.ToBytes().empty());
  EXPECT_TRUE(ep.ToBytes().empty());
  EXPECT_EQ(es.String(), "");
  EXPECT_TRUE(es.Copy().IsEmpty());
  // A zero key (all-zero source) signs nothing.
  SecretKey zero = KeyFrom(Raw(32, 0));
  // The zero key holds a scalar and so is not empty, yet Sign treats it like an empty key. IsEmpty
  // on a key therefore does not tell whether a signature will come out.
  EXPECT_FALSE(zero.IsEmpty());
  EXPECT_EQ(zero.String(), "0");
  EXPECT_TRUE(zero.Sign(msg).IsEmpty());
  // Aggregating into an empty value takes the other value; an empty other is a no-op.
  Signature sig = k.Sign(msg);
  Signature acc;
  acc.Aggregate(sig);
  EXPECT_TRUE(acc.Equals(sig));
  acc.Aggregate(es);
  EXPECT_TRUE(acc.Equals(sig));
}

TEST(Bls, FromBytes) {
  SecretKey k = KeyFrom(42);
  Raw msg = {7};
  common::Bytes sb = k.Sign(msg).ToBytes(), pb = k.PublicKey().ToBytes();
  ASSERT_EQ(sb.size(), 96u);
  ASSERT_EQ(pb.size(), 48u);
  // Bytes after the value are ignored.
  Raw longer(sb.begin(), sb.end());
  longer.insert(longer.end(), {0xde, 0xad});
  auto s = SignatureFromBytes(longer);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Equals(k.Sign(msg)));
  Raw plonger(pb.begin(), pb.end());
  plonger.push_back(0);
  EXPECT_TRUE(PublicKeyFromBytes(plonger)->Equals(k.PublicKey()));

  struct Case {
    Raw in;
    bool signature;
    std::string message;
  };
  Raw truncated(pb.begin(), pb.end() - 1);
  Raw bad_flag(pb.begin(), pb.end());
  // Clears the top bit of the first byte, the compression flag. The length stays right, so the
  // refusal cannot come from a length check.
  bad_flag[0] &= 0x7f;  // not compressed
  const Case cases[] = {
      {truncated, false, "err blsPublicKeyDeserialize " + Hex(truncated)},
      {bad_flag, false, "err blsPublicKeyDeserialize " + Hex(bad_flag)},
      {{}, false, "err blsPublicKeyDeserialize "},
      {Raw(sb.begin(), sb.begin() + 95), true,
       "err blsSignatureDeserialize " + Hex(Raw(sb.begin(), sb.begin() + 95))},
      {Raw(96, 0xff), true, "err blsSignatureDeserialize " + std::string(192, 'f')},
      {{}, true, "err blsSignatureDeserialize "},
  };
  // The message must repeat the whole input in hex, so for an empty input the text ends in a
  // space.
  for (const Case& c : cases) {
    if (c.signature) {
      auto r = SignatureFromBytes(c.in);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      auto r = PublicKeyFromBytes(c.in);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(Bls, RlpForms) {
  SecretKey k = KeyFrom(77);
  Raw msg = {3};
  Signature sig = k.Sign(msg);
  PublicKey pk = k.PublicKey();
  // Empty values encode as the empty string; values as one byte string.
  EXPECT_EQ(Hex(*rlp::EncodeToBytes(Signature())), "80");
  EXPECT_EQ(Hex(*rlp::EncodeToBytes(PublicKey())), "80");
  // 96 bytes are over the 55 that a one-byte prefix can state, so b8 says that one length byte
  // follows, and 60 is 96 in hex.
  EXPECT_EQ(Hex(*rlp::EncodeToBytes(sig)), "b860" + Hex(sig.ToBytes()));
  // 48 bytes fit the short form: 0x80 + 0x30 = 0xb0.
  EXPECT_EQ(Hex(*rlp::EncodeToBytes(pk)), "b0" + Hex(pk.ToBytes()));
  // Round trips, and the empty string decodes to an empty value that encodes back to 80.
  Signature s2;
  ASSERT_TRUE(rlp::DecodeBytes(*rlp::EncodeToBytes(sig), &s2).has_value());
  EXPECT_TRUE(s2.Equals(sig));
  PublicKey p2;
  ASSERT_TRUE(rlp::DecodeBytes(*rlp::EncodeToBytes(pk), &p2).has_value());
  EXPECT_TRUE(p2.Equals(pk));
  Raw empty = {0x80};
  // s2 still holds sig here, so this shows that the empty string clears a value, not just that it
  // leaves one empty.
  ASSERT_TRUE(rlp::DecodeBytes(empty, &s2).has_value());
  EXPECT_TRUE(s2.IsEmpty());
  EXPECT_EQ(Hex(*rlp::EncodeToBytes(s2)), "80");
  // A bad value fails with the reader's message and leaves the receiver unchanged; a
  // list where a string is due is the stream's error.
  Raw bad = {0x83, 0x01, 0x02, 0x03};
  auto st = rlp::DecodeBytes(bad, &p2);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "err blsPublicKeyDeserialize 010203");
  EXPECT_TRUE(p2.Equals(pk));
  Raw list = {0xc0};
  EXPECT_FALSE(rlp::DecodeBytes(list, &p2).has_value());
  EXPECT_TRUE(p2.Equals(pk));
}

TEST(Bls, CopyIsIndependent) {
  SecretKey a = KeyFrom(5), b = KeyFrom(6);
  Raw msg = {9};
  Signature s = a.Sign(msg);
  common::Bytes before = s.ToBytes();
  Signature c = s.Copy();
  c.Aggregate(b.Sign(msg));
  EXPECT_EQ(s.ToBytes(), before);
  EXPECT_NE(c.ToBytes(), before);
  PublicKey p = a.PublicKey();
  PublicKey pc = p.Copy();
  pc.Aggregate(b.PublicKey());
  EXPECT_EQ(p.ToBytes(), a.PublicKey().ToBytes());
}

TEST(Bls, WeightedAggregate) {
  PublicKey a = KeyFrom(11).PublicKey(), b = KeyFrom(12).PublicKey();
  // The identity is a held point, not an empty value; a comparison with an empty PublicKey would
  // be false whatever the sum.
  PublicKey identity(bls12381::G1::Identity());
  PublicKey ab2 = a.Copy();
  ab2.Aggregate(b);
  ab2.Aggregate(b);
  PublicKey a2 = a.Copy();
  a2.Aggregate(a);
  struct Case {
    std::vector<PublicKey> keys;
    std::vector<uint32_t> weights;
    PublicKey want;
  };
  const Case cases[] = {
      {{}, {}, identity},   {{a, b}, {0, 0}, identity},     {{a, b}, {1, 2}, ab2},
      {{a, a}, {1, 1}, a2}, {{a, PublicKey()}, {2, 0}, a2},  // an empty key with weight zero is
                                                             // never read
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(AggregatePublicKeysVec(c.keys, c.weights).Equals(c.want));
  }
  EXPECT_TRUE(pubkeyExp(a, 0).Equals(identity));
  EXPECT_TRUE(pubkeyExp(a, 1).Equals(a));
  // A large weight against the scalar multiple.
  uint32_t w = 0xfedcba98;
  bls12381::Scalar s;
  s.w[0] = w;
  EXPECT_TRUE(pubkeyExp(a, w).Equals(PublicKey(a.point()->Mul(s))));
  EXPECT_DEATH(AggregatePublicKeysVec(std::vector<PublicKey>{a}, std::vector<uint32_t>{}),
               "len\\(pubkeys\\) must be equal to len\\(vec\\)");
}

TEST(Bls, GenKey) {
  Raw seed(40);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = (uint8_t)(i * 7 + 3);
  Raw other_tail = seed;
  // Byte 35 lies past the 32 that are read, so changing it must not change the key.
  other_tail[35] ^= 0xff;
  std::vector<size_t> asked;
  SecretKey k1 = *GenKey(FixedReader{seed, &asked});
  SecretKey k2 = *GenKey(FixedReader{other_tail, &asked});
  EXPECT_TRUE(k1.Equals(k2));
  EXPECT_EQ(asked, (std::vector<size_t>{32, 32}));
  // Little-endian: the first source byte is the lowest byte of the key.
  EXPECT_EQ(k1.ToBytes().back(), seed[0]);
  // A short or failing source ends the process.
  EXPECT_DEATH(GenKey(FixedReader{Raw(31, 1), nullptr}), "err blsSecretKeySetByCSPRNG");
  EXPECT_DEATH(GenKey([](std::span<uint8_t>) -> Expected<size_t> { return Fail("EOF"); }),
               "err blsSecretKeySetByCSPRNG");
}

}  // namespace
}  // namespace corvex::crypto::bls
