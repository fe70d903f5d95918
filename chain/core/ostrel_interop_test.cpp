// Ostrel votes against an independent BLS implementation (@noble/curves), driven through
// tests/interop/ostrel_bls_oracle.mjs.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "chain/core/keys_test_util.h"
#include "chain/core/ostrel.h"
#include "platform/testkit/testkit.h"

namespace corvex::core {
namespace {

using common::Address;
using common::Hash;
using crypto::bls::PublicKey;
using crypto::bls::SecretKey;
using crypto::bls::Signature;
using testkit::BytesToHex;
using testkit::HexToBytes;

// Byte i of the key source is n * 31 + i, so each n starts the run at another value: 31 for 1, 62
// for 2, 93 for 3, 124 for 4. The source is fixed, so both sides see the same keys on every run.
SecretKey InteropKeyFrom(uint8_t n) {
  return testkeys::BlsKey([n](size_t i) { return n * 31 + i; });
}

Hash BlockHash() {
  return common::HexToHash("0x9c1f6d1a7e4b2c3d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5");
}

// Two addresses from here differ in the last byte alone, so they sort by it. Validate refuses an
// aggregate whose addresses do not ascend, so the numbers must rise along the list.
Address InteropAddr(uint8_t last) {
  Address a{};
  a[0] = 0x42;
  a[19] = last;
  return a;
}

// A pool holding keys by address; every address is selected.
class KeyPool : public OstrelPool {
 public:
  std::map<Address, PublicKey> keys;
  bool Contains(const Address& a) override { return keys.count(a) != 0; }
  Status DepositStake(const Address&, const Address&, const mpz_class&, const PublicKey&,
                      uint64_t) override {
    return Fail("not kept by this pool");
  }
  std::shared_ptr<Ostrel> Get(const Address&) override { return nullptr; }
  std::vector<std::shared_ptr<Ostrel>> GetAll(bool) override { return {}; }
  // Gives one key per address in the order asked, with an empty key for an unknown one, so keys
  // stay lined up with the multipliers. The count comes first because keys[a] would insert a
  // missing address, and Contains would then report it as held.
  std::vector<PublicKey> GetPubKeys(const std::vector<Address>& addresses) override {
    std::vector<PublicKey> out;
    for (const auto& a : addresses) out.push_back(keys.count(a) ? keys[a] : PublicKey());
    return out;
  }
  // The count is 1 for a held address and 0 for another, and a weight of 0 means not selected.
  int64_t RandomRewardWeight(const Hash&, const Address& a) override { return keys.count(a); }
  void Upsert(const std::shared_ptr<Ostrel>&) override {}
  Expected<std::shared_ptr<Stake>> WithdrawStake(const Address&, const Address&,
                                                 uint64_t) override {
    return Fail("not kept by this pool");
  }
};

// Parsing runs with exceptions off, so output that is not JSON becomes a discarded value, for
// which is_object() is false. The first call in each test asserts on that before it reads a field.
// A bad exit code is only an EXPECT here, since gtest's ASSERT macros cannot be used in a function
// that returns a value.
nlohmann::json Oracle(const std::vector<std::string>& args) {
  auto res = corvex::testkit::RunNode("ostrel_bls_oracle.mjs", args);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  return nlohmann::json::parse(res.output, nullptr, false);
}

TEST(OstrelInterop, VoteSignedHereVerifiesUnderNoble) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  SecretKey sk = InteropKeyFrom(1);
  Hash h = BlockHash();
  auto vote = NewOstrelVote(h, 1201, InteropAddr(1), sk.Sign(OstrelSignBytes(h)));
  // As a peer receives it: through its wire form.
  auto wire = rlp::EncodeToBytes(*vote);
  ASSERT_TRUE(wire);
  OstrelVote got;
  ASSERT_TRUE(rlp::DecodeBytes(*wire, &got));
  ASSERT_TRUE(got.Validate(sk.PublicKey()).IsOK());

  std::string pk = BytesToHex(sk.PublicKey().ToBytes());
  std::string sig = BytesToHex(got.Signature->ToBytes());
  std::string block = BytesToHex(h);
  auto doc = Oracle({"verify", pk, block, sig});
  ASSERT_TRUE(doc.is_object());
  // The peer is handed the bare hash and builds the signed bytes itself, so this compares the two
  // encodings before the signature result is looked at.
  EXPECT_EQ(doc["signBytes"], BytesToHex(OstrelSignBytes(h)));
  EXPECT_EQ(doc["ok"], true);

  // The peer really checks: another key and another block are refused.
  doc = Oracle({"verify", BytesToHex(InteropKeyFrom(2).PublicKey().ToBytes()), block, sig});
  EXPECT_EQ(doc["ok"], false);
  std::string other = block;
  // Another digit in the first place keeps the hash valid hex of the same length, so the refusal
  // comes from the signature check. Here the leading 9 becomes 0.
  other[0] = other[0] == '0' ? '1' : '0';
  doc = Oracle({"verify", pk, other, sig});
  EXPECT_EQ(doc["ok"], false);
}

TEST(OstrelInterop, AggregateMadeByNobleValidatesHere) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  Hash h = BlockHash();
  SecretKey k1 = InteropKeyFrom(3), k2 = InteropKeyFrom(4);
  std::string sk1 = BytesToHex(k1.ToBytes()), sk2 = BytesToHex(k2.ToBytes());

  auto doc = Oracle({"aggregate", BytesToHex(h), sk1 + ":1", sk2 + ":3"});
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["signBytes"], BytesToHex(OstrelSignBytes(h)));
  ASSERT_EQ(doc["pubkeys"].size(), 2u);
  // Noble derives the same public keys from the same secret keys.
  EXPECT_EQ(doc["pubkeys"][0], BytesToHex(k1.PublicKey().ToBytes()));
  EXPECT_EQ(doc["pubkeys"][1], BytesToHex(k2.PublicKey().ToBytes()));

  KeyPool pool;
  for (int i = 0; i < 2; ++i) {
    auto key = crypto::bls::PublicKeyFromBytes(HexToBytes(doc["pubkeys"][i].get<std::string>()));
    ASSERT_TRUE(key);
    pool.keys[InteropAddr(static_cast<uint8_t>(i + 1))] = *key;
  }
  auto sig = crypto::bls::SignatureFromBytes(HexToBytes(doc["signature"].get<std::string>()));
  ASSERT_TRUE(sig);

  AggregatedOstrelVotes agg{h, {1, 3}, {InteropAddr(1), InteropAddr(2)}, *sig};
  // Through the wire form, as inside a header.
  auto wire = rlp::EncodeToBytes(agg);
  ASSERT_TRUE(wire);
  AggregatedOstrelVotes got;
  ASSERT_TRUE(rlp::DecodeBytes(*wire, &got));
  common::Result r = got.Validate(&pool);
  EXPECT_TRUE(r.IsOK()) << r.Message;

  // The multipliers are part of what is checked.
  for (auto m : std::vector<std::vector<uint32_t>>{{1, 2}, {3, 1}, {1, 0}, {2, 3}}) {
    // Each list changes the weighted sum of the public keys while the signature still holds 1 and
    // 3 shares. {3, 1} has the same total of 4, so it shows that each multiplier is tied to its
    // own voter.
    AggregatedOstrelVotes wrong = got;
    wrong.Multiplies = m;
    EXPECT_EQ(wrong.Validate(&pool).Message, "signature verification failed");
  }

  // Two one-voter aggregates made by noble, merged here, give the same aggregate.
  auto one = Oracle({"aggregate", BytesToHex(h), sk1 + ":1"});
  auto three = Oracle({"aggregate", BytesToHex(h), sk2 + ":3"});
  auto s1 = crypto::bls::SignatureFromBytes(HexToBytes(one["signature"].get<std::string>()));
  auto s3 = crypto::bls::SignatureFromBytes(HexToBytes(three["signature"].get<std::string>()));
  ASSERT_TRUE(s1 && s3);
  AggregatedOstrelVotes a{h, {1}, {InteropAddr(1)}, *s1};
  AggregatedOstrelVotes b{h, {3}, {InteropAddr(2)}, *s3};
  // The receiver holds the higher address here, yet the merged lists must come out in ascending
  // address order, 1 then 2, with multipliers 1 and 3.
  auto merged = b.Merge(a);
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ((*merged)->Addresses, got.Addresses);
  EXPECT_EQ((*merged)->Multiplies, got.Multiplies);
  EXPECT_TRUE((*merged)->Signature->Equals(*got.Signature));
  r = (*merged)->Validate(&pool);
  EXPECT_TRUE(r.IsOK()) << r.Message;
}

}  // namespace
}  // namespace corvex::core
