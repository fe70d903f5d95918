// The staking records of the ledger state view: their keys and defaults, their round trip
// through a tree store written to LevelDB, and their RLP shape as an independent decoder
// (@ethereumjs/rlp, tests/interop/rlp_values_oracle.mjs) sees it.
#include "chain/ledger/state/store_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/common/hexutil.h"
#include "chain/core/keys_test_util.h"
#include "chain/ledger/state/keys.h"
#include "chain/ledger/state/ostrel_pool.h"
#include "chain/ledger/state/state_test_util.h"

namespace corvex::ledger::state {
namespace {

using common::Address;
using common::HexToAddress;
using testkit::BytesToHex;
using testutil::Disk;
using testutil::Text;

const Address kNode = HexToAddress("0x6e0de00000000000000000000000000000000001");
const Address kSentrix = HexToAddress("0x5e0000000000000000000000000000000000000a");
const Address kAlice = HexToAddress("0xa11ce00000000000000000000000000000000001");
const Address kBob = HexToAddress("0xb0b0000000000000000000000000000000000002");

// The key depends on n alone, so a test can build Key(1) again and compare it with the one that
// was stored.
crypto::bls::PublicKey Key(uint8_t n) {
  return core::testkeys::BlsKey([n](size_t i) { return n * 13 + i; }).PublicKey();
}

// The factor is given as a string and multiplied as a big integer because the amounts do not fit
// 64 bits: 20000 coins are 2 * 10^22.
mpz_class Coins(unsigned long whole) { return mpz_class(whole) * mpz_class("1000000000000000000"); }

std::string Hex(const Address& a) { return BytesToHex(a); }

// The minimal big-endian hex of v, as a decoder shows an integer item ("" for zero).
std::string IntHex(const mpz_class& v) {
  if (v == 0) return "";
  // get_str drops leading zeros, so an odd digit count is padded to whole bytes: 256 gives "100"
  // and then "0100".
  std::string h = v.get_str(16);
  return h.size() % 2 ? "0" + h : h;
}

TEST(StoreView, KeysAndDefaults) {
  EXPECT_EQ(SentrixCandidatePoolKey(), Text("ls/sxcp"));
  EXPECT_EQ(TotalOstrelStakeKey(), Text("ls/ostreltas"));
  EXPECT_EQ(OstrelStakeReturnsKey(0), Text("ls/ostrelsrk/0"));
  EXPECT_EQ(OstrelStakeReturnsKey(1234500), Text("ls/ostrelsrk/1234500"));
  auto ok = OstrelKey(kNode);
  // Ten characters of prefix, then the 20 raw address bytes rather than their hex text.
  ASSERT_EQ(ok.size(), 10u + 20u);
  EXPECT_EQ(std::vector<uint8_t>(ok.begin(), ok.begin() + 10), Text("ls/ostrel/"));
  EXPECT_TRUE(std::equal(kNode.begin(), kNode.end(), ok.begin() + 10));

  Disk d;
  auto sv = d.View(10);
  EXPECT_TRUE(sv->GetSentrixCandidatePool()->SortedSentrixs.empty());
  EXPECT_TRUE(sv->GetOstrelStakeReturns(10).empty());
  EXPECT_EQ(sv->GetTotalOstrelStake(), 0);

  // An empty list is stored as the empty RLP list, and reads back empty.
  sv->SetOstrelStakeReturns(10, {});
  // This one byte keeps the key in the tree, whereas an empty value would remove it.
  EXPECT_EQ(sv->Get(OstrelStakeReturnsKey(10)), (std::vector<uint8_t>{0xc0}));
  EXPECT_TRUE(sv->GetOstrelStakeReturns(10).empty());

  // The total: big-endian bytes without leading zeros; each read a new number.
  sv->SetTotalOstrelStake(mpz_class(0x0100));
  EXPECT_EQ(sv->Get(TotalOstrelStakeKey()), (std::vector<uint8_t>{0x01, 0x00}));
  mpz_class t = sv->GetTotalOstrelStake();
  t += 1;
  EXPECT_EQ(sv->GetTotalOstrelStake(), 0x0100);
  sv->SetTotalOstrelStake(0);
  EXPECT_TRUE(sv->Get(TotalOstrelStakeKey()).empty());
}

TEST(StoreView, UndecodableRecordsStopTheTransition) {
  Disk d;
  auto sv = d.View(10);
  // 0xc2 announces a list with two bytes of content, but only one follows, so the decoder has to
  // refuse it.
  sv->Set(SentrixCandidatePoolKey(), {0xc2, 0xc1});
  // rfind with position 0 can match only at the start, so this is a prefix test; the decoder's own
  // text after it is left open.
  EXPECT_EQ(testutil::StopMessage([&] {
              sv->GetSentrixCandidatePool();
            }).rfind("Error reading sentrix candidate pool C2C1, error: ", 0),
            0u);
  // 0x85 announces a string of five bytes and one follows.
  sv->Set(OstrelStakeReturnsKey(3), {0x85, 0x01});
  EXPECT_EQ(testutil::StopMessage([&] {
              sv->GetOstrelStakeReturns(3);
            }).rfind("Error reading ostrel stake returns 8501, error: ", 0),
            0u);
}

// Fills a view with one record of each kind, as the staking operations leave them.
struct Filled {
  core::SentrixCandidatePool sxcp;
  std::vector<StakeWithHolder> returns;

  explicit Filled(StoreView& sv) {
    OstrelPool pool(&sv, false);
    EXPECT_TRUE(pool.DepositStake(kAlice, kNode, Coins(20000), Key(1), sv.Height() + 1));
    EXPECT_TRUE(pool.DepositStake(kBob, kNode, Coins(15000), Key(2), sv.Height() + 1));
    auto w = pool.WithdrawStake(kBob, kNode, sv.Height());
    EXPECT_TRUE(w);
    // The setter replaces the whole list, so the list already stored for that height is read first
    // and the new stake appended to it.
    returns = sv.GetOstrelStakeReturns((*w)->ReturnHeight);
    // The node is passed separately because the RLP of an entry leaves out the stake's own Holder.
    returns.push_back(StakeWithHolder{kNode, **w});
    sv.SetOstrelStakeReturns((*w)->ReturnHeight, returns);

    // This pool is a decoded copy, so the deposit needs the explicit update below. The OstrelPool
    // calls above work on the view itself and need no such step.
    auto p = sv.GetSentrixCandidatePool();
    EXPECT_TRUE(p->DepositStake(kAlice, kSentrix, Coins(10000), Key(3), 9000000));
    sv.UpdateSentrixCandidatePool(*p);
    sxcp = *p;
  }
};

TEST(StoreView, RecordsRoundTripThroughTheStore) {
  Disk d;
  const uint64_t h = 700;
  auto sv = d.View(h);
  Filled f(*sv);
  const common::Hash root = Disk::Persist(*sv);

  // A new view on the committed root, over a node cache that starts empty.
  auto again = d.View(h + 1, root);
  ASSERT_NE(again, nullptr);
  // 20000 + 15000 - 15000: a withdrawn stake leaves the total at once, although it is only
  // returned at a later height.
  EXPECT_EQ(again->GetTotalOstrelStake(), Coins(20000));

  auto returns = again->GetOstrelStakeReturns(h + core::ReturnLockingPeriod);
  ASSERT_EQ(returns.size(), 1u);
  EXPECT_EQ(returns[0].Holder, kNode);
  EXPECT_EQ(returns[0].Stake.Source, kBob);
  EXPECT_EQ(returns[0].Stake.Amount, Coins(15000));
  EXPECT_TRUE(returns[0].Stake.Withdrawn);
  EXPECT_EQ(returns[0].Stake.ReturnHeight, h + core::ReturnLockingPeriod);

  auto sxcp = again->GetSentrixCandidatePool();
  ASSERT_EQ(sxcp->SortedSentrixs.size(), 1u);
  EXPECT_EQ(sxcp->Hash(), f.sxcp.Hash());

  OstrelPool pool(again.get(), true);
  auto rec = pool.Get(kNode);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->TotalStake(), Coins(20000));
  // Bob's withdrawn stake still has its entry beside Alice's; only the total leaves it out.
  ASSERT_EQ(rec->StakeHolder->Stakes.size(), 2u);
  // The record keeps the key of the first deposit, although Bob's deposit came with Key(2).
  EXPECT_TRUE(rec->Pubkey.Equals(Key(1)));
  // Comparing the encodings of the old and the new view's record also covers the fields not
  // checked one by one above.
  EXPECT_EQ(rlp::EncodeToBytes(*rec), rlp::EncodeToBytes(*OstrelPool(sv.get(), true).Get(kNode)));
}

TEST(StoreView, StoredRecordsDecodeUnderAnIndependentRlpDecoder) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  Disk d;
  const uint64_t h = 700;
  auto sv = d.View(h);
  Filled f(*sv);
  const common::Hash root = Disk::Persist(*sv);
  // The bytes are read through a second view opened on the committed root, so they have passed
  // through the store.
  auto again = d.View(h, root);
  ASSERT_NE(again, nullptr);

  const uint64_t back = h + core::ReturnLockingPeriod;
  std::vector<std::vector<uint8_t>> stored = {
      again->Get(OstrelKey(kNode)),
      again->Get(OstrelStakeReturnsKey(back)),
      again->Get(SentrixCandidatePoolKey()),
  };
  nlohmann::json in;
  for (const auto& s : stored) {
    ASSERT_FALSE(s.empty());
    // The first push_back turns the null value under "inputs" into an array.
    in["inputs"].push_back(BytesToHex(s));
  }
  auto res = testkit::RunNode("rlp_values_oracle.mjs", {}, in.dump());
  ASSERT_EQ(res.exit_code, 0) << res.output;
  // With exceptions off, bad output gives a discarded value, which is not an array, so the
  // assertion below fails and prints the output.
  auto out = nlohmann::json::parse(res.output, nullptr, false);
  ASSERT_TRUE(out.is_array() && out.size() == 3) << res.output;
  for (const auto& o : out) ASSERT_TRUE(o.contains("values")) << o.dump();

  // The return height that a stake carries while it is not withdrawn. It goes through a decimal
  // string because mpz_class has no constructor for every 64-bit integer type.
  const std::string never = IntHex(mpz_class(std::to_string(core::InvalidReturnHeight)));
  using J = nlohmann::json;
  // Ostrel record: [[Holder, [[Source, Amount, Withdrawn, ReturnHeight]...]], Pubkey].
  J ostrel = J::array(
      {J::array({Hex(kNode),
                 J::array({J::array({Hex(kAlice), IntHex(Coins(20000)), "", never}),
                           J::array({Hex(kBob), IntHex(Coins(15000)), "01", IntHex(back)})})}),
       BytesToHex(Key(1).ToBytes())});
  // The decoder answers a list of top-level items, hence one more array around the record. False
  // appears as the empty string and true as "01".
  EXPECT_EQ(out[0]["values"], J::array({ostrel}));
  // Stake returns: [[Holder, [Source, Amount, Withdrawn, ReturnHeight]]...].
  J returns = J::array(
      {J::array({Hex(kNode), J::array({Hex(kBob), IntHex(Coins(15000)), "01", IntHex(back)})})});
  EXPECT_EQ(out[1]["values"], J::array({returns}));
  // Sentrix pool: [[[[Holder, [stakes]], Pubkey]...]].
  J sentrix =
      J::array({J::array({Hex(kSentrix),
                          J::array({J::array({Hex(kAlice), IntHex(Coins(10000)), "", never})})}),
                BytesToHex(Key(3).ToBytes())});
  // From the outside in: the decoder's item list, the pool record, its single field, and the one
  // candidate in that field.
  EXPECT_EQ(out[2]["values"], J::array({J::array({J::array({sentrix})})}));
}

}  // namespace
}  // namespace corvex::ledger::state
