/*
 * Checks votes on a block hash, single and aggregated: the bytes that are signed, the wire, JSON
 * and text forms, merging, choosing between aggregates and validation. The helpers give fixed
 * keys, sortable addresses and block hashes, from which Signed builds an aggregate that really
 * verifies, and TestPool supplies the keys and weights that validation asks for. Many cases take a
 * good value, spoil one part and compare the exact error message. Wire cases are written as hex by
 * hand, so a change of format shows up as a failure here.
 */
#include "chain/core/ostrel.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "chain/core/keys_test_util.h"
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

// The largest multiplier a uint32_t holds; one more has to be reported as overflow, not wrapped to
// 0.
constexpr uint32_t kMaxU32 = 4294967295u;

// A key from a fixed byte source, so every run signs with the same keys.
SecretKey KeyFrom(uint8_t n) {
  // Only the first source byte depends on n, so equal numbers give equal keys and the tests can
  // name a key by its number.
  return testkeys::BlsKey([n](size_t i) { return i == 0 ? n : i == 1 ? 0x5a : 0; });
}

// Addresses that sort by their last byte.
Address Addr(uint8_t last) {
  Address a{};
  a[0] = 0x11;
  a[19] = last;
  return a;
}

// Byte i is seed + i, cut to eight bits: seed 0 gives 00 to 1f. Two different seeds differ in
// every byte.
Hash BlockHash(uint8_t seed) {
  Hash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed + i);
  return h;
}

// A pool that knows a key and a reward weight per address and counts how often it is
// asked anything; GetPubKeys can be told to drop the last key.
class TestPool : public OstrelPool {
 public:
  struct Entry {
    PublicKey key;
    int64_t weight = 1;
  };
  std::map<Address, Entry> entries;
  // Raised by GetPubKeys and RandomRewardWeight alone; Contains leaves it as it is. A value of 0
  // after Validate therefore shows that neither keys nor weights were asked for.
  int lookups = 0;
  bool short_key_list = false;

  void Add(const Address& a, const PublicKey& key, int64_t weight = 1) {
    entries[a] = Entry{key, weight};
  }

  bool Contains(const Address& a) override { return entries.count(a) != 0; }
  Status DepositStake(const Address&, const Address&, const mpz_class&, const PublicKey&,
                      uint64_t) override {
    return Fail("not kept by this pool");
  }
  std::shared_ptr<Ostrel> Get(const Address&) override { return nullptr; }
  std::vector<std::shared_ptr<Ostrel>> GetAll(bool) override { return {}; }
  std::vector<PublicKey> GetPubKeys(const std::vector<Address>& addresses) override {
    ++lookups;
    std::vector<PublicKey> out;
    for (const auto& a : addresses) {
      auto it = entries.find(a);
      out.push_back(it == entries.end() ? PublicKey() : it->second.key);
    }
    if (short_key_list && !out.empty()) out.pop_back();
    return out;
  }
  int64_t RandomRewardWeight(const Hash&, const Address& a) override {
    ++lookups;
    auto it = entries.find(a);
    // An unknown address weighs 0, so validation cannot tell it from a voter who was not selected,
    // and both give the same message.
    return it == entries.end() ? 0 : it->second.weight;
  }
  void Upsert(const std::shared_ptr<Ostrel>&) override {}
  Expected<std::shared_ptr<Stake>> WithdrawStake(const Address&, const Address&,
                                                 uint64_t) override {
    return Fail("not kept by this pool");
  }
};

// An aggregate signed here: each key's signature of the block taken `mult` times.
AggregatedOstrelVotes Signed(const Hash& block,
                             const std::vector<std::tuple<uint8_t, uint8_t, uint32_t>>& voters) {
  AggregatedOstrelVotes v;
  v.Block = block;
  Signature sum;
  // The lists keep the order given, without sorting, so callers name voters in ascending order. A
  // multiplier of 0 lists the voter but adds nothing to the sum. The signature is added mult
  // times, one by one, so the huge multipliers of the overflow cases are set by hand instead.
  for (auto [addr, key, mult] : voters) {
    v.Addresses.push_back(Addr(addr));
    v.Multiplies.push_back(mult);
    Signature one = KeyFrom(key).Sign(OstrelSignBytes(block));
    for (uint32_t i = 0; i < mult; ++i) sum.Aggregate(one);
  }
  v.Signature = sum;
  return v;
}

// The signed bytes are the RLP of a list holding the hash: a0 is 0x80 + 32 for the string, and e1
// is 0xc0 + 33 for the list around it.
TEST(OstrelSignBytes, AreE1A0AndTheHash) {
  Hash h = BlockHash(0);
  EXPECT_EQ(BytesToHex(OstrelSignBytes(h)),
            "e1a0000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto enc = rlp::EncodeToBytes(OstrelBlsSigMsg{h});
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, OstrelSignBytes(h));
  OstrelBlsSigMsg back;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &back));
  EXPECT_EQ(back.Block, h);
}

TEST(OstrelDeposit, Bounds) {
  EXPECT_EQ(MinOstrelStakeDeposit, mpz_class(10000) * mpz_class("1000000000000000000"));
  EXPECT_EQ(MaxOstrelStakeDeposit, mpz_class(500000) * mpz_class("1000000000000000000"));
}

TEST(OstrelVote, SignedVoteValidatesAndRoundTrips) {
  SecretKey sk = KeyFrom(1);
  Hash h = BlockHash(7);
  Address voter = common::HexToAddress("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  // NewOstrelVote stamps the vote with the current time in seconds. The check below allows a gap
  // of 2, since the clock is read again after the call.
  auto vote = NewOstrelVote(h, 1201, voter, sk.Sign(OstrelSignBytes(h)));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  ASSERT_TRUE(vote->Timestamp);
  EXPECT_LE(std::abs(vote->Timestamp->get_si() - now), 2);
  EXPECT_TRUE(vote->Validate(sk.PublicKey()).IsOK());

  // Five items: hash, height, address, 96-byte signature, timestamp.
  vote->Timestamp = mpz_class(1700000000);
  // The timestamp has been fixed so that the encoding is exact. The five items take 33 + 3 + 21 +
  // 98 + 5 = 160 bytes, which gives f8a0; offsets below are in hex digits, two per byte.
  auto enc = rlp::EncodeToBytes(*vote);
  ASSERT_TRUE(enc);
  std::string hex = BytesToHex(*enc);
  EXPECT_EQ(hex.substr(0, 4), "f8a0");
  EXPECT_EQ(hex.substr(4, 66), "a0" + BytesToHex(h));
  EXPECT_EQ(hex.substr(70, 6), "8204b1");
  EXPECT_EQ(hex.substr(76, 42), "94" + BytesToHex(voter));
  EXPECT_EQ(hex.substr(118, 4 + 192), "b860" + BytesToHex(vote->Signature->ToBytes()));
  EXPECT_EQ(hex.substr(hex.size() - 10), "846553f100");
  EXPECT_EQ(hex.size(), 2u * (2 + 160));

  OstrelVote back;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &back));
  EXPECT_EQ(back.Block, h);
  EXPECT_EQ(back.Height, 1201u);
  EXPECT_EQ(back.Address, voter);
  ASSERT_TRUE(back.Signature);
  EXPECT_TRUE(back.Signature->Equals(*vote->Signature));
  EXPECT_EQ(*back.Timestamp, 1700000000);
  // Still valid although the timestamp was changed after signing, because the signature covers the
  // block hash alone.
  EXPECT_TRUE(back.Validate(sk.PublicKey()).IsOK());

  EXPECT_EQ(
      back.String(), "OstrelVote{Block: " + h.Hex() +
                         ", Height: 1201, Address: 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed, "
                         "Signature: E1A0" +
                         [&] {
                           // After the word Signature the text shows the signed bytes, e1a0 and
                           // the hash, in upper case, so the expected value is built from the
                           // hash.
                           std::string u = BytesToHex(h);
                           for (auto& c : u) c = static_cast<char>(std::toupper(c));
                           return u;
                         }() +
                         ", CreationTimestamp: 1700000000}");
}

TEST(OstrelVote, ValidateFailures) {
  SecretKey sk = KeyFrom(1);
  Hash h = BlockHash(7);
  Signature good = sk.Sign(OstrelSignBytes(h));
  // The two cases without signature content share a message, as do the four where a real signature
  // does not fit. The last one signs the hash without its e1a0 prefix, which shows that the prefix
  // is part of what must be signed.
  struct Case {
    const char* name;
    std::optional<Signature> sig;
    PublicKey key;
    Hash block;
    const char* want;
  } cases[] = {
      {"absent signature", std::nullopt, sk.PublicKey(), h, "signature cannot be nil"},
      {"empty signature", Signature(), sk.PublicKey(), h, "signature cannot be nil"},
      {"other key", good, KeyFrom(2).PublicKey(), h, "ostrel vote signature validation failed"},
      {"empty key", good, PublicKey(), h, "ostrel vote signature validation failed"},
      {"other block", good, sk.PublicKey(), BlockHash(8),
       "ostrel vote signature validation failed"},
      {"signature over the bare hash", sk.Sign(h), sk.PublicKey(), h,
       "ostrel vote signature validation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OstrelVote v{c.block, 1, Addr(1), c.sig, mpz_class(1)};
    common::Result r = v.Validate(c.key);
    EXPECT_EQ(r.Code, common::kCodeGeneralError);
    EXPECT_EQ(r.Message, c.want);
  }
}

TEST(OstrelVote, AbsentFieldsAndMalformedPeerRecords) {
  // Absent signature and timestamp are written as empty strings; the signature comes back
  // present but empty, and the vote is then refused, not trusted.
  OstrelVote v{BlockHash(1), 0, Addr(1), std::nullopt, std::nullopt};
  // Height 0 is also written as 80, so the payload is 33 + 1 + 21 + 1 + 1 = 57 bytes, hence f839.
  auto enc = rlp::EncodeToBytes(v);
  ASSERT_TRUE(enc);
  EXPECT_EQ(BytesToHex(*enc),
            "f839"
            "a0" +
                BytesToHex(BlockHash(1)) +
                "80"
                "94" +
                BytesToHex(Addr(1)) + "8080");
  OstrelVote back;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &back));
  ASSERT_TRUE(back.Signature);
  EXPECT_TRUE(back.Signature->IsEmpty());
  EXPECT_EQ(back.Validate(KeyFrom(1).PublicKey()).Message, "signature cannot be nil");
  EXPECT_NE(back.String().find("CreationTimestamp: 0}"), std::string::npos);

  std::string head = "a0" + BytesToHex(BlockHash(1)) + "01" + "94" + BytesToHex(Addr(1));
  // Adds the list prefix: below 56 bytes a single byte, c0 + n, otherwise f8 and one length byte,
  // good up to 255. The head is 55 bytes, so with one more item it already needs the long form,
  // f838.
  auto list = [](const std::string& payload) {
    size_t n = payload.size() / 2;
    std::string p = n < 56 ? fmt::format("{:02x}", 0xc0 + n) : fmt::format("f8{:02x}", n);
    return HexToBytes(p + payload);
  };
  std::string sig95 = "b85f" + std::string(190, 'a');
  std::string sig96_garbage = "b860" + std::string(192, 'f');
  // Each list made here has a correct outer length, so the flaw is inside. 93 announces 19 address
  // bytes instead of 20, and 8100 wraps a byte below 0x80 in a length prefix, which canonical RLP
  // forbids.
  const std::pair<const char*, std::vector<uint8_t>> bad[] = {
      {"short signature", list(head + sig95 + "01")},
      {"signature off the curve", list(head + sig96_garbage + "01")},
      {"four items", list(head + "80")},
      {"six items", list(head + "80" + "01" + "01")},
      {"short address",
       list("a0" + BytesToHex(BlockHash(1)) + "01" + "93" + std::string(38, '1') + "80" + "01")},
      {"non-canonical height",
       list("a0" + BytesToHex(BlockHash(1)) + "8100" + "94" + BytesToHex(Addr(1)) + "80" + "01")},
      {"not a list", HexToBytes("80")},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    OstrelVote out;
    EXPECT_FALSE(rlp::DecodeBytes(bytes, &out));
  }
}

TEST(AggregatedOstrelVotes, Merge) {
  Hash h = BlockHash(3);
  struct Case {
    const char* name;
    AggregatedOstrelVotes a, b;
    const Error* err;                     // null: success
    bool none;                            // success without an aggregate
    std::vector<uint8_t> want_addresses;  // last bytes
    std::vector<uint32_t> want_multiplies;
  };
  // The letters in a name are its voters, A to D for addresses 1 to 4. AC and BCD share voter 3
  // with multipliers 2 and 1, which merge to 3.
  AggregatedOstrelVotes A = Signed(h, {{1, 1, 1}});
  AggregatedOstrelVotes B3 = Signed(h, {{2, 2, 3}});
  AggregatedOstrelVotes AC = Signed(h, {{1, 1, 1}, {3, 3, 2}});
  AggregatedOstrelVotes BCD = Signed(h, {{2, 2, 1}, {3, 3, 1}, {4, 4, 5}});
  AggregatedOstrelVotes AB = Signed(h, {{1, 1, 1}, {2, 2, 1}});
  AggregatedOstrelVotes other_block = Signed(BlockHash(4), {{2, 2, 1}});
  // Only the multiplier is raised here, so the signature no longer matches it. Merging still
  // succeeds with kMaxU32 - 1 below: Merge joins signatures without verifying them and leaves that
  // to Validate.
  AggregatedOstrelVotes max_a = A;
  max_a.Multiplies = {kMaxU32};
  AggregatedOstrelVotes max_less_a = A;
  max_less_a.Multiplies = {kMaxU32 - 1};
  AggregatedOstrelVotes one_a_and_b = AB;  // A again with 1, plus the new voter B
  AggregatedOstrelVotes ragged = BCD;
  ragged.Multiplies.pop_back();
  // No signature and a present but empty one are different states of the field, and Merge refuses
  // both with the same error.
  AggregatedOstrelVotes unsigned_b = B3;
  unsigned_b.Signature.reset();
  AggregatedOstrelVotes empty_sig_b = B3;
  empty_sig_b.Signature = Signature();

  // When b brings no new voter, the result is a success holding null, not an error. Lists of
  // uneven length, missing signatures and overflowing sums are errors; for max_a with A the
  // overflow wins over the null result, although A adds nobody.
  std::vector<Case> cases = {
      {"other block", A, other_block, &ErrVotesIncompatible, false, {}, {}},
      {"with itself", AC, AC, nullptr, true, {}, {}},
      {"b inside a", AB, A, nullptr, true, {}, {}},
      {"{A} with {B}", A, B3, nullptr, false, {1, 2}, {1, 3}},
      {"{B} with {A}", B3, A, nullptr, false, {1, 2}, {1, 3}},
      {"interleaved, shared C summed", AC, BCD, nullptr, false, {1, 2, 3, 4}, {1, 1, 3, 5}},
      {"4294967295 + 1 overflows",
       max_a,
       one_a_and_b,
       &ErrMultipliersOverflow,
       false,
       {},
       {}},
      {"4294967294 + 1 fits", max_less_a, one_a_and_b, nullptr, false, {1, 2}, {kMaxU32, 1}},
      {"overflow reported even without new voters",
       max_a,
       A,
       &ErrMultipliersOverflow,
       false,
       {},
       {}},
      {"ragged b", A, ragged, &ErrOstrelLengthsInconsistent, false, {}, {}},
      {"ragged a", ragged, A, &ErrOstrelLengthsInconsistent, false, {}, {}},
      {"b without signature", A, unsigned_b, &ErrOstrelMergeUnsigned, false, {}, {}},
      {"b with empty signature", A, empty_sig_b, &ErrOstrelMergeUnsigned, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoded before and after, to show that Merge leaves both operands as they were.
    auto a_before = rlp::EncodeToBytes(c.a);
    auto b_before = rlp::EncodeToBytes(c.b);
    auto got = c.a.Merge(c.b);
    EXPECT_EQ(rlp::EncodeToBytes(c.a), a_before);
    EXPECT_EQ(rlp::EncodeToBytes(c.b), b_before);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.err));
      EXPECT_EQ(got.error().message(), c.err->message());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (c.none) {
      EXPECT_EQ(*got, nullptr);
      continue;
    }
    ASSERT_NE(*got, nullptr);
    const auto& m = **got;
    EXPECT_EQ(m.Block, h);
    std::vector<Address> want;
    for (uint8_t b : c.want_addresses) want.push_back(Addr(b));
    EXPECT_EQ(m.Addresses, want);
    EXPECT_EQ(m.Multiplies, c.want_multiplies);
    // Aggregate changes its receiver, so the sum starts from a copy. The merged signature is the
    // plain sum of the two, since a proper one already contains its multipliers.
    Signature sum = c.a.Signature->Copy();
    sum.Aggregate(*c.b.Signature);
    ASSERT_TRUE(m.Signature);
    EXPECT_TRUE(m.Signature->Equals(sum));
  }
}

TEST(AggregatedOstrelVotes, MergedAggregateValidates) {
  Hash h = BlockHash(3);
  TestPool pool;
  for (uint8_t i = 1; i <= 4; ++i) pool.Add(Addr(i), KeyFrom(i).PublicKey());
  // Voter 3 is in both halves, so the merged multipliers are 1, 1, 3 and 5; the signature passes
  // only if the keys are weighted by these sums.
  auto merged =
      Signed(h, {{1, 1, 1}, {3, 3, 2}}).Merge(Signed(h, {{2, 2, 1}, {3, 3, 1}, {4, 4, 5}}));
  ASSERT_TRUE(merged && *merged);
  common::Result r = (*merged)->Validate(&pool);
  EXPECT_TRUE(r.IsOK()) << r.Message;
  // Merging again what is already in brings nothing new.
  auto again = (*merged)->Merge(Signed(h, {{4, 4, 1}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);
}

TEST(AggregatedOstrelVotes, AbsAndPick) {
  Hash h = BlockHash(5);
  auto with = [&](std::vector<uint32_t> m, Hash block) {
    AggregatedOstrelVotes v;
    v.Block = block;
    v.Multiplies = std::move(m);
    for (size_t i = 0; i < v.Multiplies.size(); ++i) v.Addresses.push_back(Addr(i + 1));
    return v;
  };
  // Abs counts multipliers above zero and does not add them up: {0, 0, 7} gives 1, and {1,
  // kMaxU32, 2} gives 3.
  EXPECT_EQ(with({0, 0, 7}, h).Abs(), 1u);
  EXPECT_EQ(with({}, h).Abs(), 0u);
  EXPECT_EQ(with({1, kMaxU32, 2}, h).Abs(), 3u);

  struct Case {
    const char* name;
    std::vector<uint32_t> a, b;
    bool want_b;
  } cases[] = {
      {"b heavier", {1}, {1, 1}, true},        {"tie keeps a", {1, 1}, {2, 9}, false},
      {"a heavier", {1, 1, 1}, {5, 5}, false}, {"zeros do not count", {0, 0, 1}, {1, 1}, true},
      {"both empty", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = with(c.a, h), b = with(c.b, h);
    auto got = a.Pick(b);
    ASSERT_TRUE(got);
    // Pick returns a pointer to one of the operands, not a copy, so it is good only while a and b
    // live. On equal counts the receiver wins, even against larger multipliers: {1, 1} is kept
    // over {2, 9}.
    EXPECT_EQ(*got, c.want_b ? &b : &a);
  }
  auto a = with({1}, h), other = with({1, 1}, BlockHash(6));
  auto got = a.Pick(other);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrVotesIncomparable));
  EXPECT_EQ(got.error().message(), "Cannot compare incompatible votes");
}

TEST(AggregatedOstrelVotes, ValidateInOrder) {
  Hash h = BlockHash(9);
  auto make_pool = [] {
    TestPool p;
    for (uint8_t i = 1; i <= 3; ++i) p.Add(Addr(i), KeyFrom(i).PublicKey());
    return p;
  };
  // Voter 3 is listed with multiplier 0, so its signature is not in the sum. Hence an empty key
  // for it is accepted, while raising its multiplier to 1 breaks verification.
  const AggregatedOstrelVotes good = Signed(h, {{1, 1, 1}, {2, 2, 3}, {3, 3, 0}});
  struct Case {
    const char* name;
    std::function<void(AggregatedOstrelVotes&, TestPool&, bool&)> change;
    const char* want;  // "" for success
    // True when the failure must come before any key or weight is looked up; false asserts
    // nothing.
    bool pool_untouched;
  };
  // Cases with two faults pin the order of the checks: a missing pool is reported before a missing
  // signature, and an empty signature before an empty voter list. Checks on the lists themselves
  // come before the pool is asked for anything.
  std::vector<Case> cases = {
      {"valid", [](auto&, auto&, bool&) {}, "", false},
      {"no pool, and no signature either",
       [](auto& v, auto&, bool& no_pool) {
         no_pool = true;
         v.Signature.reset();
       },
       "empty ostrelp", true},
      {"absent signature", [](auto& v, auto&, bool&) { v.Signature.reset(); },
       "signature cannot be nil", true},
      {"empty signature, and no voters",
       [](auto& v, auto&, bool&) {
         v.Signature = Signature();
         v.Addresses.clear();
       },
       "signature cannot be nil", true},
      {"no voters",
       [](auto& v, auto&, bool&) {
         v.Addresses.clear();
         v.Multiplies.clear();
       },
       "aggregated vote is empty", true},
      {"one multiplier short", [](auto& v, auto&, bool&) { v.Multiplies.pop_back(); },
       "aggregate vote lengths are inconsisent", true},
      {"one multiplier extra", [](auto& v, auto&, bool&) { v.Multiplies.push_back(1); },
       "aggregate vote lengths are inconsisent", true},
      {"descending addresses",
       [](auto& v, auto&, bool&) {
         // Both lists are turned round together, so each voter keeps its multiplier and the order
         // alone is wrong.
         std::reverse(v.Addresses.begin(), v.Addresses.end());
         std::reverse(v.Multiplies.begin(), v.Multiplies.end());
       },
       "aggregate vote addresses must be sorted", true},
      {"duplicate address, and lengths fine",
       [](auto& v, auto&, bool&) { v.Addresses[2] = v.Addresses[1]; },
       "aggregate vote addresses must be sorted", true},
      {"a voter not selected", [](auto&, auto& p, bool&) { p.entries[Addr(2)].weight = 0; },
       "aggregate vote contains ostrel that are not selected for checkpoint reward", false},
      {"a voter the pool does not know", [](auto&, auto& p, bool&) { p.entries.erase(Addr(3)); },
       "aggregate vote contains ostrel that are not selected for checkpoint reward", false},
      {"a multiplier overstated", [](auto& v, auto&, bool&) { v.Multiplies[1] = 2; },
       "signature verification failed", false},
      {"a zero multiplier raised", [](auto& v, auto&, bool&) { v.Multiplies[2] = 1; },
       "signature verification failed", false},
      {"signature of another block",
       [&](auto& v, auto&, bool&) {
         v.Signature = Signed(BlockHash(10), {{1, 1, 4}}).Signature;
       },
       "signature verification failed", false},
      {"the pool gives one key fewer", [](auto&, auto& p, bool&) { p.short_key_list = true; },
       "signature verification failed", false},
      {"the pool holds an empty key for a voter",
       [](auto&, auto& p, bool&) { p.entries[Addr(2)].key = PublicKey(); },
       "signature verification failed", false},
      {"an empty key is fine behind a zero multiplier",
       [](auto&, auto& p, bool&) { p.entries[Addr(3)].key = PublicKey(); }, "", false},
      {"all multipliers zero with the identity signature",
       [](auto& v, auto&, bool&) {
         // With these multipliers the weighted key sum is the identity too, and a bare pairing
         // equation would hold with nobody having signed, so Validate has to refuse this case.
         v.Multiplies = {0, 0, 0};
         v.Signature = Signature(bls12381::G2::Identity());
       },
       "signature verification failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AggregatedOstrelVotes v = good;
    TestPool pool = make_pool();
    bool no_pool = false;
    c.change(v, pool, no_pool);
    common::Result r = v.Validate(no_pool ? nullptr : &pool);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r.IsOK()) << r.Message;
    } else {
      EXPECT_EQ(r.Code, common::kCodeGeneralError);
      EXPECT_EQ(r.Message, c.want);
    }
    if (c.pool_untouched) EXPECT_EQ(pool.lookups, 0);
  }
}

TEST(AggregatedOstrelVotes, MalformedPeerRecordsDecodeOrFailValidation) {
  Hash h = BlockHash(2);
  TestPool pool;
  pool.Add(Addr(1), KeyFrom(1).PublicKey());
  pool.Add(Addr(2), KeyFrom(2).PublicKey());
  AggregatedOstrelVotes good = Signed(h, {{1, 1, 1}, {2, 2, 3}});
  auto enc = rlp::EncodeToBytes(good);
  ASSERT_TRUE(enc);
  std::string sig = BytesToHex(good.Signature->ToBytes());
  std::string block = "a0" + BytesToHex(h);
  std::string addrs = "ea" + ("94" + BytesToHex(Addr(1))) + ("94" + BytesToHex(Addr(2)));
  auto rec = [](const std::string& payload) {
    size_t n = payload.size() / 2;
    return HexToBytes((n < 56 ? fmt::format("{:02x}", 0xc0 + n) : fmt::format("f8{:02x}", n)) +
                      payload);
  };
  // Ties the hand-made pieces to the real encoder, so the variants below start from a record known
  // to be well formed.
  ASSERT_EQ(*enc, rec(block + "c20103" + addrs + "b860" + sig));

  // Decodes, then refused by the checks.
  struct Soft {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  } soft[] = {
      {"three multipliers for two voters", rec(block + "c3010301" + addrs + "b860" + sig),
       "aggregate vote lengths are inconsisent"},
      {"one multiplier for two voters", rec(block + "c101" + addrs + "b860" + sig),
       "aggregate vote lengths are inconsisent"},
      {"empty signature", rec(block + "c20103" + addrs + "80"), "signature cannot be nil"},
      {"no voters", rec(block + "c0c0b860" + sig), "aggregated vote is empty"},
  };
  for (const auto& c : soft) {
    SCOPED_TRACE(c.name);
    AggregatedOstrelVotes v;
    ASSERT_TRUE(rlp::DecodeBytes(c.bytes, &v));
    EXPECT_EQ(v.Validate(&pool).Message, c.want);
    // Merging it into a good aggregate never reads past a list, and never yields a
    // record that passes the checks.
    auto merged = good.Merge(v);
    // Merge may return an error, null or a record; only a record has anything left to validate.
    if (merged && *merged) EXPECT_FALSE((*merged)->Validate(&pool).IsOK());
  }

  // Refused by the decoder.
  std::string short_sig = "b85f" + sig.substr(0, 190);
  // In the short address case e9 is 0xc0 + 21 + 20, so the list length is right and the 19-byte
  // address alone is at fault.
  const std::pair<const char*, std::vector<uint8_t>> hard[] = {
      {"short signature", rec(block + "c20103" + addrs + short_sig)},
      {"multiplier above 32 bits", rec(block + "c6850100000000" + "03" + addrs + "b860" + sig)},
      {"short address", rec(block + "c20103" + "e9" + ("94" + BytesToHex(Addr(1))) + "93" +
                            std::string(38, '2') + "b860" + sig)},
      {"three items", rec(block + "c20103" + addrs)},
      {"multipliers not a list", rec(block + "01" + addrs + "b860" + sig)},
  };
  for (const auto& [name, bytes] : hard) {
    SCOPED_TRACE(name);
    AggregatedOstrelVotes v;
    EXPECT_FALSE(rlp::DecodeBytes(bytes, &v));
  }
}

TEST(AggregatedOstrelVotes, CopyStringAndJSON) {
  Hash h = BlockHash(0x20);
  // The addresses are replaced after signing, which leaves the signature intact, as it covers the
  // block only. The new ones have letters in them, so the mixed case of the text form and the
  // lower case of JSON both show.
  AggregatedOstrelVotes v = Signed(h, {{0x0a, 1, 1}, {0x0b, 2, 3}});
  v.Addresses[0] = common::HexToAddress("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  v.Addresses[1] = common::HexToAddress("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359");

  auto c = v.Copy();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(rlp::EncodeToBytes(*c), rlp::EncodeToBytes(v));
  // The copy is changed in both lists and in its signature; if any of them were shared, v would
  // change with it and the checks below would fail.
  c->Multiplies[0] = 9;
  c->Addresses.pop_back();
  c->Signature->Aggregate(*v.Signature);
  EXPECT_EQ(v.Multiplies[0], 1u);
  EXPECT_EQ(v.Addresses.size(), 2u);
  EXPECT_FALSE(v.Signature->Equals(*c->Signature));
  AggregatedOstrelVotes bare;
  EXPECT_FALSE(bare.Copy()->Signature);

  EXPECT_EQ(v.String(), "AggregatedOstrelVotes{Block: " + h.Hex() +
                            ", Addresses: [0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed "
                            "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359], Multiplies: [1 3]}");
  EXPECT_EQ(fmt::format("{}", bare), "AggregatedOstrelVotes{Block: 0x" + std::string(64, '0') +
                                         ", Addresses: [], Multiplies: []}");

  // A present signature is written as {} and an absent one as null, so the round trip keeps
  // whether there was one but not its bytes.
  std::string want =
      R"({"Block":")" + h.Hex() +
      R"(","Multiplies":[1,3],"Addresses":["0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",)"
      R"("0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359"],"Signature":{}})";
  EXPECT_EQ(v.MarshalJSON().dump(), want);
  EXPECT_EQ(bare.MarshalJSON().dump(), R"({"Block":"0x)" + std::string(64, '0') +
                                           R"(","Multiplies":[],"Addresses":[],"Signature":null})");

  AggregatedOstrelVotes back;
  ASSERT_TRUE(back.UnmarshalJSON(nlohmann::ordered_json::parse(want)));
  EXPECT_EQ(back.Block, h);
  EXPECT_EQ(back.Multiplies, v.Multiplies);
  EXPECT_EQ(back.Addresses, v.Addresses);
  ASSERT_TRUE(back.Signature);  // the JSON form carries no signature bytes
  EXPECT_TRUE(back.Signature->IsEmpty());
  EXPECT_EQ(back.MarshalJSON().dump(), want);
  // back is still filled from the parse above, so the checks show that null clears a field instead
  // of leaving its old value.
  ASSERT_TRUE(back.UnmarshalJSON(nlohmann::ordered_json::parse(
      R"({"Block":null,"Multiplies":null,"Addresses":null,"Signature":null})")));
  EXPECT_FALSE(back.Signature);
  EXPECT_TRUE(back.Addresses.empty());

  // 4294967296 is one above the largest uint32_t. The rest are wrong types, short hex, a negative
  // and a fraction; each must be refused, not cut or converted.
  const char* bad[] = {
      R"([])",
      R"({"Block":"0x12"})",
      R"({"Multiplies":[4294967296]})",
      R"({"Multiplies":[-1]})",
      R"({"Multiplies":[1.5]})",
      R"({"Multiplies":"1"})",
      R"({"Addresses":["0x12"]})",
      R"({"Addresses":[7]})",
      R"({"Signature":"0xab"})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    AggregatedOstrelVotes keep = v;
    EXPECT_FALSE(keep.UnmarshalJSON(nlohmann::ordered_json::parse(text)));
    EXPECT_EQ(keep.MarshalJSON().dump(), want);  // unchanged on failure
  }
}

}  // namespace
}  // namespace corvex::core
