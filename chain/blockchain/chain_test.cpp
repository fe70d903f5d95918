// The chain store on a real LevelDB: the key layout, adding and linking blocks, the
// height index and best block, finalization, ancestry, the transaction index (with the
// Ethereum hash), receipts and the vote index.
#include "chain/blockchain/chain.h"

#include <gtest/gtest.h>

#include "chain/blockchain/chain_test_util.h"
#include "chain/blockchain/eth_tx_hash.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/crypto/keys/keys.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/log/logger.h"
#include "platform/testkit/testkit.h"

namespace corvex::blockchain {
namespace {

using core::BlockStatus;
using testkit::BytesToHex;
using testutil::MakeBlock;
using testutil::Store;
namespace lt = ledger::types;

// Fills the hash with n, which gives readable hashes that match no block added here. H(0) would be
// the zero hash, which the store treats apart: finalizing from it changes nothing.
common::Hash H(uint8_t n) {
  common::Hash h;
  h.fill(n);
  return h;
}

// Keys are compared as written-out bytes, because a store already on disk can only be read with
// the same prefixes, separators and order of hashes.
TEST(ChainKeys, LayoutAndLengths) {
  struct Case {
    uint64_t height;
    std::string hex;
  };
  // The height follows its prefix as an unsigned varint: seven bits a byte, lowest first, top bit
  // set while more follow. 300 is 2 * 128 + 44, so 44 + 128 gives ac, then 02. Byte order is
  // therefore not height order: 16384 (808001) sorts before 300 (ac02).
  const Case cases[] = {{0, "00"},     {127, "7f"},       {128, "8001"},
                        {300, "ac02"}, {16384, "808001"}, {UINT64_MAX, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(BytesToHex(BlockByHeightIndexKey(c.height)), "62682f" + c.hex);
  }
  EXPECT_EQ(BlockByHeightIndexKey(0).size(), 4u);
  EXPECT_EQ(BlockByHeightIndexKey(UINT64_MAX).size(), 13u);
  EXPECT_EQ(BlockKey(H(1)).size(), 32u);
  EXPECT_EQ(BytesToHex(TxIndexKey(H(1))), "74782f" + BytesToHex(H(1)));
  EXPECT_EQ(BytesToHex(TxReceiptKey(H(1), H(2))),
            testkit::ToHex("txr/v2/") + BytesToHex(H(1)) + "2f" + BytesToHex(H(2)));
  // The prefix takes 7 bytes, each hash 32 and the slash between them 1: 7 + 32 + 1 + 32 = 72.
  EXPECT_EQ(TxReceiptKey(H(1), H(2)).size(), 72u);
  EXPECT_EQ(LegacyTxReceiptKey(H(2)).size(), 36u);
  EXPECT_EQ(BytesToHex(TxBalanceChangesKey(H(1), H(2))),
            testkit::ToHex("txb/") + BytesToHex(H(1)) + "2f" + BytesToHex(H(2)));
  EXPECT_EQ(TxBalanceChangesKey(H(1), H(2)).size(), 69u);
  EXPECT_EQ(BytesToHex(VoteSetKey(H(3))), "76742f" + BytesToHex(H(3)));
}

TEST(Chain, RootIsStoredAndFinalizedOnce) {
  Store s;
  auto root = s.chain->Root();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Status, core::BlockStatusDirectlyFinalized);
  EXPECT_EQ(root->Hash(), testutil::RootBlock()->Hash());
  auto a = s.chain->AddBlock(MakeBlock(1, root->Hash()));
  ASSERT_TRUE(a.Err.ok());
  // Across a restart the root is found, not added again, and keeps its children.
  s.Close();
  // Open hands NewChain a newly built root block again. Had it been stored over the old record,
  // the link to a would be lost, so the one child below shows which record was kept.
  s.Open();
  root = s.chain->Root();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Status, core::BlockStatusDirectlyFinalized);
  ASSERT_EQ(root->Children.size(), 1u);
  EXPECT_EQ(root->Children[0], a.Block->Hash());
}

// A refused block must leave no changed record, second link or height entry. For a duplicate
// AddBlock still returns the stored block beside the error; for a chain ID mismatch it returns
// none.
TEST(Chain, AddBlockRefusalsWriteNothing) {
  Store s;
  auto root = s.chain->Root();
  auto b = MakeBlock(1, root->Hash());
  auto first = s.chain->AddBlock(b);
  ASSERT_TRUE(first.Err.ok()) << first.Err.message();
  EXPECT_EQ(first.Block->Status, core::BlockStatusPending);

  EXPECT_TRUE(s.chain->MarkBlockHasValidatorUpdate(b->Hash())->HasValidatorUpdate);
  EXPECT_EQ(s.chain->MarkBlockInvalid(b->Hash())->Status, core::BlockStatusInvalid);
  // The status is left at Valid for the duplicate below: had AddBlock written the record afresh,
  // it would read Pending again.
  EXPECT_EQ(s.chain->MarkBlockValid(b->Hash())->Status, core::BlockStatusValid);
  EXPECT_TRUE((*s.chain->FindBlock(b->Hash()))->HasValidatorUpdate) << "marks are stored";
  auto again = s.chain->AddBlock(b);
  ASSERT_FALSE(again.Err.ok());
  std::string upper = BytesToHex(b->Hash());
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(again.Err.message(), "Block has already been added: " + upper);
  ASSERT_TRUE(again.Block);
  EXPECT_EQ(again.Block->Status, core::BlockStatusValid) << "the stored record, unchanged";
  EXPECT_EQ(s.chain->Root()->Children.size(), 1u) << "not linked twice";

  auto other = MakeBlock(1, root->Hash(), 9);
  other->BlockHeader->ChainID = "mainnet";
  auto refused = s.chain->AddBlock(other);
  EXPECT_EQ(refused.Err.message(), "ChainID mismatch: block.ChainID(mainnet) != testnet");
  EXPECT_FALSE(refused.Block);
  EXPECT_FALSE(s.chain->FindBlock(other->Hash()));
  EXPECT_EQ(s.chain->FindBlocksByHeight(1).size(), 1u);
}

// Links are made from both sides. A block that arrives after its parent is appended to the
// parent's Children; a parent that arrives late picks up its waiting children from the height
// index, one above its own height.
TEST(Chain, ChildrenLinkWhicheverArrivesFirst) {
  Store s;
  auto root = s.chain->Root();
  auto parent = MakeBlock(1, root->Hash());
  auto child1 = MakeBlock(2, parent->Hash(), 1);
  auto child2 = MakeBlock(2, parent->Hash(), 2);
  // It shares the children's height but not their parent, so the height scan has to match on
  // Parent as well.
  auto stranger = MakeBlock(2, H(9), 3);
  ASSERT_TRUE(s.chain->AddBlock(child1).Err.ok());
  ASSERT_TRUE(s.chain->AddBlock(stranger).Err.ok());
  EXPECT_TRUE(s.chain->IsOrphan(*child1));
  ASSERT_TRUE(s.chain->AddBlock(parent).Err.ok());
  EXPECT_FALSE(s.chain->IsOrphan(*child1));
  ASSERT_TRUE(s.chain->AddBlock(child2).Err.ok());
  auto p = s.chain->FindBlock(parent->Hash());
  ASSERT_TRUE(p);
  ASSERT_EQ((*p)->Children.size(), 2u);
  EXPECT_EQ((*p)->Children[0], child1->Hash()) << "the early child, by the height scan";
  EXPECT_EQ((*p)->Children[1], child2->Hash());

  // The height index lists each hash once, in order.
  s.chain->AddBlockByHeightIndex(2, child1->Hash());
  auto at2 = s.chain->FindBlocksByHeight(2);
  ASSERT_EQ(at2.size(), 3u);
  EXPECT_EQ(at2[0]->Hash(), child1->Hash());
  EXPECT_EQ(at2[1]->Hash(), stranger->Hash());
  EXPECT_EQ(at2[2]->Hash(), child2->Hash());

  // A dead link goes; the others keep their order.
  core::ExtendedBlock rec = **p;
  // The dead link goes in front, so dropping it moves both live links and shows that their order
  // holds.
  rec.Children.insert(rec.Children.begin(), H(7));
  s.chain->FixMissingChildren(rec);
  EXPECT_EQ((*s.chain->FindBlock(parent->Hash()))->Children, (*p)->Children);

  EXPECT_EQ(
      s.chain->PrintBranch(child2->Hash()),
      "[" + child2->Hash().Hex() + " " + parent->Hash().Hex() + " " + root->Hash().Hex() + "]");
  EXPECT_EQ(s.chain->PrintBranch(H(5)), "[]");
}

TEST(Chain, BestBlockByHeight) {
  struct Case {
    std::vector<uint8_t> statuses;
    int want;  // index of the answer, -1 for none
  };
  // {3, 3} gives 0: between equals the first indexed block stays. {0, 3, 3, 5} gives 3: a later
  // block wins when its status ranks higher. {2, 7} gives none, as neither status is eligible, and
  // so {2, 0} passes over its first block and gives 1.
  const Case cases[] = {
      {{0, 3}, 1}, {{3, 3}, 0}, {{0, 3, 3, 5}, 3}, {{2, 7}, -1},
      {{1, 0}, 0}, {{2, 0}, 1}, {{6, 4}, 0},       {{}, -1},
  };
  for (size_t ci = 0; ci < std::size(cases); ++ci) {
    const auto& c = cases[ci];
    SCOPED_TRACE(ci);
    Store s;
    std::vector<common::Hash> hashes;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      auto b = MakeBlock(5, H(1), i);
      auto r = s.chain->AddBlock(b);
      ASSERT_TRUE(r.Err.ok());
      // AddBlock leaves a new block Pending, so the status under test is set afterwards and saved
      // over that record.
      r.Block->Status = BlockStatus(c.statuses[i]);
      s.chain->SaveBlock(*r.Block);
      hashes.push_back(b->Hash());
    }
    auto best = s.chain->FindBestBlockByHeight(5);
    if (c.want < 0) {
      EXPECT_FALSE(best);
    } else {
      ASSERT_TRUE(best);
      EXPECT_EQ(best->Hash(), hashes[c.want]);
    }
  }
}

TEST(Chain, FinalizeWalksToTheFirstFinalAncestor) {
  Store s;
  auto root = s.chain->Root();
  std::vector<std::shared_ptr<core::Block>> blocks;
  common::Hash parent = root->Hash();
  for (uint64_t h = 1; h <= 4; ++h) {
    blocks.push_back(MakeBlock(h, parent));
    ASSERT_TRUE(s.chain->AddBlock(blocks.back()).Err.ok());
    parent = blocks.back()->Hash();
  }
  // A committed block is not yet final, so the walk must go on through it and change its status.
  s.chain->CommitBlock(blocks[0]->Hash());
  // blocks[i] is at height i + 1, so this starts at height 3. That block becomes directly
  // finalized, those at 2 and 1 indirectly. The walk follows parents only, which leaves height 4
  // Pending.
  ASSERT_TRUE(s.chain->FinalizePreviousBlocks(blocks[2]->Hash()));
  auto status = [&](size_t i) { return (*s.chain->FindBlock(blocks[i]->Hash()))->Status; };
  EXPECT_EQ(status(2), core::BlockStatusDirectlyFinalized);
  EXPECT_EQ(status(1), core::BlockStatusIndirectlyFinalized);
  EXPECT_EQ(status(0), core::BlockStatusIndirectlyFinalized);
  EXPECT_EQ(status(3), core::BlockStatusPending);
  EXPECT_EQ(s.chain->Root()->Status, core::BlockStatusDirectlyFinalized) << "stops at the root";

  // A disposed block ends the walk with an error; what was set stays.
  Store d;
  auto a = MakeBlock(1, d.chain->Root()->Hash());
  auto b = MakeBlock(2, a->Hash());
  ASSERT_TRUE(d.chain->AddBlock(a).Err.ok());
  ASSERT_TRUE(d.chain->AddBlock(b).Err.ok());
  auto ra = *d.chain->FindBlock(a->Hash());
  ra->Status = core::BlockStatusDisposed;
  d.chain->SaveBlock(*ra);
  // b is finalized and saved before its parent a is examined, so an error from this call does not
  // mean that nothing changed.
  auto st = d.chain->FinalizePreviousBlocks(b->Hash());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Cannot finalize disposed branch");
  EXPECT_EQ((*d.chain->FindBlock(b->Hash()))->Status, core::BlockStatusDirectlyFinalized);
  // A missing block or the zero hash ends it quietly.
  EXPECT_TRUE(d.chain->FinalizePreviousBlocks(H(4)));
  EXPECT_TRUE(d.chain->FinalizePreviousBlocks(common::Hash()));

  // Marking is stricter than finalizing: a hash without a record panics here, while the walk above
  // returned success.
  EXPECT_THROW(d.chain->MarkBlockValid(H(4)), corvex::log::PanicError);
}

// IsDescendant takes the ancestor first. Its search is bounded, so false can mean that the blocks
// are unrelated or that the ancestor is too far up.
TEST(Chain, DescendantsWithin2000Blocks) {
  Store s;
  common::Hash first = s.chain->Root()->Hash();
  common::Hash parent = first;
  std::vector<common::Hash> hashes = {first};
  for (uint64_t h = 1; h <= 2000; ++h) {
    auto b = MakeBlock(h, parent);
    ASSERT_TRUE(s.chain->AddBlock(b).Err.ok()) << "height " << h;
    parent = b->Hash();
    hashes.push_back(parent);
  }
  EXPECT_TRUE(s.chain->IsDescendant(hashes[2000], hashes[2000]));
  EXPECT_TRUE(s.chain->IsDescendant(hashes[1], hashes[2000])) << "1999 generations up";
  // The search covers 2000 blocks, the starting one included: from height 2000 it gets down to
  // height 1. The root at height 0 is a true ancestor, yet the answer is false.
  EXPECT_FALSE(s.chain->IsDescendant(hashes[0], hashes[2000])) << "2000 generations up";
  EXPECT_FALSE(s.chain->IsDescendant(hashes[5], hashes[4]));
  EXPECT_FALSE(s.chain->IsDescendant(hashes[1], H(9)));
}

crypto::PrivateKey Key() {
  std::vector<uint8_t> b(32, 0x42);
  return *crypto::PrivateKeyFromBytes(b);
}

// A smart-contract transaction signed as an Ethereum wallet signs it for block height h.
common::Bytes EthSignedContractTx(uint64_t height, uint64_t sequence) {
  crypto::PrivateKey key = Key();
  lt::SmartContractTx tx;
  tx.From.Address = key.PublicKey().Address();
  tx.From.Sequence = sequence;
  tx.GasLimit = 50000;
  tx.GasPrice = mpz_class(4000000000000);
  // Signing comes after the fields are set, because the signing hash covers them. crypto::Sign
  // leaves a recovery id of 0 or 1 in the last of its 65 bytes; adding 27 gives Ethereum's 27 or
  // 28.
  auto sig = crypto::Sign(tx.EthSigningHash(testutil::kChainID, height), *key.ecdsa());
  (*sig)[64] += 27;
  tx.From.Signature = crypto::Signature(*sig);
  return *lt::TxToBytes(tx);
}

TEST(Chain, TransactionIndexKeepsTheFirstBlockUntilFinalized) {
  Store s;
  common::Bytes send = *lt::TxToBytes(lt::SendTx());
  // Signed for height 3, the height of a, because the signing hash is recomputed from the header
  // of the block that holds the transaction.
  common::Bytes contract = EthSignedContractTx(3, 0);
  lt::SmartContractTx notEth;
  // 64 bytes are one short of r, s and v, so no Ethereum hash can be worked out; AddBlock must
  // still accept the block.
  notEth.From.Signature = crypto::Signature(std::vector<uint8_t>(64, 1));
  common::Bytes plainContract = *lt::TxToBytes(notEth);

  auto a = MakeBlock(3, H(1), 1, {send, contract, plainContract});
  auto b = MakeBlock(3, H(1), 2, {plainContract, send});
  ASSERT_TRUE(s.chain->AddBlock(a).Err.ok());
  ASSERT_TRUE(s.chain->AddBlock(b).Err.ok()) << "a non-Ethereum contract transaction is fine";

  auto found = s.chain->FindTxByHash(crypto::Keccak256(send));
  ASSERT_TRUE(found.Found);
  EXPECT_EQ(found.Block->Hash(), a->Hash());
  EXPECT_EQ(found.Tx, send);

  // The Ethereum hash finds the same entry.
  auto ethHash = CalcEthTxHash(*found.Block, contract);
  ASSERT_TRUE(ethHash) << ethHash.error().message();
  auto byEth = s.chain->FindTxByHash(*ethHash);
  ASSERT_TRUE(byEth.Found);
  EXPECT_EQ(byEth.Tx, contract);
  EXPECT_FALSE(s.chain->FindTxByHash(H(8)).Found);

  // Finalizing b moves the shared transactions' entries to it.
  ASSERT_TRUE(s.chain->FinalizePreviousBlocks(b->Hash()));
  found = s.chain->FindTxByHash(crypto::Keccak256(send));
  ASSERT_TRUE(found.Found);
  EXPECT_EQ(found.Block->Hash(), b->Hash());
  // send is at place 0 in a but at place 1 in b, so the entry's Index has to move together with
  // its BlockHash. The old Index would point at plainContract.
  EXPECT_EQ(found.Tx, send);
  // Only a holds this transaction, so finalizing b leaves its entry alone.
  EXPECT_EQ(s.chain->FindTxByHash(crypto::Keccak256(contract)).Block->Hash(), a->Hash());
}

TEST(Chain, RemoveBlockTakesOutTheRecordItsIndexEntriesAndItsLink) {
  Store s;
  common::Bytes send = *lt::TxToBytes(lt::SendTx());
  common::Bytes contract = EthSignedContractTx(3, 0);
  lt::SendTx withFee;
  withFee.Fee = lt::NewCoins(0, 7);
  common::Bytes own = *lt::TxToBytes(withFee);
  auto parent = MakeBlock(2, s.chain->Root()->Hash());
  auto a = MakeBlock(3, parent->Hash(), 1, {send, contract, own});
  auto b = MakeBlock(3, parent->Hash(), 2, {send});  // shares `send`, indexed under a
  for (const auto& blk : {parent, a, b}) ASSERT_TRUE(s.chain->AddBlock(blk).Err.ok());
  auto ethHash = CalcEthTxHash(**s.chain->FindBlock(a->Hash()), contract);
  ASSERT_TRUE(ethHash);
  ASSERT_EQ((*s.chain->FindBlock(parent->Hash()))->Children.size(), 2u);

  s.chain->RemoveBlock(a->Hash());
  EXPECT_FALSE(s.chain->FindBlock(a->Hash())) << "the record";
  auto atThree = s.chain->FindBlocksByHeight(3);
  ASSERT_EQ(atThree.size(), 1u) << "the height entry keeps the other block";
  EXPECT_EQ(atThree[0]->Hash(), b->Hash());
  EXPECT_EQ((*s.chain->FindBlock(parent->Hash()))->Children, std::vector<common::Hash>{b->Hash()})
      << "the parent's link";
  EXPECT_FALSE(s.chain->FindTxByHash(crypto::Keccak256(contract)).Found);
  EXPECT_FALSE(s.chain->FindTxByHash(*ethHash).Found) << "the Ethereum hash too";
  EXPECT_FALSE(s.chain->FindTxByHash(crypto::Keccak256(own)).Found);
  // `send`'s entry named a, so it goes; b's copy was never indexed (the first block
  // keeps an entry), which is as the index has always been.
  EXPECT_FALSE(s.chain->FindTxByHash(crypto::Keccak256(send)).Found);

  s.chain->RemoveBlock(b->Hash());
  EXPECT_TRUE(s.chain->FindBlocksByHeight(3).empty());
  // A stored empty list would also make FindBlocksByHeight return nothing, so the key itself is
  // looked up.
  EXPECT_FALSE(s.db->Get(BlockByHeightIndexKey(3))) << "an emptied height entry goes";
  s.chain->RemoveBlock(b->Hash());  // absent: nothing happens
  s.chain->RemoveBlock(s.chain->Root()->Hash());
  EXPECT_TRUE(s.chain->Root()) << "the root stays";
}

TEST(Chain, ReceiptsAndBalanceChanges) {
  Store s;
  auto block = MakeBlock(2, H(1));
  lt::SendTx tx;
  tx.Fee = lt::NewCoins(0, 5);
  common::Hash txHash = crypto::Keccak256(*lt::TxToBytes(tx));
  lt::Log log{common::Address(), {H(3)}, common::Bytes{1}};
  lt::BalanceChange change{common::Address(), 1, true, mpz_class(9)};
  // One call writes two kinds of record. The receipt is filed under block hash plus transaction
  // hash and also under the transaction hash alone; the balance changes only under the pair, as
  // the lookups with H(5) show.
  s.chain->AddTxReceipt(block.get(), tx, {log}, {change}, common::Bytes{7}, common::Address(),
                        21000, Error("execution reverted"));
  auto [r, ok] = s.chain->FindTxReceiptByHash(block->Hash(), txHash);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.TxHash, txHash);
  EXPECT_EQ(r.GasUsed, 21000u);
  EXPECT_EQ(r.EvmErr, "execution reverted");
  ASSERT_EQ(r.Logs.size(), 1u);
  // Another block's hash falls back to the receipt under "txr/" alone.
  auto [legacy, ok2] = s.chain->FindTxReceiptByHash(H(5), txHash);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(legacy.GasUsed, 21000u);
  auto [bc, ok3] = s.chain->FindTxBalanceChangesByHash(block->Hash(), txHash);
  ASSERT_TRUE(ok3);
  ASSERT_EQ(bc.BalanceChanges.size(), 1u);
  EXPECT_EQ(bc.BalanceChanges[0].Delta, 9);
  EXPECT_FALSE(s.chain->FindTxBalanceChangesByHash(H(5), txHash).second);
  EXPECT_FALSE(s.chain->FindTxReceiptByHash(H(5), H(6)).second);

  EXPECT_THROW(s.chain->AddTxReceipt(nullptr, tx, {}, {}, {}, {}, 0, Error()),
               corvex::log::PanicError);
  lt::SendTx negative;
  // RLP has no form for a negative number, so this fee leaves no encoded bytes and no transaction
  // hash to file the receipt under.
  negative.Fee = lt::NewCoins(-1, 0);
  EXPECT_THROW(s.chain->AddTxReceipt(block.get(), negative, {}, {}, {}, {}, 0, Error()),
               corvex::log::PanicError);
}

TEST(Chain, VoteIndex) {
  Store s;
  core::Vote v;
  v.Block = H(1);
  v.Epoch = 3;
  v.ID[19] = 1;
  s.chain->AddVoteToIndex(v);
  v.Height = 9;  // same voter, block and epoch: replaces
  s.chain->AddVoteToIndex(v);
  v.ID[19] = 2;
  s.chain->AddVoteToIndex(v);
  core::Vote zero;
  zero.ID[19] = 3;
  s.chain->AddVoteToIndex(zero);
  auto set = s.chain->FindVotesByHash(H(1));
  // Three votes went in for H(1) and two remain: the second replaced the first in its place, and
  // the last has another voter ID.
  ASSERT_EQ(set->Size(), 2u);
  EXPECT_EQ(set->Votes()[0].Height, 9u);
  EXPECT_TRUE(s.chain->FindVotesByHash(common::Hash())->IsEmpty());
  s.chain->RemoveVotesByHash(H(1));
  EXPECT_TRUE(s.chain->FindVotesByHash(H(1))->IsEmpty());
}

}  // namespace
}  // namespace corvex::blockchain
