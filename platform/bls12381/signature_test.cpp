// The Ethereum BLS test suite in the shared vectors, run against the signature layer.
#include "platform/bls12381/signature.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <functional>

#include "platform/bls12381/encoding.h"
#include "platform/testkit/testkit.h"

namespace corvex::bls12381 {
namespace {

using Bytes = std::vector<uint8_t>;

// The 0x prefix is optional, and a bare "0x" leaves an empty string to decode, as for an empty
// message.
Bytes FromHex(std::string hex) {
  if (hex.rfind("0x", 0) == 0) hex = hex.substr(2);
  std::string raw = corvex::testkit::FromHex(hex);
  return Bytes(raw.begin(), raw.end());
}

// Puts the 0x back so that results compare as text with the expected output.
std::string Hex(std::span<const uint8_t> b) {
  return "0x" + corvex::testkit::ToHex(std::string(b.begin(), b.end()));
}

// Runs `check` on every case of one handler folder; returns the number of cases.
int ForEachCase(const std::string& handler,
                const std::function<void(const YAML::Node&, const YAML::Node&)>& check) {
  // The callers compare this count with a fixed number, since an empty folder would otherwise pass
  // without checking anything.
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(corvex::testkit::VectorPath("bls/" + handler))) {
    SCOPED_TRACE(e.path().filename().string());
    YAML::Node doc = YAML::LoadFile(e.path().string());
    // An ASSERT that fails inside the callback leaves only that callback, so the remaining files
    // still run.
    check(doc["input"], doc["output"]);
    ++n;
  }
  return n;
}

// One key that fails to decode voids the whole list. An empty list gives an empty vector, not
// nullopt, and the eth_ case below depends on that difference.
std::optional<std::vector<G1>> Keys(const YAML::Node& list) {
  std::vector<G1> out;
  for (const auto& k : list) {
    auto p = DecompressG1(FromHex(k.as<std::string>()));
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  return out;
}

TEST(SignatureVectors, Sign) {
  int n = ForEachCase("sign", [](const YAML::Node& in, const YAML::Node& out) {
    Bytes sk = FromHex(in["privkey"].as<std::string>());
    Bytes msg = FromHex(in["message"].as<std::string>());
    // The fixed-size span covers exactly 32 bytes, so the decoded key must be that long.
    auto sig = Sign(Scalar::FromBytes(std::span<const uint8_t, 32>(sk.data(), 32)), msg);
    // A null output marks a key that Sign must refuse.
    if (out.IsNull()) {
      EXPECT_FALSE(sig.has_value());
    } else {
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(Hex(CompressG2(*sig)), out.as<std::string>());
    }
  });
  EXPECT_EQ(n, 10);
}

TEST(SignatureVectors, Verify) {
  int n = ForEachCase("verify", [](const YAML::Node& in, const YAML::Node& out) {
    auto pk = DecompressG1(FromHex(in["pubkey"].as<std::string>()));
    auto sig = DecompressG2(FromHex(in["signature"].as<std::string>()));
    Bytes msg = FromHex(in["message"].as<std::string>());
    // A point that fails to decode counts as a failed verification; the short circuit also keeps
    // the empty optionals from being dereferenced.
    bool got = pk && sig && Verify(*pk, msg, *sig);
    EXPECT_EQ(got, out.as<bool>());
  });
  EXPECT_EQ(n, 28);
}

TEST(SignatureVectors, Aggregate) {
  int n = ForEachCase("aggregate", [](const YAML::Node& in, const YAML::Node& out) {
    // Starts empty and takes the first decoded point as its value, so no identity element is
    // needed.
    std::optional<G2> sum;
    bool bad = in.size() == 0;
    for (const auto& s : in) {
      auto p = DecompressG2(FromHex(s.as<std::string>()));
      if (!p) bad = true;
      if (p) sum = sum ? *sum + *p : *p;
    }
    if (out.IsNull()) {
      EXPECT_TRUE(bad);
    } else {
      // Past this line the list had at least one entry and every entry decoded, so sum holds a
      // value.
      ASSERT_FALSE(bad);
      EXPECT_EQ(Hex(CompressG2(*sum)), out.as<std::string>());
    }
  });
  EXPECT_EQ(n, 4);
}

TEST(SignatureVectors, FastAggregateVerify) {
  // The eth_ variant differs only in accepting no keys with the identity signature.
  for (bool eth : {false, true}) {
    int n = ForEachCase(eth ? "eth_fast_aggregate_verify" : "fast_aggregate_verify",
                        [eth](const YAML::Node& in, const YAML::Node& out) {
                          auto pks = Keys(in["pubkeys"]);
                          auto sig = DecompressG2(FromHex(in["signature"].as<std::string>()));
                          Bytes msg = FromHex(in["message"].as<std::string>());
                          bool got = false;
                          if (pks && sig) {
                            // FastAggregateVerify returns false for an empty list, so the eth_
                            // rule for no keys has to be applied here.
                            got = (eth && pks->empty()) ? sig->IsIdentity()
                                                        : FastAggregateVerify(*pks, msg, *sig);
                          }
                          EXPECT_EQ(got, out.as<bool>());
                        });
    EXPECT_EQ(n, eth ? 13 : 9);
  }
}

TEST(SignatureVectors, AggregateVerify) {
  int n = ForEachCase("aggregate_verify", [](const YAML::Node& in, const YAML::Node& out) {
    auto pks = Keys(in["pubkeys"]);
    auto sig = DecompressG2(FromHex(in["signature"].as<std::string>()));
    std::vector<Bytes> msgs;
    for (const auto& m : in["messages"]) msgs.push_back(FromHex(m.as<std::string>()));
    // The views point into the buffers owned by msgs, so they are built only once msgs is complete
    // and must not outlive it.
    std::vector<std::span<const uint8_t>> views(msgs.begin(), msgs.end());
    bool got = pks && sig && AggregateVerify(*pks, views, *sig);
    EXPECT_EQ(got, out.as<bool>());
  });
  EXPECT_EQ(n, 4);
}

TEST(SignatureVectors, EthAggregatePubkeys) {
  int n = ForEachCase("eth_aggregate_pubkeys", [](const YAML::Node& in, const YAML::Node& out) {
    auto pks = Keys(in);
    bool ok = pks && !pks->empty();
    G1 sum = G1::Identity();
    if (ok) {
      for (const G1& pk : *pks) {
        // An identity key anywhere makes the aggregate invalid. The loop still adds the remaining
        // keys, but the sum is compared only when ok holds.
        ok = ok && KeyValidate(pk);
        sum += pk;
      }
    }
    if (out.IsNull()) {
      EXPECT_FALSE(ok);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(Hex(CompressG1(sum)), out.as<std::string>());
    }
  });
  EXPECT_EQ(n, 10);
}

TEST(Signature, SignVerifyRoundTrip) {
  Scalar sk;
  // The last word is the most significant: 0x0def is far below the top word of the group order,
  // 0x73eda753299d7d48, so the key is valid and the result of Sign can be dereferenced directly.
  sk.w = {0x1234, 0x5678, 0x9abc, 0x0def};
  G1 pk = PublicKeyOf(sk);
  std::vector<uint8_t> msg = {1, 2, 3}, other = {1, 2, 4};
  G2 sig = *Sign(sk, msg);
  EXPECT_TRUE(Verify(pk, msg, sig));
  EXPECT_FALSE(Verify(pk, other, sig));
  // The doubled point is the public key of 2·sk, which did not sign this message.
  EXPECT_FALSE(Verify(pk.Double(), msg, sig));
  // With both points at the identity each pairing is one and the equation would hold, so only the
  // key check makes this false.
  EXPECT_FALSE(Verify(G1::Identity(), msg, G2::Identity()));
  // A different tag gives a different signature.
  EXPECT_FALSE(Verify(pk, msg, *Sign(sk, msg, "OTHER_TAG")));
  // Keys at or above the order are refused.
  EXPECT_FALSE(Sign(kGroupOrder, msg).has_value());
}

}  // namespace
}  // namespace corvex::bls12381
