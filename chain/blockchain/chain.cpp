/*
 * Keeps a tree of blocks in a key-value store and answers lookups of blocks, transactions,
 * receipts and votes from it. AddBlock, RemoveBlock and the status marks take mu_ and then call
 * lower-case steps that expect the lock to be held already, because one thread cannot lock a
 * std::shared_mutex twice. Adding and removing a block gather their puts and deletes in a Writes
 * batch that goes out in one Commit, while status marks, finalization, receipts and votes go
 * straight to the store. Blocks may arrive before or after their parents, since addBlock makes the
 * parent-child link from whichever side comes second.
 */
#include "chain/blockchain/chain.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <set>

#include "chain/blockchain/eth_tx_hash.h"
#include "chain/blockchain/logger.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/store/database/database.h"

namespace corvex::blockchain {

namespace {

using core::BlockStatus;
using core::ExtendedBlock;

// Statuses above which a block counts as final.
bool IsFinal(BlockStatus s) {
  // This choice steers two callers: FinalizePreviousBlocks stops its walk at such a block, and
  // FindBestBlockByHeight returns one at once.
  return s == core::BlockStatusDirectlyFinalized || s == core::BlockStatusIndirectlyFinalized ||
         s == core::BlockStatusTrusted;
}

// A block without a header reads as one with default fields. The fallback is static so that the
// returned reference stays valid; otherwise the reference lives only as long as the block's
// header.
const core::BlockHeader& HeaderOf(const core::Block& b) {
  static const core::BlockHeader kEmpty;
  return b.BlockHeader ? *b.BlockHeader : kEmpty;
}

std::string UpperHex(const common::Hash& h) {
  std::string s = common::FormatHash(h, 'X');
  return s;
}

}  // namespace

// Reads go to the store and do not see what the batch holds, so keys remembers what the operation
// has already touched. Deletes are recorded as well as puts: addTxsToIndex uses the set to skip a
// repeated transaction, RemoveBlock to delete a key once.
struct Chain::Writes {
  explicit Writes(kvstore::KVStore* store) : batch(store->NewBatch()) {}
  kvstore::KVStore::Batch batch;
  std::set<Key> keys;  // the keys put so far

  void Commit() {
    if (Status st = batch.Write(); !st) Logger().Panic(st.error().message());
  }
};

// A null w sends the value directly to the store. Panic throws, so a key is recorded only after
// its put succeeded.
template <typename T>
void Chain::put(const Key& key, const T& value, Writes* w) {
  Status st = w ? w->batch.Put(key, value) : store_->Put(key, value);
  if (!st) Logger().Panic(st.error().message());
  if (w) w->keys.insert(key);
}

// Unlike put, this needs a non-null w: there is no direct path to the store.
void Chain::del(const Key& key, Writes* w) {
  if (Status st = w->batch.Delete(key); !st) Logger().Panic(st.error().message());
  w->keys.insert(key);
}

// The root must not be null. The calls below each take mu_ themselves, so it must not be held
// here. When the root is already stored and final, finalization returns at once without writing.
std::unique_ptr<Chain> Chain::NewChain(std::string chainID, kvstore::KVStore* store,
                                       std::shared_ptr<core::Block> root) {
  std::unique_ptr<Chain> chain(new Chain(std::move(chainID), store));
  common::Hash h = HeaderOf(*root).Hash();
  if (!chain->FindBlock(h)) {
    Logger().Info("Root block is not found in chain. Adding block.", {{"Hash", h.Hex()}});
    AddResult r = chain->AddSnapshotRoot(root);
    if (!r.Err.ok()) Logger().Fatal(r.Err.message());
  }
  (void)chain->FinalizePreviousBlocks(h);
  // Set last; from here on RemoveBlock refuses this hash.
  chain->root_ = h;
  return chain;
}

std::shared_ptr<ExtendedBlock> Chain::Root() {
  auto r = FindBlock(root_);
  return r ? *r : nullptr;
}

AddResult Chain::AddBlock(std::shared_ptr<core::Block> block) {
  std::unique_lock lock(mu_);
  return addBlock(std::move(block), false);
}

AddResult Chain::AddSnapshotRoot(std::shared_ptr<core::Block> block) {
  std::unique_lock lock(mu_);
  return addBlock(std::move(block), true);
}

// Needs mu_ held exclusively, as it reads the parent and the height entry and writes them back
// changed. Both early returns come before anything is put in the batch.
AddResult Chain::addBlock(std::shared_ptr<core::Block> block, bool snapshot) {
  const core::BlockHeader& header = HeaderOf(*block);
  if (header.ChainID != chainID_) {
    return {nullptr, Error(fmt::format("ChainID mismatch: block.ChainID({}) != {}", header.ChainID,
                                       chainID_))};
  }
  common::Hash hash = header.Hash();
  if (auto stored = findBlock(hash)) {
    return {*stored, Error(fmt::format("Block has already been added: {}", UpperHex(hash)))};
  }
  Writes w(store_);
  // A parent that is not stored yet is no error: the link is made when the parent arrives, by the
  // scan of the next height below.
  if (!snapshot && !header.Parent.IsEmpty()) {
    if (auto parent = findBlock(header.Parent)) {
      (*parent)->Children.push_back(hash);
      saveBlock(**parent, &w);
    }
  }
  auto record = std::make_shared<ExtendedBlock>();
  record->Block = block;
  record->Status = core::BlockStatusPending;
  // Children that arrived before their parent.
  for (const auto& child : findBlocksByHeight(header.Height + 1)) {
    // If a block of height 8 came before its parent of height 7, adding the parent scans height 8
    // and picks it up here. Blocks of height 8 with another parent are passed over.
    if (child->Block && HeaderOf(*child->Block).Parent == hash)
      record->Children.push_back(child->Hash());
  }
  saveBlock(*record, &w);
  addBlockByHeightIndex(header.Height, hash, &w);
  // Without force, a transaction already indexed under another block keeps that entry; finalizing
  // this block later takes it over.
  addTxsToIndex(*record, false, &w);
  w.Commit();
  return {record, Error()};
}

// The removed block's children stay stored and still name it as parent. Should the block be added
// again, addBlock finds them at the next height and rebuilds its Children.
void Chain::RemoveBlock(const common::Hash& hash) {
  std::unique_lock lock(mu_);
  if (hash == root_) return;
  auto stored = findBlock(hash);
  if (!stored || !(*stored)->Block) return;
  const ExtendedBlock& record = **stored;
  const core::BlockHeader& header = HeaderOf(*record.Block);
  Writes w(store_);
  del(BlockKey(hash), &w);

  Key heightKey = BlockByHeightIndexKey(header.Height);
  BlockByHeightIndexEntry entry;
  if (store_->Get(heightKey, &entry)) {
    std::erase(entry.Blocks, hash);
    if (entry.Blocks.empty()) {
      del(heightKey, &w);
    } else {
      put(heightKey, entry, &w);
    }
  }

  if (!header.Parent.IsEmpty()) {
    if (auto parent = findBlock(header.Parent)) {
      // std::erase returns how many links it removed, so a parent that did not list the block, as
      // with one added by AddSnapshotRoot, is not rewritten.
      if (std::erase((*parent)->Children, hash) != 0) saveBlock(**parent, &w);
    }
  }

  // Only the entries that name this block: another block holding the same transaction
  // keeps its own.
  for (const common::Bytes& raw : record.Block->Txs) {
    std::vector<Key> keys{TxIndexKey(crypto::Keccak256(raw))};
    if (!raw.empty() && raw[0] == ledger::types::TxSmartContract) {
      if (auto eth = CalcEthTxHash(record, raw)) keys.push_back(TxIndexKey(*eth));
    }
    for (const Key& key : keys) {
      // The same transaction may occur twice in the block; its key is already in the batch the
      // second time.
      if (w.keys.count(key)) continue;
      TxIndexEntry existing;
      if (store_->Get(key, &existing) && existing.BlockHash == hash) del(key, &w);
    }
  }
  w.Commit();
}

Expected<std::shared_ptr<ExtendedBlock>> Chain::FindBlock(const common::Hash& hash) {
  std::shared_lock lock(mu_);
  return findBlock(hash);
}

Expected<std::shared_ptr<ExtendedBlock>> Chain::findBlock(const common::Hash& hash) {
  auto record = std::make_shared<ExtendedBlock>();
  if (Status st = store_->Get(BlockKey(hash), record.get()); !st) return Fail(st.error());
  return record;
}

std::vector<std::shared_ptr<ExtendedBlock>> Chain::FindBlocksByHeight(uint64_t height) {
  std::shared_lock lock(mu_);
  return findBlocksByHeight(height);
}

// A hash whose record cannot be read is skipped, so the result may be shorter than the height's
// entry.
std::vector<std::shared_ptr<ExtendedBlock>> Chain::findBlocksByHeight(uint64_t height) {
  BlockByHeightIndexEntry entry;
  if (!store_->Get(BlockByHeightIndexKey(height), &entry)) entry.Blocks.clear();
  std::vector<std::shared_ptr<ExtendedBlock>> out;
  for (const common::Hash& h : entry.Blocks) {
    if (auto b = findBlock(h)) out.push_back(*b);
  }
  return out;
}

std::shared_ptr<ExtendedBlock> Chain::FindBestBlockByHeight(uint64_t height) {
  std::shared_lock lock(mu_);
  std::shared_ptr<ExtendedBlock> candidate;
  for (auto& b : findBlocksByHeight(height)) {
    if (IsFinal(b->Status)) return b;
    if (b->Status == core::BlockStatusPending || b->Status == core::BlockStatusValid ||
        b->Status == core::BlockStatusCommitted) {
      // The strict comparison keeps the earlier of two equals. With a valid block (1) followed by
      // a committed one (3), the committed one replaces it; in the reverse order it stays.
      if (!candidate || candidate->Status.value < b->Status.value) candidate = b;
    }
  }
  return candidate;
}

void Chain::AddBlockByHeightIndex(uint64_t height, const common::Hash& hash) {
  addBlockByHeightIndex(height, hash, nullptr);
}

// The check for a hash already listed lets FixBlockIndex repeat this without making duplicates.
void Chain::addBlockByHeightIndex(uint64_t height, const common::Hash& hash, Writes* w) {
  Key key = BlockByHeightIndexKey(height);
  BlockByHeightIndexEntry entry;
  if (!store_->Get(key, &entry)) entry.Blocks.clear();
  for (const common::Hash& h : entry.Blocks) {
    if (h == hash) return;
  }
  entry.Blocks.push_back(hash);
  put(key, entry, w);
}

// Needs mu_ held exclusively, since the whole record is read, changed and written back. Panic
// throws on a missing block, so mark runs only on a record that was read.
std::shared_ptr<ExtendedBlock> Chain::markBlock(const common::Hash& hash,
                                                const std::function<void(ExtendedBlock&)>& mark) {
  auto b = findBlock(hash);
  if (!b)
    Logger().Panic(fmt::format("Failed to find block {}: {}", hash.Hex(), b.error().message()));
  mark(**b);
  saveBlock(**b);
  return *b;
}

std::shared_ptr<ExtendedBlock> Chain::markBlock(const common::Hash& hash, BlockStatus s) {
  return markBlock(hash, [s](ExtendedBlock& b) { b.Status = s; });
}

std::shared_ptr<ExtendedBlock> Chain::MarkBlockValid(const common::Hash& hash) {
  std::unique_lock lock(mu_);
  return markBlock(hash, core::BlockStatusValid);
}

std::shared_ptr<ExtendedBlock> Chain::MarkBlockInvalid(const common::Hash& hash) {
  std::unique_lock lock(mu_);
  return markBlock(hash, core::BlockStatusInvalid);
}

void Chain::CommitBlock(const common::Hash& hash) {
  std::unique_lock lock(mu_);
  markBlock(hash, core::BlockStatusCommitted);
}

std::shared_ptr<ExtendedBlock> Chain::MarkBlockHasValidatorUpdate(const common::Hash& hash) {
  std::unique_lock lock(mu_);
  return markBlock(hash, [](ExtendedBlock& b) { b.HasValidatorUpdate = true; });
}

// With 5 <- 6 <- 7 and 5 already final, finalizing 7 gives 7 status 4 and 6 status 5, then stops
// at 5. A hash that is unknown or already final returns success with nothing written.
Status Chain::FinalizePreviousBlocks(const common::Hash& hash) {
  std::unique_lock lock(mu_);
  BlockStatus status = core::BlockStatusDirectlyFinalized;
  common::Hash h = hash;
  while (!h.IsEmpty()) {
    auto b = findBlock(h);
    if (!b || IsFinal((*b)->Status)) return {};
    if ((*b)->Status == core::BlockStatusDisposed) return Fail("Cannot finalize disposed branch");
    (*b)->Status = status;
    saveBlock(**b);
    // AddTxsToIndex takes no lock, so it may be called with mu_ held. Force makes a finalized
    // block's entries replace those of a competing branch that holds the same transactions.
    AddTxsToIndex(**b, true);
    h = (*b)->Block ? HeaderOf(*(*b)->Block).Parent : common::Hash();
    status = core::BlockStatusIndirectlyFinalized;
  }
  return {};
}

bool Chain::IsOrphan(const core::Block& block) { return !FindBlock(HeaderOf(block).Parent); }

// The first pass tests descendant itself, so 2000 passes reach 1999 ancestors. False can also mean
// that the limit was reached or a block on the way could not be read. The lock is released between
// steps.
bool Chain::IsDescendant(const common::Hash& ancestor, const common::Hash& descendant) {
  common::Hash h = descendant;
  for (int i = 0; i < 2000; ++i) {
    if (h == ancestor) return true;
    auto b = FindBlock(h);
    if (!b) return false;
    h = (*b)->Block ? HeaderOf(*(*b)->Block).Parent : common::Hash();
  }
  return false;
}

// The walk has no step limit and ends at the first parent that is not stored.
std::string Chain::PrintBranch(const common::Hash& hash) {
  std::string out;
  common::Hash h = hash;
  while (true) {
    auto b = FindBlock(h);
    if (!b) break;
    if (!out.empty()) out += ' ';
    out += (*b)->Hash().Hex();
    h = (*b)->Block ? HeaderOf(*(*b)->Block).Parent : common::Hash();
  }
  return "[" + out + "]";
}

void Chain::SaveBlock(const ExtendedBlock& block) { saveBlock(block); }

void Chain::saveBlock(const ExtendedBlock& block, Writes* w) {
  put(BlockKey(block.Hash()), block, w);
}

void Chain::FixBlockIndex(const ExtendedBlock& block) {
  std::unique_lock lock(mu_);
  AddBlockByHeightIndex(block.Block ? HeaderOf(*block.Block).Height : 0, block.Hash());
  AddTxsToIndex(block, false);
}

// Changes the caller's record as well as the stored one, and writes it whole, so the caller should
// pass a current copy. The order of the remaining children is kept.
void Chain::FixMissingChildren(ExtendedBlock& block) {
  std::unique_lock lock(mu_);
  std::vector<common::Hash> kept;
  for (const common::Hash& child : block.Children) {
    if (findBlock(child)) {
      kept.push_back(child);
    } else {
      Logger().Warnf("Removing dead link from block {} to block {}", block.Hash().Hex(),
                     child.Hex());
    }
  }
  block.Children = std::move(kept);
  saveBlock(block);
}

void Chain::AddTxsToIndex(const ExtendedBlock& block, bool force) {
  addTxsToIndex(block, force, nullptr);
}

// Each entry holds the block hash, height and position: the second transaction of a block at
// height 9 gets height 9, index 1. FindTxByHash uses that position to pick the bytes out of the
// block.
void Chain::addTxsToIndex(const ExtendedBlock& block, bool force, Writes* w) {
  if (!block.Block) return;
  const core::BlockHeader& header = HeaderOf(*block.Block);
  const common::Hash blockHash = block.Hash();
  for (size_t i = 0; i < block.Block->Txs.size(); ++i) {
    const common::Bytes& raw = block.Block->Txs[i];
    TxIndexEntry entry{blockHash, header.Height, i};
    Key key = TxIndexKey(crypto::Keccak256(raw));
    if (!force) {
      // The store cannot show entries still in the batch. If positions 0 and 2 hold equal bytes,
      // this keeps index 0.
      if (w && w->keys.count(key)) continue;  // put earlier in this operation
      TxIndexEntry existing;
      Status st = store_->Get(key, &existing);
      // Only a definite "not found" leads to a write; an existing entry or any other read error
      // leaves the key alone.
      if (st || !st.error().Is(store::ErrKeyNotFound)) continue;
    }
    put(key, entry, w);
    insertEthTxHash(block, raw, entry, w);
  }
}

void Chain::insertEthTxHash(const ExtendedBlock& block, std::span<const uint8_t> rawTx,
                            const TxIndexEntry& entry, Writes* w) {
  // Only a smart-contract transaction (its wire form begins with its type code, 07) has an
  // Ethereum hash; the others need not be decoded to learn that.
  if (rawTx.empty() || rawTx[0] != ledger::types::TxSmartContract) return;
  auto h = CalcEthTxHash(block, rawTx);
  if (!h) return;  // not an Ethereum-form transaction: its own hash is enough
  put(TxIndexKey(*h), entry, w);
}

// The entry is read without mu_ and the block under its own shared lock, so a block removed
// between the two reads gives a plain "not found".
FoundTx Chain::FindTxByHash(const common::Hash& hash) {
  TxIndexEntry entry;
  if (Status st = store_->Get(TxIndexKey(hash), &entry); !st) {
    if (!st.error().Is(store::ErrKeyNotFound))
      Logger().Errorf("Failed to read the index of transaction {}: {}", hash.Hex(),
                      st.error().message());
    return {};
  }
  auto b = FindBlock(entry.BlockHash);
  if (!b) {
    if (b.error().Is(store::ErrKeyNotFound)) return {};
    Logger().Panic(
        fmt::format("Failed to read block {}: {}", entry.BlockHash.Hex(), b.error().message()));
  }
  // An index past the block's list only arises in a damaged store: not found.
  if (!(*b)->Block || entry.Index >= (*b)->Block->Txs.size()) return {};
  return {(*b)->Block->Txs[entry.Index], *b, true};
}

void Chain::AddTxReceipt(const core::Block* block, const ledger::types::Tx& tx,
                         std::vector<ledger::types::Log> logs,
                         std::vector<ledger::types::BalanceChange> balanceChanges,
                         common::Bytes evmRet, const common::Address& contractAddress,
                         uint64_t gasUsed, const Error& evmErr) {
  auto raw = ledger::types::TxToBytes(tx);
  if (!raw) Logger().Panic(fmt::format("Failed to encode transaction: {}", raw.error().message()));
  common::Hash txHash = crypto::Keccak256(*raw);
  std::string errText = evmErr.ok() ? std::string() : evmErr.message();
  // evmRet is copied here and moved into changes next; moving it first would leave the receipt
  // without it.
  TxReceiptEntry receipt{txHash, std::move(logs), evmRet, contractAddress, gasUsed, errText};
  TxBalanceChangesEntry changes{
      txHash, std::move(balanceChanges), std::move(evmRet), contractAddress, gasUsed, errText};
  if (block == nullptr) Logger().Panic("AddTxReceipt: block is nil");
  common::Hash blockHash = block->Hash();
  put(TxReceiptKey(blockHash, txHash), receipt);
  // This key lacks the block hash, so a later receipt for the same transaction in another block
  // replaces it, while the key above keeps one per block.
  put(LegacyTxReceiptKey(txHash), receipt);
  put(TxBalanceChangesKey(blockHash, txHash), changes);
}

std::pair<TxReceiptEntry, bool> Chain::FindTxReceiptByHash(const common::Hash& block,
                                                           const common::Hash& tx) {
  TxReceiptEntry r;
  Status st = store_->Get(TxReceiptKey(block, tx), &r);
  // Only absence leads to the second key; any other read error is logged and reported as not
  // found.
  if (!st && st.error().Is(store::ErrKeyNotFound)) st = store_->Get(LegacyTxReceiptKey(tx), &r);
  if (st) return {std::move(r), true};
  if (!st.error().Is(store::ErrKeyNotFound))
    Logger().Errorf("Failed to read the receipt of transaction {}: {}", tx.Hex(),
                    st.error().message());
  return {TxReceiptEntry{}, false};
}

std::pair<TxBalanceChangesEntry, bool> Chain::FindTxBalanceChangesByHash(const common::Hash& block,
                                                                         const common::Hash& tx) {
  TxBalanceChangesEntry r;
  Status st = store_->Get(TxBalanceChangesKey(block, tx), &r);
  if (st) return {std::move(r), true};
  if (!st.error().Is(store::ErrKeyNotFound))
    Logger().Errorf("Failed to read the balance changes of transaction {}: {}", tx.Hex(),
                    st.error().message());
  return {TxBalanceChangesEntry{}, false};
}

// The whole set is read, extended and written back, so two votes for one block added at the same
// time could lose one.
void Chain::AddVoteToIndex(const core::Vote& vote) {
  if (vote.Block.IsEmpty()) return;
  Key key = VoteSetKey(vote.Block);
  core::VoteSet set;
  if (!store_->Get(key, &set)) set = core::VoteSet();
  set.AddVote(vote);
  put(key, set);
}

std::shared_ptr<core::VoteSet> Chain::FindVotesByHash(const common::Hash& block) {
  auto set = std::make_shared<core::VoteSet>();
  // A failed read returns a fresh set rather than the one passed to Get, so callers get neither
  // null nor a partly filled set.
  if (!store_->Get(VoteSetKey(block), set.get())) return std::make_shared<core::VoteSet>();
  return set;
}

void Chain::RemoveVotesByHash(const common::Hash& block) {
  (void)store_->Delete(VoteSetKey(block));
}

}  // namespace corvex::blockchain
