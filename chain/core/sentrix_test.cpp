#include "chain/core/sentrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/crypto/bls/bls.h"
#include "chain/rlp/rlp.h"
#include "platform/testing/testing.h"

namespace corvex::core {
namespace {

using crypto::bls::SecretKey;
using crypto::bls::Signature;
using testing::BytesToHex;

common::Hash HashOf(uint8_t first) {
  common::Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(first + i);
  return h;
}

// A deterministic key from one seed byte.
SecretKey KeyOf(uint8_t seed) {
  auto k = crypto::bls::GenKey([seed](std::span<uint8_t> buf) -> Expected<size_t> {
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(seed * 7 + i);
    return buf.size();
  });
  return *k;
}

// The RLP list header for hex content.
std::string List(const std::string& content) {
  size_t n = content.size() / 2;
  if (n < 56) return fmt::format("{:02x}", 0xc0 + n) + content;
  if (n < 256) return fmt::format("f8{:02x}", n) + content;
  return fmt::format("f9{:04x}", n) + content;
}

AggregatedVotes Aggregate(std::vector<uint32_t> ms, const common::Hash& block = HashOf(1),
                          const common::Hash& sxcp = HashOf(0x40)) {
  AggregatedVotes v;
  v.Block = block;
  v.Sxcp = sxcp;
  v.Multiplies = std::move(ms);
  v.Signature = Signature();
  return v;
}

TEST(SentrixAggregatedVotes, SignBytesAreTheBareRecord) {
  AggregatedVotes v = Aggregate({3, 0, 1});
  ASSERT_TRUE(v.Sign(KeyOf(1), 1));
  std::string want = "f844a0" + BytesToHex(HashOf(1)) + "a0" + BytesToHex(HashOf(0x40)) + "c080";
  std::vector<uint8_t> sb = v.SignBytes();
  EXPECT_EQ(sb.size(), 70u);
  EXPECT_EQ(BytesToHex(sb), want);
  // Whatever the multipliers and signature hold, and with no signature at all.
  AggregatedVotes bare;
  bare.Block = v.Block;
  bare.Sxcp = v.Sxcp;
  EXPECT_EQ(BytesToHex(bare.SignBytes()), want);
}

TEST(SentrixAggregatedVotes, SignOncePerPosition) {
  SecretKey k = KeyOf(2);
  AggregatedVotes v = Aggregate({0, 0});
  ASSERT_TRUE(v.Sign(k, 0));
  EXPECT_EQ(v.Multiplies, (std::vector<uint32_t>{1, 0}));
  Signature after_first = v.Signature->Copy();
  EXPECT_TRUE(after_first.Verify(v.SignBytes(), k.PublicKey()));

  EXPECT_FALSE(v.Sign(KeyOf(3), 0));  // already signed there
  EXPECT_EQ(v.Multiplies, (std::vector<uint32_t>{1, 0}));
  EXPECT_TRUE(v.Signature->Equals(after_first));

  EXPECT_FALSE(v.Sign(k, 2));            // outside the multipliers
  EXPECT_FALSE(v.Sign(SecretKey(), 1));  // no key
  AggregatedVotes no_sig = Aggregate({0});
  no_sig.Signature.reset();
  EXPECT_FALSE(no_sig.Sign(k, 0));  // nothing to add to
  EXPECT_EQ(no_sig.Multiplies, (std::vector<uint32_t>{0}));
  EXPECT_EQ(v.Multiplies, (std::vector<uint32_t>{1, 0}));
}

TEST(SentrixAggregatedVotes, MergeTable) {
  struct Case {
    const char* name;
    std::vector<uint32_t> a, b;
    bool other_block, other_sxcp;
    const char* error;  // nullptr: no error
    bool none;          // no aggregate
    std::vector<uint32_t> sums;
  } cases[] = {
      {"disjoint", {1, 0, 0}, {0, 2, 1}, false, false, nullptr, false, {1, 2, 1}},
      {"overlap brings one new", {1, 1, 0}, {1, 0, 1}, false, false, nullptr, false, {2, 1, 1}},
      {"subset with other counts", {1, 1, 0}, {3, 0, 0}, false, false, nullptr, true, {}},
      {"equal", {1, 1}, {1, 1}, false, false, nullptr, true, {}},
      {"empty b", {1, 0}, {0, 0}, false, false, nullptr, true, {}},
      {"max without wrap",
       {4294967294u, 0},
       {1, 1},
       false,
       false,
       nullptr,
       false,
       {4294967295u, 1}},
      {"wraps",
       {4294967295u, 0},
       {1, 1},
       false,
       false,
       "Signiature multipliers overflowed",
       false,
       {}},
      {"wraps at a later position",
       {0, 1u << 31},
       {1, 1u << 31},
       false,
       false,
       "Signiature multipliers overflowed",
       false,
       {}},
      {"other block", {1, 0}, {0, 1}, true, false, "Cannot merge incompatible votes", false, {}},
      {"other pool", {1, 0}, {0, 1}, false, true, "Cannot merge incompatible votes", false, {}},
      {"other length",
       {1, 0},
       {0, 1, 1},
       false,
       false,
       "Cannot merge incompatible votes",
       false,
       {}},
      {"shorter b", {1, 0, 1}, {0, 1}, false, false, "Cannot merge incompatible votes", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AggregatedVotes a = Aggregate(c.a);
    AggregatedVotes b = Aggregate(c.b, c.other_block ? HashOf(2) : HashOf(1),
                                  c.other_sxcp ? HashOf(0x41) : HashOf(0x40));
    auto before_a = a.Multiplies, before_b = b.Multiplies;
    auto got = a.Merge(b);
    EXPECT_EQ(a.Multiplies, before_a);
    EXPECT_EQ(b.Multiplies, before_b);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (c.none) {
      EXPECT_EQ(*got, nullptr);
      continue;
    }
    ASSERT_NE(*got, nullptr);
    EXPECT_EQ((*got)->Multiplies, c.sums);
    EXPECT_EQ((*got)->Block, a.Block);
    EXPECT_EQ((*got)->Sxcp, a.Sxcp);
  }
  EXPECT_TRUE(
      Aggregate({1}).Merge(Aggregate({1}, HashOf(9))).error().Is(ErrAggregatedVotesIncompatible));
  EXPECT_TRUE(
      Aggregate({4294967295u}).Merge(Aggregate({1})).error().Is(ErrAggregatedVotesOverflow));
}

TEST(SentrixAggregatedVotes, MergeAddsSignaturesAndLeavesInputs) {
  SecretKey k0 = KeyOf(10), k1 = KeyOf(11);
  AggregatedVotes a = Aggregate({0, 0}), b = Aggregate({0, 0});
  ASSERT_TRUE(a.Sign(k0, 0));
  ASSERT_TRUE(b.Sign(k1, 1));
  Signature sa = a.Signature->Copy(), sb = b.Signature->Copy();
  auto m = a.Merge(b);
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE(a.Signature->Equals(sa));
  EXPECT_TRUE(b.Signature->Equals(sb));
  Signature want = sa.Copy();
  want.Aggregate(sb);
  EXPECT_TRUE((*m)->Signature->Equals(want));
  // The merged signature is the one both signers would make together.
  AggregatedVotes both = Aggregate({0, 0});
  ASSERT_TRUE(both.Sign(k0, 0));
  ASSERT_TRUE(both.Sign(k1, 1));
  EXPECT_TRUE((*m)->Signature->Equals(*both.Signature));

  // An absent signature on either side adds nothing rather than failing.
  AggregatedVotes no_sig = Aggregate({0, 0});
  no_sig.Signature.reset();
  auto m2 = no_sig.Merge(b);
  ASSERT_TRUE(m2 && *m2);
  EXPECT_TRUE((*m2)->Signature->Equals(sb));
}

TEST(SentrixAggregatedVotes, AbsAndPick) {
  EXPECT_EQ(Aggregate({}).Abs(), 0u);
  EXPECT_EQ(Aggregate({0, 3, 0, 1, 4294967295u}).Abs(), 3u);

  AggregatedVotes a = Aggregate({1, 0, 0}), b = Aggregate({0, 1, 1}), c = Aggregate({0, 0, 5});
  auto p = a.Pick(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, &b);  // more signers
  p = b.Pick(a);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, &b);
  p = a.Pick(c);  // a tie keeps the receiver, whatever the counts
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, &a);
  auto bad = a.Pick(Aggregate({0, 1, 1}, HashOf(1), HashOf(0x77)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Cannot compare incompatible votes");
  EXPECT_FALSE(a.Pick(Aggregate({1}, HashOf(5))));
}

TEST(SentrixAggregatedVotes, CopyIsDeep) {
  AggregatedVotes v = Aggregate({0, 0});
  ASSERT_TRUE(v.Sign(KeyOf(4), 0));
  auto c = v.Copy();
  EXPECT_EQ(*rlp::EncodeToBytes(*c), *rlp::EncodeToBytes(v));
  ASSERT_TRUE(c->Sign(KeyOf(5), 1));
  EXPECT_EQ(v.Multiplies, (std::vector<uint32_t>{1, 0}));
  EXPECT_FALSE(v.Signature->Equals(*c->Signature));

  AggregatedVotes bare;
  EXPECT_FALSE(bare.Copy()->Signature.has_value());
}

TEST(SentrixAggregatedVotes, TextAndJSON) {
  AggregatedVotes v = Aggregate({1, 0, 2});
  std::string block = "0x" + BytesToHex(HashOf(1)), sxcp = "0x" + BytesToHex(HashOf(0x40));
  EXPECT_EQ(v.String(),
            "AggregatedVotes{Block: " + block + ", Sxcp: " + sxcp + ",  Multiplies: [1 0 2]}");
  EXPECT_EQ(fmt::format("{}", Aggregate({})),
            "AggregatedVotes{Block: " + block + ", Sxcp: " + sxcp + ",  Multiplies: []}");

  auto dump = [](const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string want = R"({"Block":")" + block + R"(","Sxcp":")" + sxcp +
                     R"(","Multiplies":[1,0,2],"Signature":{}})";
  EXPECT_EQ(dump(v.MarshalJSON()), want);
  AggregatedVotes absent = v;
  absent.Signature.reset();
  EXPECT_EQ(dump(absent.MarshalJSON()), R"({"Block":")" + block + R"(","Sxcp":")" + sxcp +
                                            R"(","Multiplies":[1,0,2],"Signature":null})");

  AggregatedVotes back;
  ASSERT_TRUE(back.UnmarshalJSON(nlohmann::ordered_json::parse(want)));
  EXPECT_EQ(back.Block, v.Block);
  EXPECT_EQ(back.Sxcp, v.Sxcp);
  EXPECT_EQ(back.Multiplies, v.Multiplies);
  ASSERT_TRUE(back.Signature.has_value());
  EXPECT_TRUE(back.Signature->IsEmpty());

  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"Multiplies":[4294967296]})",
       "json: cannot unmarshal number into Go struct field AggregatedVotes.Multiplies of type "
       "uint32"},
      {R"({"Multiplies":[-1]})", nullptr},
      {R"({"Multiplies":[1.5]})", nullptr},
      {R"({"Multiplies":{}})", nullptr},
      {R"({"Block":"0x01"})", nullptr},
      {R"({"Block":5})", nullptr},
      {R"({"Signature":"0x00"})", nullptr},
      {R"([1])", "json: cannot unmarshal array into Go value of type core.AggregatedVotes"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.json);
    AggregatedVotes kept = v;
    auto st = kept.UnmarshalJSON(nlohmann::ordered_json::parse(b.json));
    ASSERT_FALSE(st);
    if (b.error) {
      EXPECT_EQ(st.error().message(), b.error);
    }
    EXPECT_EQ(dump(kept.MarshalJSON()), want);  // unchanged on failure
  }
  AggregatedVotes kept = v;
  ASSERT_TRUE(kept.UnmarshalJSON(nlohmann::ordered_json::parse(R"({"Multiplies":null})")));
  EXPECT_TRUE(kept.Multiplies.empty());
  EXPECT_EQ(kept.Block, v.Block);  // missing members keep their values
  ASSERT_TRUE(kept.UnmarshalJSON(nlohmann::ordered_json()));
}

TEST(SentrixAggregatedVotes, RLPRoundTripAndPeerInput) {
  AggregatedVotes v = Aggregate({1, 0, 300});
  ASSERT_TRUE(v.Sign(KeyOf(6), 1));
  auto enc = rlp::EncodeToBytes(v);
  ASSERT_TRUE(enc);
  AggregatedVotes back;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &back));
  EXPECT_EQ(back.Multiplies, v.Multiplies);
  EXPECT_TRUE(back.Signature->Equals(*v.Signature));

  // An absent signature is written 80 and read back present and empty.
  AggregatedVotes bare = Aggregate({});
  bare.Signature.reset();
  auto bare_enc = rlp::EncodeToBytes(bare);
  ASSERT_TRUE(bare_enc);
  EXPECT_EQ(BytesToHex(*bare_enc), BytesToHex(bare.SignBytes()));
  ASSERT_TRUE(rlp::DecodeBytes(*bare_enc, &back));
  ASSERT_TRUE(back.Signature.has_value());
  EXPECT_TRUE(back.Signature->IsEmpty());

  // Malformed records from peers are errors.
  std::string h1 = "a0" + BytesToHex(HashOf(1)), h2 = "a0" + BytesToHex(HashOf(0x40));
  const std::string bad[] = {
      "c0",                                                   // no fields
      List(h1 + h2 + "c0"),                                   // three fields
      List(h1 + h2 + "c0" + "80" + "80"),                     // five fields
      List(h1 + h2 + "80" + "80"),                            // multipliers not a list
      List(h1 + h2 + "c6850100000000" + "80"),                // multiplier above 2^32 - 1
      List(h1 + h2 + "c20001" + "80"),                        // non-canonical zero
      List(h1 + h2 + "c0" + "820101"),                        // 2-byte signature
      List(h1 + "9f" + h2.substr(4) + "c0" + "80"),           // 31-byte pool hash
      List(h1 + h2 + "c0" + "b860" + std::string(192, '0')),  // not a point
      List(h1 + h2 + "c0" + "b860" + std::string(192, 'f')),  // not a point either
      List(h1 + h2 + "c0" + "b860" + std::string(190, '0')),  // cut short
  };
  for (const std::string& hex : bad) {
    SCOPED_TRACE(hex);
    std::vector<uint8_t> in;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) in.push_back(std::stoi(hex.substr(i, 2), 0, 16));
    AggregatedVotes out;
    EXPECT_FALSE(rlp::DecodeBytes(in, &out));
  }
}

}  // namespace
}  // namespace corvex::core
