/*
 * Checks how vote aggregates are signed, merged, compared, encoded and validated, and how the pool
 * of staked candidates behind those votes is kept. Small builders turn a few numbers into hashes,
 * keys, addresses, aggregates and candidates, so expected bytes and texts can be written by hand.
 * The two halves meet in Validate: an aggregate carries the pool's hash and one multiplier per
 * candidate in the WithStake list, and its signature must verify under those keys weighted by
 * those multipliers. Deposits and withdrawals therefore have to be finished before the pool's hash
 * goes into an aggregate, since the encoding behind the hash includes them.
 */
#include "chain/core/sentrix.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chain/core/keys_test_util.h"
#include "chain/core/logger.h"
#include "chain/crypto/bls/bls.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/log/log_capture_test_util.h"
#include "chain/log/output.h"
#include "chain/rlp/rlp.h"
#include "platform/testkit/testkit.h"

namespace corvex::core {
namespace {

using crypto::bls::SecretKey;
using crypto::bls::Signature;
using testkit::BytesToHex;

// Fills the hash with consecutive byte values, so HashOf(1) is 01 02 up to 20 in hex. Different
// arguments give different hashes, and a shifted or shortened field shows up in the encoded bytes.
// The cast wraps past 255.
common::Hash HashOf(uint8_t first) {
  common::Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(first + i);
  return h;
}

// A deterministic key from one seed byte.
SecretKey KeyOf(uint8_t seed) {
  // For seed 1 the values start 7, 8, 9, and for seed 2 they start 14, 15, 16, so tests can name
  // different signers by a small number and get the same keys on every run.
  return testkeys::BlsKey([seed](size_t i) { return seed * 7 + i; });
}

// The RLP list header for hex content.
std::string List(const std::string& content) {
  // Two hex digits make one byte, and the header counts bytes of content.
  size_t n = content.size() / 2;
  // Short form: the length is folded into the header byte, so 3 bytes of content give c3 and empty
  // content gives c0.
  if (n < 56) return fmt::format("{:02x}", 0xc0 + n) + content;
  // From 56 bytes on, the length stands in its own byte after f8; a content of 68 bytes gives
  // f844.
  if (n < 256) return fmt::format("f8{:02x}", n) + content;
  // Two length bytes after f9 reach up to 65535 bytes of content, which covers the records built
  // here. A longer content would need another form that this helper does not write.
  return fmt::format("f9{:04x}", n) + content;
}

// Builds an unsigned aggregate with the given multipliers. The default hashes match between calls,
// so two aggregates are compatible unless a test passes another block or pool hash, or a list of
// another length.
AggregatedVotes Aggregate(std::vector<uint32_t> ms, const common::Hash& block = HashOf(1),
                          const common::Hash& sxcp = HashOf(0x40)) {
  AggregatedVotes v;
  v.Block = block;
  v.Sxcp = sxcp;
  v.Multiplies = std::move(ms);
  // The signature is present but empty, which is not the same as absent: Sign can add to an empty
  // signature, but refuses when there is none.
  v.Signature = Signature();
  return v;
}

// The signed bytes cover the block and pool hashes, with an empty list and an empty string in
// place of the multipliers and signature. Because neither of those enters the message, signers at
// different positions sign the same bytes and their signatures can be added together.
TEST(SentrixAggregatedVotes, SignBytesAreTheBareRecord) {
  AggregatedVotes v = Aggregate({3, 0, 1});
  ASSERT_TRUE(v.Sign(KeyOf(1), 1));
  // The content is two 33-byte hash items plus c0 and 80, so 33 + 33 + 1 + 1 = 68, or 44 in hex.
  // With the two header bytes f8 44 the record comes to 70 bytes.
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

// Sign works by position: it raises the multiplier from 0 to 1 and adds the key's signature. A
// refused call must change neither, or the multipliers would no longer describe the signature.
TEST(SentrixAggregatedVotes, SignOncePerPosition) {
  SecretKey k = KeyOf(2);
  AggregatedVotes v = Aggregate({0, 0});
  ASSERT_TRUE(v.Sign(k, 0));
  EXPECT_EQ(v.Multiplies, (std::vector<uint32_t>{1, 0}));
  // Keeps a separate copy, so the comparison after the refused second call is against the earlier
  // state.
  Signature after_first = v.Signature->Copy();
  EXPECT_TRUE(after_first.Verify(v.SignBytes(), k.PublicKey()));

  // A different key is used on purpose: the refusal depends on the position being taken, not on
  // who signed there.
  EXPECT_FALSE(v.Sign(KeyOf(3), 0));  // already signed there
  EXPECT_EQ(v.Multiplies, (std::vector<uint32_t>{1, 0}));
  EXPECT_TRUE(v.Signature->Equals(after_first));

  // The list has two positions, so 2 is the first index past its end.
  EXPECT_FALSE(v.Sign(k, 2));            // outside the multipliers
  EXPECT_FALSE(v.Sign(SecretKey(), 1));  // no key
  AggregatedVotes no_sig = Aggregate({0});
  no_sig.Signature.reset();
  EXPECT_FALSE(no_sig.Sign(k, 0));  // nothing to add to
  EXPECT_EQ(no_sig.Multiplies, (std::vector<uint32_t>{0}));
  EXPECT_EQ(v.Multiplies, (std::vector<uint32_t>{1, 0}));
}

// Merge has three outcomes: an error, success with a null aggregate when the second operand brings
// no signer the first lacks, or a new aggregate with the multipliers added position by position.
// For example, {1, 1, 0} with {1, 0, 1} gives {2, 1, 1}, while {1, 1, 0} with {3, 0, 0} gives null
// although its count is higher.
TEST(SentrixAggregatedVotes, MergeTable) {
  // One merge of a with b. The flags give b a different block or pool hash, and sums is compared
  // when neither an error nor a null aggregate is expected. In the overflow rows, 4294967295 + 1
  // and 2^31 + 2^31 both reach 2^32, one more than a uint32 can hold.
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
    // The inputs are checked before the outcomes branch, so a merge that fails or yields null is
    // also shown to leave both multiplier lists alone.
    auto before_a = a.Multiplies, before_b = b.Multiplies;
    auto got = a.Merge(b);
    EXPECT_EQ(a.Multiplies, before_a);
    EXPECT_EQ(b.Multiplies, before_b);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    // The result has two layers: the outer one says whether the merge failed, and the pointer
    // inside may still be null on success. Callers have to test both before using the aggregate.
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
  // Besides the texts, the errors can be matched by identity, so callers need not compare strings.
  EXPECT_TRUE(Aggregate({1}).Merge(Aggregate({1}, HashOf(9))).error().Is(ErrVotesIncompatible));
  // The second operand adds no new signer here, which would otherwise mean a null aggregate. The
  // overflow is reported instead, so it takes precedence over that outcome.
  EXPECT_TRUE(Aggregate({4294967295u}).Merge(Aggregate({1})).error().Is(ErrMultipliersOverflow));
}

TEST(SentrixAggregatedVotes, MergeAddsSignaturesAndLeavesInputs) {
  SecretKey k0 = KeyOf(10), k1 = KeyOf(11);
  AggregatedVotes a = Aggregate({0, 0}), b = Aggregate({0, 0});
  ASSERT_TRUE(a.Sign(k0, 0));
  ASSERT_TRUE(b.Sign(k1, 1));
  // Copies taken before the merge serve both to show that the inputs are untouched and to build
  // the expected sum independently.
  Signature sa = a.Signature->Copy(), sb = b.Signature->Copy();
  auto m = a.Merge(b);
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE(a.Signature->Equals(sa));
  EXPECT_TRUE(b.Signature->Equals(sb));
  // Aggregate changes its receiver, so the sum is built on a copy and sa stays as it was.
  Signature want = sa.Copy();
  want.Aggregate(sb);
  EXPECT_TRUE((*m)->Signature->Equals(want));
  // The merged signature is the one both signers would make together.
  AggregatedVotes both = Aggregate({0, 0});
  // Both keys sign the same block and pool hash, so adding signatures one after the other in a
  // single aggregate must equal merging two separately signed ones.
  ASSERT_TRUE(both.Sign(k0, 0));
  ASSERT_TRUE(both.Sign(k1, 1));
  EXPECT_TRUE((*m)->Signature->Equals(*both.Signature));

  // An absent signature on either side adds nothing rather than failing.
  AggregatedVotes no_sig = Aggregate({0, 0});
  no_sig.Signature.reset();
  auto m2 = no_sig.Merge(b);
  ASSERT_TRUE(m2 && *m2);
  // The receiver had neither signers nor a signature, so the merged signature is exactly the one
  // from b.
  EXPECT_TRUE((*m2)->Signature->Equals(sb));
}

// Abs counts the positions that are not zero, not the sum of the multipliers, and Pick prefers the
// operand with the higher count. Multiplicity gives no advantage: {0, 0, 5} counts as one signer,
// the same as {1, 0, 0}.
TEST(SentrixAggregatedVotes, AbsAndPick) {
  EXPECT_EQ(Aggregate({}).Abs(), 0u);
  EXPECT_EQ(Aggregate({0, 3, 0, 1, 4294967295u}).Abs(), 3u);

  AggregatedVotes a = Aggregate({1, 0, 0}), b = Aggregate({0, 1, 1}), c = Aggregate({0, 0, 5});
  auto p = a.Pick(b);
  ASSERT_TRUE(p);
  // Pick hands back a pointer to one of its operands rather than a copy, so the addresses can be
  // compared and both operands must outlive the result.
  EXPECT_EQ(*p, &b);  // more signers
  p = b.Pick(a);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, &b);
  p = a.Pick(c);  // a tie keeps the receiver, whatever the counts
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, &a);
  // The second operand has more signers, but its pool hash differs, so the comparison is refused
  // instead of being decided by count.
  auto bad = a.Pick(Aggregate({0, 1, 1}, HashOf(1), HashOf(0x77)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Cannot compare incompatible votes");
  EXPECT_FALSE(a.Pick(Aggregate({1}, HashOf(5))));
}

// Signing a copy must leave the source alone. Were the multipliers or signature shared, signing
// position 1 of the copy would change both values checked on the source.
TEST(SentrixAggregatedVotes, CopyIsDeep) {
  AggregatedVotes v = Aggregate({0, 0});
  ASSERT_TRUE(v.Sign(KeyOf(4), 0));
  auto c = v.Copy();
  // Equal encodings show that the copy starts with the same hashes, multipliers and signature,
  // before it is signed again.
  EXPECT_EQ(*rlp::EncodeToBytes(*c), *rlp::EncodeToBytes(v));
  ASSERT_TRUE(c->Sign(KeyOf(5), 1));
  EXPECT_EQ(v.Multiplies, (std::vector<uint32_t>{1, 0}));
  EXPECT_FALSE(v.Signature->Equals(*c->Signature));

  AggregatedVotes bare;
  // An absent signature stays absent in the copy instead of turning into an empty one.
  EXPECT_FALSE(bare.Copy()->Signature.has_value());
}

TEST(SentrixAggregatedVotes, TextAndJSON) {
  AggregatedVotes v = Aggregate({1, 0, 2});
  std::string block = "0x" + BytesToHex(HashOf(1)), sxcp = "0x" + BytesToHex(HashOf(0x40));
  // The two spaces before Multiplies belong to the expected text. The signature is left out of it.
  EXPECT_EQ(v.String(),
            "AggregatedVotes{Block: " + block + ", Sxcp: " + sxcp + ",  Multiplies: [1 0 2]}");
  EXPECT_EQ(fmt::format("{}", Aggregate({})),
            "AggregatedVotes{Block: " + block + ", Sxcp: " + sxcp + ",  Multiplies: []}");

  // Dumps compactly, in the member order of the ordered JSON, so whole strings can be compared.
  // The error handler replaces invalid UTF-8 instead of throwing.
  auto dump = [](const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // An empty signature is written as {} and an absent one as null, so the two states stay distinct
  // in JSON.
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

  // Rows with a null error check that the input is refused without fixing the wording. The first
  // row uses 4294967296, which is 2^32, the smallest whole number too large for a multiplier.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"Multiplies":[4294967296]})",
       "json: cannot unmarshal number 4294967296 into Go struct field AggregatedVotes.Multiplies "
       "of "
       "type "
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
    // A fresh copy per row keeps one input from affecting the next, and comparing its whole dump
    // afterwards catches a partial update.
    AggregatedVotes kept = v;
    auto st = kept.UnmarshalJSON(nlohmann::ordered_json::parse(b.json));
    ASSERT_FALSE(st);
    if (b.error) {
      EXPECT_EQ(st.error().message(), b.error);
    }
    EXPECT_EQ(dump(kept.MarshalJSON()), want);  // unchanged on failure
  }
  AggregatedVotes kept = v;
  // An explicit null empties the multiplier list, unlike a missing member, which leaves the old
  // value in place.
  ASSERT_TRUE(kept.UnmarshalJSON(nlohmann::ordered_json::parse(R"({"Multiplies":null})")));
  EXPECT_TRUE(kept.Multiplies.empty());
  EXPECT_EQ(kept.Block, v.Block);  // missing members keep their values
  // A default-constructed JSON value is null, and reading null as the whole record is accepted.
  ASSERT_TRUE(kept.UnmarshalJSON(nlohmann::ordered_json()));
}

TEST(SentrixAggregatedVotes, RLPRoundTripAndPeerInput) {
  // The multipliers cover three integer encodings: 1 is the single byte 01, 0 is 80, and 300 needs
  // two bytes and becomes 82012c.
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
  // With no multipliers and no signature, the full record and the signed bytes are the same.
  EXPECT_EQ(BytesToHex(*bare_enc), BytesToHex(bare.SignBytes()));
  // Decoding goes into the aggregate that still holds the previous signature, so the check also
  // shows that an empty one replaces it.
  ASSERT_TRUE(rlp::DecodeBytes(*bare_enc, &back));
  ASSERT_TRUE(back.Signature.has_value());
  EXPECT_TRUE(back.Signature->IsEmpty());

  // Malformed records from peers are errors.
  std::string h1 = "a0" + BytesToHex(HashOf(1)), h2 = "a0" + BytesToHex(HashOf(0x40));
  // Each entry changes one part of a valid record; the List calls recompute the outer length so
  // that the inner fault is what gets tested. In c6850100000000 the 5-byte integer is 2^32, and in
  // c20001 a zero is written 00 where RLP requires 80. The b860 header announces 96 bytes, so 190
  // hex digits leave it one byte short.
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
    // Turns two hex digits at a time into one byte; the bound i + 1 keeps the pair inside the
    // string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) in.push_back(std::stoi(hex.substr(i, 2), 0, 16));
    AggregatedVotes out;
    EXPECT_FALSE(rlp::DecodeBytes(in, &out));
  }
}

// ---- Candidates and the pool ----

common::Address Addr(uint8_t first, uint8_t last = 0) {
  // Only the first and last bytes are set. Addresses that share the first byte but differ in the
  // last show whether lookups and ordering use the whole address.
  common::Address a{};
  a[0] = first;
  a[19] = last;
  return a;
}

// Returns n times 10^18, the unit in which the pool stores stakes. Big integers are needed because
// even 1000 of them, 10^21, exceed 64 bits.
mpz_class Corvex(unsigned long n) {
  mpz_class v = n;
  return v * mpz_class("1000000000000000000");
}

// Builds a candidate directly instead of through DepositStake, so tests can hold states a deposit
// would refuse, such as a stake of 1 unit or no stake at all.
Sentrix Candidate(const common::Address& holder, const SecretKey& key,
                  std::vector<std::shared_ptr<Stake>> stakes) {
  Sentrix s;
  s.StakeHolder = NewStakeHolder(holder, std::move(stakes));
  s.Pubkey = key.PublicKey();
  return s;
}

// Lists the holders in pool order, which lets a single comparison check both membership and
// sorting.
std::vector<common::Address> Holders(const SentrixCandidatePool& pool) {
  std::vector<common::Address> out;
  for (const Sentrix& s : pool.SortedSentrixs) out.push_back(s.Holder());
  return out;
}

// Keeps the lines the package logger writes while it lives.
struct LogCapture : log::LogCapture {
  LogCapture() : log::LogCapture(Logger().logger()) {}
};

// The minimum deposit depends on the height: 10000 coins up to 8411426 and 1000 from 8411427 on.
// So 5000 is refused at the first height and accepted at the next, while 999 still fails after the
// change. A refused deposit must not leave a candidate behind.
TEST(SentrixCandidatePool, DepositThresholdsAtTheFork) {
  EXPECT_EQ(MinSentrixStakeDeposit, Corvex(10000));
  EXPECT_EQ(MinSentrixStakeDeposit1000, Corvex(1000));
  struct Case {
    unsigned long corvex;
    uint64_t height;
    bool ok;
  } cases[] = {
      {5000, 8411426, false}, {5000, 8411427, true},    {9999, 0, false},
      {10000, 8411426, true}, {999, 8411427, false},    {1000, 8411427, true},
      {1000, 8411426, false}, {1000, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.corvex, c.height));
    SentrixCandidatePool pool;
    auto st = pool.DepositStake(Addr(1), Addr(2), Corvex(c.corvex), KeyOf(1).PublicKey(), c.height);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "Insufficient stake: " + Corvex(c.corvex).get_str());
      EXPECT_EQ(pool.Len(), 0u);
    } else {
      ASSERT_EQ(pool.Len(), 1u);
      EXPECT_EQ(pool.SortedSentrixs[0].TotalStake(), Corvex(c.corvex));
    }
  }
  SentrixCandidatePool pool;
  auto st = pool.DepositStake(Addr(1), Addr(2), Corvex(5000), KeyOf(1).PublicKey(), 8411426);
  ASSERT_FALSE(st);
  // The message gives the amount in the smallest unit, so 5000 appears as 5 followed by 21 zeros.
  EXPECT_EQ(st.error().message(), "Insufficient stake: 5000000000000000000000");
  auto neg = pool.DepositStake(Addr(1), Addr(2), mpz_class(-1), KeyOf(1).PublicKey(), 9000000);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "Insufficient stake: -1");
}

// The relay node's build lowers the minimum at height 50; the rest of the deposit is the
// same code, so one existing holder still takes a second stake in place.
TEST(SentrixCandidatePool, RelayForksLowerTheMinimumAtFifty) {
  // The same kind of rows as for the default heights, with the change at 50. The last row shows
  // the difference: 1000 at 8411426 is accepted here but refused under the default.
  struct Case {
    unsigned long corvex;
    uint64_t height;
    bool ok;
  } cases[] = {
      {5000, 49, false}, {5000, 50, true}, {9999, 0, false},  {10000, 49, true},
      {999, 50, false},  {1000, 50, true}, {1000, 49, false}, {1000, 8411426, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.corvex, c.height));
    SentrixCandidatePool pool;
    auto st = pool.DepositStake(Addr(1), Addr(2), Corvex(c.corvex), KeyOf(1).PublicKey(), c.height,
                                RelayRecordForks);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "Insufficient stake: " + Corvex(c.corvex).get_str());
      EXPECT_EQ(pool.Len(), 0u);
    }
  }

  SentrixCandidatePool pool;
  // The higher holder is added first, so the sorted order checked later cannot come from the order
  // of arrival.
  for (uint8_t holder : {0x40, 0x20}) {
    ASSERT_TRUE(pool.DepositStake(Addr(0xaa), Addr(holder), Corvex(1000), KeyOf(holder).PublicKey(),
                                  50, RelayRecordForks));
  }
  ASSERT_TRUE(pool.DepositStake(Addr(0xbb), Addr(0x40), Corvex(2000), KeyOf(7).PublicKey(), 51,
                                RelayRecordForks));
  EXPECT_EQ(Holders(pool), (std::vector<common::Address>{Addr(0x20), Addr(0x40)}));
  const Sentrix* c = pool.GetWithHolderAddress(Addr(0x40));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->StakeHolder->Stakes.size(), 2u);
  EXPECT_EQ(c->StakeHolder->Stakes[1]->Source, Addr(0xbb));
  // A stake that has not been withdrawn carries the largest 64-bit value as its return height.
  EXPECT_EQ(c->StakeHolder->Stakes[1]->ReturnHeight, UINT64_MAX);
  EXPECT_FALSE(c->StakeHolder->Stakes[1]->Withdrawn);
  EXPECT_EQ(c->TotalStake(), Corvex(3000));
  EXPECT_TRUE(c->Pubkey.Equals(KeyOf(0x40).PublicKey())) << "the candidate keeps its first key";
}

// A deposit has three effects, depending on what exists: a new holder becomes a candidate at its
// sorted place, a new source adds a stake to an existing candidate, and a known source increases
// its own stake. The key given is used just in the first case.
TEST(SentrixCandidatePool, DepositsKeepOrderAndKeys) {
  SentrixCandidatePool pool;
  const uint64_t h = 9000000;
  // Holders arrive out of order; the pool keeps them by holder bytes.
  for (uint8_t first : {0x50, 0x10, 0xf0, 0x30, 0x10}) {
    ASSERT_TRUE(
        pool.DepositStake(Addr(0xaa), Addr(first), Corvex(1000), KeyOf(first).PublicKey(), h));
  }
  EXPECT_EQ(Holders(pool),
            (std::vector<common::Address>{Addr(0x10), Addr(0x30), Addr(0x50), Addr(0xf0)}));
  for (size_t i = 0; i + 1 < pool.Len(); ++i) EXPECT_TRUE(pool.Less(i, i + 1));
  EXPECT_FALSE(pool.Less(1, 0));
  // Less is strict, so an entry does not come before itself.
  EXPECT_FALSE(pool.Less(2, 2));
  // The second deposit from one source added to its stake.
  EXPECT_EQ(pool.SortedSentrixs[0].StakeHolder->Stakes.size(), 1u);
  EXPECT_EQ(pool.SortedSentrixs[0].TotalStake(), Corvex(2000));

  // Another source adds a second stake; the candidate keeps its first key.
  ASSERT_TRUE(pool.DepositStake(Addr(0xbb), Addr(0x30), Corvex(1500), KeyOf(99).PublicKey(), h));
  // The pointer is read again after the withdrawal and the refused deposit at the end. Neither
  // adds or removes a candidate, so the entry it refers to stays in place.
  const Sentrix* c = pool.GetWithHolderAddress(Addr(0x30));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->StakeHolder->Stakes.size(), 2u);
  EXPECT_EQ(c->StakeHolder->Stakes[1]->Source, Addr(0xbb));
  EXPECT_EQ(c->TotalStake(), Corvex(2500));
  EXPECT_TRUE(c->Pubkey.Equals(KeyOf(0x30).PublicKey()));
  EXPECT_EQ(pool.Index(KeyOf(0x30).PublicKey()), 1);
  // This key came with a later deposit and was not stored, so looking it up finds nothing. Index
  // reports that as -1.
  EXPECT_EQ(pool.Index(KeyOf(99).PublicKey()), -1);
  EXPECT_EQ(pool.Index(crypto::bls::PublicKey()), -1);
  EXPECT_EQ(pool.GetWithHolderAddress(Addr(0x31)), nullptr);

  // The holder's own refusal comes through, and the pool is left as it was.
  ASSERT_TRUE(pool.WithdrawStake(Addr(0xbb), Addr(0x30), h));
  // Source 0xbb withdrew its stake just above, and while that stake is waiting to be returned the
  // same source cannot deposit to this holder.
  auto again = pool.DepositStake(Addr(0xbb), Addr(0x30), Corvex(1000), KeyOf(1).PublicKey(), h);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "Cannot deposit during the withdrawal locking period for: " + Addr(0xbb).Hex());
  EXPECT_EQ(c->StakeHolder->Stakes.size(), 2u);
}

// Add inserts at the sorted place and refuses a holder that is already present; Remove reports
// whether it found one. The first calls cover the empty pool.
TEST(SentrixCandidatePool, AddRemoveContains) {
  SentrixCandidatePool pool;
  EXPECT_EQ(pool.Len(), 0u);
  EXPECT_FALSE(pool.Contains(Addr(1)));
  EXPECT_FALSE(pool.Remove(Addr(1)));
  Sentrix first = Candidate(Addr(5), KeyOf(5), {NewStake(Addr(9), Corvex(1))});
  EXPECT_TRUE(pool.Add(first));
  EXPECT_TRUE(pool.Add(Candidate(Addr(1), KeyOf(1), {})));     // in front
  EXPECT_TRUE(pool.Add(Candidate(Addr(9), KeyOf(9), {})));     // appended
  EXPECT_TRUE(pool.Add(Candidate(Addr(5, 1), KeyOf(6), {})));  // differs in the last byte
  EXPECT_FALSE(pool.Add(Candidate(Addr(5), KeyOf(7), {})));    // holder already there
  EXPECT_EQ(Holders(pool), (std::vector<common::Address>{Addr(1), Addr(5), Addr(5, 1), Addr(9)}));
  // The refused Add came with another key, and the candidate still has its first one.
  EXPECT_TRUE(pool.GetWithHolderAddress(Addr(5))->Pubkey.Equals(KeyOf(5).PublicKey()));
  EXPECT_TRUE(pool.Contains(Addr(5, 1)));
  EXPECT_FALSE(pool.Contains(Addr(5, 2)));
  EXPECT_TRUE(pool.Remove(Addr(5)));
  EXPECT_FALSE(pool.Remove(Addr(5)));
  EXPECT_EQ(Holders(pool), (std::vector<common::Address>{Addr(1), Addr(5, 1), Addr(9)}));
  // Swap exchanges two entries without regard to sorting, so it comes after the lookups. Less and
  // PubKeys then follow the new positions.
  pool.Swap(0, 2);
  EXPECT_EQ(Holders(pool), (std::vector<common::Address>{Addr(9), Addr(5, 1), Addr(1)}));
  EXPECT_TRUE(pool.Less(2, 0));
  auto keys = pool.PubKeys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0].Equals(KeyOf(9).PublicKey()));
}

// WithStake keeps the candidates that still have a stake not withdrawn, in pool order. Its list
// fixes the multiplier positions of an aggregate, so a candidate that has withdrawn everything
// shifts those after it forward by one.
TEST(SentrixCandidatePool, WithStakeLeavesOutFullyWithdrawn) {
  SentrixCandidatePool pool;
  const uint64_t h = 9000000;
  for (uint8_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(pool.DepositStake(Addr(0xa0), Addr(i), Corvex(1000), KeyOf(i).PublicKey(), h));
  }
  ASSERT_TRUE(pool.DepositStake(Addr(0xa1), Addr(2), Corvex(1000), KeyOf(2).PublicKey(), h));
  ASSERT_TRUE(pool.WithdrawStake(Addr(0xa0), Addr(2), h));  // one of two withdrawn: stays
  ASSERT_TRUE(pool.WithdrawStake(Addr(0xa0), Addr(3), h));  // its only stake: left out
  SentrixCandidatePool staked = pool.WithStake();
  EXPECT_EQ(Holders(staked), (std::vector<common::Address>{Addr(1), Addr(2), Addr(4)}));
  EXPECT_EQ(pool.Len(), 4u);
  // The new pool shares the candidates' stakes with the old one.
  EXPECT_EQ(staked.SortedSentrixs[1].StakeHolder, pool.SortedSentrixs[1].StakeHolder);
  // Of the 2000 deposited for this holder, 1000 is withdrawn, and the total leaves it out at once,
  // before it is returned.
  EXPECT_EQ(pool.SortedSentrixs[1].TotalStake(), Corvex(1000));

  // An aggregate over this pool counts three candidates, not four.
  AggregatedVotes v = Aggregate({0, 0, 0, 0}, HashOf(1), pool.Hash());
  ASSERT_TRUE(v.Sign(KeyOf(1), 0));
  common::Result r = v.Validate(pool);
  EXPECT_EQ(r.Code, 100000);
  EXPECT_EQ(r.Message, "multiplies size 4 is not equal to sxcp size 3");
}

TEST(SentrixCandidatePool, WithdrawErrors) {
  SentrixCandidatePool pool;
  ASSERT_TRUE(pool.DepositStake(Addr(0xa0), Addr(1), Corvex(1000), KeyOf(1).PublicKey(), 9000000));
  common::Address missing = common::HexToAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  // The withdrawal height is far below the deposit height; the pool does not compare the two,
  // which lets the tests use small numbers. The address was given in lower case, and the message
  // prints it with mixed-case checksum letters.
  auto st = pool.WithdrawStake(Addr(0xa0), missing, 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "No matched stake holder address found: 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  st = pool.WithdrawStake(Addr(0xa9), Addr(1), 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Cannot withdraw, no matched stake source address found: " + Addr(0xa9).Hex());
  ASSERT_TRUE(pool.WithdrawStake(Addr(0xa0), Addr(1), 100));
  const auto& stake = pool.SortedSentrixs[0].StakeHolder->Stakes[0];
  EXPECT_TRUE(stake->Withdrawn);
  // The lock lasts 28800 heights, so a withdrawal at 100 can be returned at 100 + 28800 = 28900.
  EXPECT_EQ(stake->ReturnHeight, 28900u);
  // Withdrawing again is refused and does not restart the lock; otherwise the return height would
  // move to 29000.
  st = pool.WithdrawStake(Addr(0xa0), Addr(1), 200);
  ASSERT_FALSE(st);
  EXPECT_EQ(stake->ReturnHeight, 28900u);
}

// ReturnStakes takes out the withdrawn stakes whose return height has been reached, logs them, and
// drops candidates left with no stakes. Withdrawals at 100 are due at 28900 and the one at 200 at
// 29000.
TEST(SentrixCandidatePool, ReturnStakesAtTheReturnHeight) {
  SentrixCandidatePool pool;
  const uint64_t h = 9000000;
  // Holder 1: two sources, both withdrawn at 100. Holder 2: one withdrawn at 100, one at
  // 200. Holder 3: never withdrawn.
  ASSERT_TRUE(pool.DepositStake(Addr(0xa0), Addr(1), Corvex(1000), KeyOf(1).PublicKey(), h));
  ASSERT_TRUE(pool.DepositStake(Addr(0xa1), Addr(1), Corvex(2000), KeyOf(1).PublicKey(), h));
  ASSERT_TRUE(pool.DepositStake(Addr(0xa2), Addr(2), Corvex(3000), KeyOf(2).PublicKey(), h));
  ASSERT_TRUE(pool.DepositStake(Addr(0xa3), Addr(2), Corvex(4000), KeyOf(2).PublicKey(), h));
  ASSERT_TRUE(pool.DepositStake(Addr(0xa4), Addr(3), Corvex(5000), KeyOf(3).PublicKey(), h));
  ASSERT_TRUE(pool.WithdrawStake(Addr(0xa0), Addr(1), 100));
  ASSERT_TRUE(pool.WithdrawStake(Addr(0xa1), Addr(1), 100));
  ASSERT_TRUE(pool.WithdrawStake(Addr(0xa2), Addr(2), 100));
  ASSERT_TRUE(pool.WithdrawStake(Addr(0xa3), Addr(2), 200));

  LogCapture logs;
  EXPECT_TRUE(pool.ReturnStakes(28899).empty());  // one block early
  EXPECT_EQ(pool.Len(), 3u);
  EXPECT_EQ(logs.Contents(), "");

  auto got = pool.ReturnStakes(28900);
  // Candidates from the last, and each candidate's stakes from the last.
  ASSERT_EQ(got.size(), 3u);
  // Holder 2 is visited before holder 1, and within holder 1 the later stake 0xa1 comes before
  // 0xa0. The log lines follow the same order.
  EXPECT_EQ(got[0]->Source, Addr(0xa2));
  EXPECT_EQ(got[1]->Source, Addr(0xa1));
  EXPECT_EQ(got[2]->Source, Addr(0xa0));
  EXPECT_EQ(got[1]->Amount, Corvex(2000));
  // Holder 1 had nothing left and is gone; holder 2 keeps its later withdrawal.
  EXPECT_EQ(Holders(pool), (std::vector<common::Address>{Addr(2), Addr(3)}));
  ASSERT_EQ(pool.SortedSentrixs[0].StakeHolder->Stakes.size(), 1u);
  EXPECT_EQ(pool.SortedSentrixs[0].StakeHolder->Stakes[0]->Source, Addr(0xa3));
  std::string lines = logs.Contents();
  EXPECT_NE(lines.find("Stake to be returned: source = " + Addr(0xa2).Hex() +
                       ", amount = 3000000000000000000000"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("prefix=core"), std::string::npos) << lines;
  EXPECT_LT(lines.find(Addr(0xa2).Hex()), lines.find(Addr(0xa1).Hex()));

  got = pool.ReturnStakes(29000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Source, Addr(0xa3));
  EXPECT_EQ(Holders(pool), (std::vector<common::Address>{Addr(3)}));
  // Holder 3's stake has the largest height as its return height, so this call reaches it by
  // number, yet it is kept because it was never withdrawn.
  EXPECT_TRUE(pool.ReturnStakes(UINT64_MAX).empty());
}

// The walk picks a stake by its own flag and height, but the holder looks it up by source and
// takes the first match. When one source has two stakes these can differ; the failure is then
// logged, nothing is returned and both stakes remain.
TEST(SentrixCandidatePool, ReturnStakesLogsAFailedReturnAndGoesOn) {
  // Two stakes of one source (a pool decoded from elsewhere can hold that): the holder
  // returns the first, so the walk's second attempt finds it not withdrawn.
  SentrixCandidatePool pool;
  auto withdrawn = NewStake(Addr(0xa0), Corvex(1));
  withdrawn->Withdrawn = true;
  withdrawn->ReturnHeight = 10;
  auto kept = NewStake(Addr(0xa0), Corvex(2));
  // The order matters: the stake that is not withdrawn comes first, so the lookup by source finds
  // it instead of the one that is due.
  ASSERT_TRUE(pool.Add(Candidate(Addr(1), KeyOf(1), {kept, withdrawn})));
  LogCapture logs;
  auto got = pool.ReturnStakes(10);
  EXPECT_TRUE(got.empty());
  EXPECT_NE(logs.Contents().find("Failed to return stake: " + Addr(0xa0).Hex() +
                                 ", error: Cannot return, stake not withdrawn yet"),
            std::string::npos)
      << logs.Contents();
  EXPECT_EQ(pool.SortedSentrixs[0].StakeHolder->Stakes.size(), 2u);

  // A candidate that has no stakes at all is dropped as well.
  ASSERT_TRUE(pool.Add(Candidate(Addr(2), KeyOf(2), {})));
  // Height 0 is below the return height of 10, so no stake is due in this call. The candidate
  // without stakes goes anyway, and holder 1 stays because it still has two.
  EXPECT_TRUE(pool.ReturnStakes(0).empty());
  EXPECT_EQ(Holders(pool), (std::vector<common::Address>{Addr(1)}));
}

// The pool's hash is the Keccak-256 of its RLP encoding, so any change to that encoding changes
// the hash that aggregates must carry.
TEST(SentrixCandidatePool, HashRLPAndText) {
  SentrixCandidatePool empty;
  auto enc = rlp::EncodeToBytes(empty);
  ASSERT_TRUE(enc);
  // The pool is a list with one item, the candidate list, so an empty pool is c1 followed by c0.
  EXPECT_EQ(BytesToHex(*enc), "c1c0");
  EXPECT_EQ(empty.Hash(), crypto::Keccak256(*enc));

  SentrixCandidatePool pool;
  ASSERT_TRUE(pool.DepositStake(Addr(0xa0), Addr(2), Corvex(1000), KeyOf(2).PublicKey(), 9000000));
  ASSERT_TRUE(pool.DepositStake(Addr(0xa1), Addr(1), Corvex(1000), KeyOf(1).PublicKey(), 9000000));
  enc = rlp::EncodeToBytes(pool);
  ASSERT_TRUE(enc);
  // [[sentrix...]], each sentrix [[holder, [stake]], 48-byte key], each stake
  // [source, amount, withdrawn, return height].
  auto sentrix = [](const common::Address& holder, const common::Address& source,
                    const SecretKey& key) {
    // Prefix 94 marks a 20-byte address and 89 a 9-byte integer, here 1000 times 10^18. The 80
    // stands for withdrawn being false, and 88 with eight ff bytes is the return height of a stake
    // not withdrawn.
    std::string stake =
        List("94" + BytesToHex(source) + "89" + "3635c9adc5dea00000" + "80" + "88ffffffffffffffff");
    return List(List("94" + BytesToHex(holder) + List(stake)) + "b0" +
                BytesToHex(key.PublicKey().ToBytes()));
  };
  // The deposits were made for holder 2 and then holder 1, but the encoding lists them in sorted
  // order.
  EXPECT_EQ(BytesToHex(*enc), List(List(sentrix(Addr(1), Addr(0xa1), KeyOf(1)) +
                                        sentrix(Addr(2), Addr(0xa0), KeyOf(2)))));
  EXPECT_EQ(pool.Hash(), crypto::Keccak256(*enc));
  EXPECT_NE(pool.Hash(), empty.Hash());

  SentrixCandidatePool back;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &back));
  EXPECT_EQ(back.Hash(), pool.Hash());
  EXPECT_EQ(Holders(back), Holders(pool));
  EXPECT_TRUE(back.SortedSentrixs[1].Pubkey.Equals(KeyOf(2).PublicKey()));

  const Sentrix& s0 = pool.SortedSentrixs[0];
  EXPECT_EQ(s0.String(), "{holder: " + Addr(1).Hex() +
                             ", pubkey: " + KeyOf(1).PublicKey().String() +
                             ", stakes :[{Source: " + Addr(0xa1).Hex() +
                             ", Amount: 1000000000000000000000, Withdrawn: false, ReturnHeight: "
                             "18446744073709551615}]}");
  // A candidate with no stake holder prints the zero address, an empty key and no stakes instead
  // of failing.
  EXPECT_EQ(fmt::format("{}", Sentrix{}),
            "{holder: " + common::Address{}.Hex() + ", pubkey: , stakes :[]}");

  auto dump = [](const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // Amount and return height are written as decimal strings, so JSON readers that hold numbers as
  // doubles do not lose digits.
  std::string json = R"({"Holder":")" + Addr(1).MarshalText() + R"(","Stakes":[{"source":")" +
                     Addr(0xa1).MarshalText() +
                     R"(","amount":"1000000000000000000000","withdrawn":false,)"
                     R"("return_height":"18446744073709551615"}]})";
  EXPECT_EQ(dump(s0.MarshalJSON()), json);
  Sentrix read;
  // A key is set beforehand to show that reading JSON, which has no key member, does not clear it.
  read.Pubkey = KeyOf(7).PublicKey();
  ASSERT_TRUE(read.UnmarshalJSON(nlohmann::ordered_json::parse(json)));
  EXPECT_EQ(read.Holder(), Addr(1));
  EXPECT_EQ(read.TotalStake(), Corvex(1000));
  EXPECT_TRUE(read.Pubkey.Equals(KeyOf(7).PublicKey()));  // not in JSON, left alone
  EXPECT_FALSE(read.UnmarshalJSON(nlohmann::ordered_json::parse("[]")));
  EXPECT_EQ(read.Holder(), Addr(1));
  // Without a stake holder, the whole value becomes JSON null.
  EXPECT_EQ(dump(Sentrix{}.MarshalJSON()), "null");
}

// ---- Aggregates checked against the pool ----

// Five candidates with stake and one fully withdrawn between them; the aggregate's
// positions follow the WithStake list, so the withdrawn one has none.
struct ValidateFixture {
  SentrixCandidatePool pool;
  std::vector<SecretKey> keys;  // of the WithStake list, in its order

  ValidateFixture() {
    const uint64_t h = 9000000;
    for (uint8_t i = 1; i <= 6; ++i) {
      // This is EXPECT and not ASSERT because GoogleTest's fatal assertions return from the
      // function, which a constructor does not allow.
      EXPECT_TRUE(
          pool.DepositStake(Addr(0xa0), Addr(i * 16), Corvex(1000), KeyOf(i).PublicKey(), h));
      // Holders 0x10 to 0x60 are already in sorted order, so skipping number 3 gives the WithStake
      // order. That makes keys[2] the key of seed 4, keys[3] that of seed 5 and keys[4] that of
      // seed 6.
      if (i != 3) keys.push_back(KeyOf(i));
    }
    EXPECT_TRUE(pool.WithdrawStake(Addr(0xa0), Addr(3 * 16), h));
  }
  // Starts an unsigned aggregate with one zero per staked candidate and the hash of the whole
  // pool, the combination Validate expects.
  AggregatedVotes Fresh() const {
    return Aggregate(std::vector<uint32_t>(keys.size()), HashOf(7), pool.Hash());
  }
};

// Signs in parts, merges, and validates against a pool. The parts are {1, 0, 0, 1, 0}, {0, 0, 0,
// 0, 1} and {0, 1, 0, 1, 0}; their sum {1, 1, 0, 2, 1} must verify with the fourth key counted
// twice, because its signature was added twice.
TEST(SentrixAggregatedVotes, RealAggregateValidatesAgainstThePool) {
  ValidateFixture f;
  ASSERT_EQ(f.keys.size(), 5u);
  // Three signers sign apart; their aggregates merge into one, and a signer counted
  // twice (merged from two aggregates that both hold it) weighs twice.
  AggregatedVotes a = f.Fresh(), b = f.Fresh(), c = f.Fresh();
  ASSERT_TRUE(a.Sign(f.keys[0], 0));
  ASSERT_TRUE(a.Sign(f.keys[3], 3));
  ASSERT_TRUE(b.Sign(f.keys[4], 4));
  ASSERT_TRUE(c.Sign(f.keys[3], 3));
  ASSERT_TRUE(c.Sign(f.keys[1], 1));
  for (const AggregatedVotes* v : {&a, &b, &c}) EXPECT_TRUE(v->Validate(f.pool).IsOK());
  auto ab = a.Merge(b);
  ASSERT_TRUE(ab && *ab);
  auto abc = (*ab)->Merge(c);
  ASSERT_TRUE(abc && *abc);
  EXPECT_EQ((*abc)->Multiplies, (std::vector<uint32_t>{1, 1, 0, 2, 1}));
  common::Result r = (*abc)->Validate(f.pool);
  EXPECT_TRUE(r.IsOK()) << r.Message;

  // The same signature under other weights does not verify.
  AggregatedVotes tampered = *(*abc)->Copy();
  // Lowering 2 to 1 removes one of the two counts of that key while the signature still contains
  // both, so the two sides no longer match.
  tampered.Multiplies[3] = 1;
  EXPECT_EQ(tampered.Validate(f.pool).Message, "signature verification failed");
  // Here the weight of 2 is right again, but position 2 claims a candidate that did not sign.
  tampered.Multiplies = {1, 1, 1, 2, 1};
  EXPECT_EQ(tampered.Validate(f.pool).Message, "signature verification failed");
  // A signature made by a key outside the pool does not verify either.
  AggregatedVotes stranger = f.Fresh();
  // Sign does not know the pool and accepts any key. Validation then checks position 2 against the
  // key of seed 4, since the withdrawn candidate has no position.
  ASSERT_TRUE(stranger.Sign(KeyOf(3), 2));  // the withdrawn candidate's key
  EXPECT_EQ(stranger.Validate(f.pool).Message, "signature verification failed");
}

// Validate checks the pool hash first, then the number of multipliers, then that a signature is
// present and not empty, and last the signature itself. Rows with two faults expect the message of
// the earlier check, which fixes this order.
TEST(SentrixAggregatedVotes, ValidateFailuresInOrder) {
  ValidateFixture f;
  AggregatedVotes good = f.Fresh();
  ASSERT_TRUE(good.Sign(f.keys[2], 2));
  // The unchanged aggregate passes, so each failure below comes from the change its row makes.
  ASSERT_TRUE(good.Validate(f.pool).IsOK());
  common::Hash ph = f.pool.Hash();

  struct Case {
    const char* name;
    std::function<void(AggregatedVotes&)> change;
    std::string message;
  } cases[] = {
      {"other pool hash; the count is wrong as well",
       [](AggregatedVotes& v) {
         v.Sxcp = HashOf(3);
         v.Multiplies.push_back(0);
       },
       "sxcp hash mismatch: sxcp.Hash(): " + ph.Hex() + ", vote.Sxcp: " + HashOf(3).Hex()},
      {"one multiplier too many", [](AggregatedVotes& v) { v.Multiplies.push_back(0); },
       "multiplies size 6 is not equal to sxcp size 5"},
      {"counted against the whole pool",
       [](AggregatedVotes& v) { v.Multiplies = {0, 0, 1, 0, 0, 0}; },
       "multiplies size 6 is not equal to sxcp size 5"},
      {"one too few; no signature either",
       [](AggregatedVotes& v) {
         v.Multiplies.pop_back();
         v.Signature.reset();
       },
       "multiplies size 4 is not equal to sxcp size 5"},
      {"absent signature", [](AggregatedVotes& v) { v.Signature.reset(); },
       "signature cannot be nil"},
      {"empty signature", [](AggregatedVotes& v) { v.Signature = Signature(); },
       "signature cannot be nil"},
      {"no signer claimed",
       [](AggregatedVotes& v) {
         v.Multiplies = {0, 0, 0, 0, 0};
       },
       "signature verification failed"},
      {"other block", [](AggregatedVotes& v) { v.Block = HashOf(8); },
       "signature verification failed"},
      {"wrong signer position",
       [](AggregatedVotes& v) {
         v.Multiplies = {0, 1, 0, 0, 0};
       },
       "signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row works on its own deep copy, so a removed signature or changed multiplier does not
    // reach the next row.
    AggregatedVotes v = *good.Copy();
    c.change(v);
    common::Result r = v.Validate(f.pool);
    EXPECT_EQ(r.Code, 100000);
    EXPECT_EQ(r.Message, c.message);
  }
}

TEST(SentrixAggregatedVotes, CandidateWithoutKeyCannotBeCounted) {
  // A pool that came from elsewhere may hold a candidate with an empty key; an aggregate
  // that claims it as a signer must not pass on the other signers' strength.
  SentrixCandidatePool pool;
  ASSERT_TRUE(pool.Add(Candidate(Addr(1), KeyOf(1), {NewStake(Addr(0xa0), Corvex(1000))})));
  Sentrix keyless = Candidate(Addr(2), KeyOf(2), {NewStake(Addr(0xa0), Corvex(1000))});
  keyless.Pubkey = crypto::bls::PublicKey();
  ASSERT_TRUE(pool.Add(keyless));
  AggregatedVotes v = Aggregate({0, 0}, HashOf(1), pool.Hash());
  ASSERT_TRUE(v.Sign(KeyOf(1), 0));
  // The candidate without a key has multiplier 0 and does not get in the way of the others.
  EXPECT_TRUE(v.Validate(pool).IsOK());
  // Only the claim changes, not the signature. If the empty key were skipped when keys are
  // combined, the first signer's signature would still verify and the second candidate would be
  // counted without having signed.
  v.Multiplies[1] = 1;
  EXPECT_EQ(v.Validate(pool).Message, "signature verification failed");
}

// Starts from one valid candidate record and breaks it in different places, first for a single
// candidate and then for a whole pool. The valid form is decoded first, so the refusals cannot
// come from a mistake in the shared pieces.
TEST(SentrixCandidatePool, MalformedRecordsAreErrors) {
  std::string holder = "94" + BytesToHex(Addr(1));
  std::string stake = List("94" + BytesToHex(Addr(0xa0)) + "05" + "80" + "88ffffffffffffffff");
  std::string key = BytesToHex(KeyOf(1).PublicKey().ToBytes());
  std::string good = List(List(holder + List(stake)) + "b0" + key);
  Sentrix s;
  ASSERT_TRUE(rlp::DecodeBytes(testkit::HexToBytes(good), &s));
  EXPECT_TRUE(s.Pubkey.Equals(KeyOf(1).PublicKey()));
  // An empty key is read as an empty key; the check of an aggregate refuses to count it.
  ASSERT_TRUE(rlp::DecodeBytes(testkit::HexToBytes(List(List(holder + List(stake)) + "80")), &s));
  EXPECT_TRUE(s.Pubkey.IsEmpty());

  // Where a shortened field is tested, its prefix is lowered with it: af announces 47 bytes and 93
  // announces 19. The item is then valid RLP, and the refusal has to come from the wrong size.
  const std::string bad_sentrix[] = {
      List(List(holder + List(stake))),                                // no key
      List(List(holder + List(stake)) + "af" + key.substr(2)),         // 47-byte key
      List(List(holder + List(stake)) + "b0" + std::string(96, 'f')),  // not a point
      List("80" + std::string("b0") + key),                            // holder not a list
      List(List(holder) + "b0" + key),                                 // no stakes
      List(List(holder + "80") + "b0" + key),                          // stakes not a list
      List(List("93" + BytesToHex(Addr(1)).substr(2) + List(stake)) + "b0" + key),  // 19 bytes
      List(List(holder + List(List("94" + BytesToHex(Addr(0xa0)) + "05" + "80"))) + "b0" + key),
      List(List(holder + List(stake)) + "b0" + key + "80"),  // extra item
  };
  for (const std::string& hex : bad_sentrix) {
    SCOPED_TRACE(hex);
    Sentrix out;
    EXPECT_FALSE(rlp::DecodeBytes(testkit::HexToBytes(hex), &out));
  }
  // A valid pool with one candidate would be List(List(good)): the inner list holds the candidates
  // and the outer one is the pool record. The entries leave out, replace or add to one of those
  // layers.
  const std::string bad_pool[] = {
      "c0",                     // no list of candidates
      "c180",                   // candidates not a list
      List(List(good) + "c0"),  // extra item
      List(List(good + "c0")),  // an empty candidate
      good,                     // a bare candidate
  };
  for (const std::string& hex : bad_pool) {
    SCOPED_TRACE(hex);
    SentrixCandidatePool out;
    EXPECT_FALSE(rlp::DecodeBytes(testkit::HexToBytes(hex), &out));
  }
}

}  // namespace
}  // namespace corvex::core
