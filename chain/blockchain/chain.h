// Chain: the node's block tree in the main store, as ExtendedBlock records keyed by block
// hash, with an index of blocks by height, an index of transactions by hash (a smart-
// contract transaction also under its Ethereum hash), transaction receipts, balance
// changes and an index of votes by block. The key layout is in keys.h.
//
// A failed store write, a status mark on a block that is not stored, a block read in
// FindTxByHash that fails other than by absence, and AddTxReceipt without a block or with
// a transaction that cannot be encoded are broken invariants: they are logged at the
// panic level (prefix "blockchain"), which throws log::PanicError. Read errors of the
// indexes count as empty.
//
// Thread safety: the block tree and the height index are guarded by one readers-writer
// lock (W: exclusive, R: shared, as marked). The operations marked "no lock" do their own
// read-modify-write; two of them on the same key must not run at once, which the caller
// ensures. *store must outlive the chain.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chain/blockchain/index_entries.h"
#include "chain/blockchain/keys.h"
#include "chain/common/hash.h"
#include "chain/core/block.h"
#include "chain/core/vote.h"
#include "chain/ledger/types/tx.h"
#include "chain/store/kvstore/kvstore.h"
#include "platform/error/error.h"

namespace corvex::blockchain {

// A stored record and an error, both possibly present: adding a block that is already
// stored gives the stored record with "Block has already been added: %X".
struct AddResult {
  std::shared_ptr<core::ExtendedBlock> Block;
  Error Err;
};

struct FoundTx {
  common::Bytes Tx;
  std::shared_ptr<core::ExtendedBlock> Block;
  bool Found = false;
};

class Chain {
 public:
  // Stores the root when it is not there yet (without a parent link) and finalizes it.
  static std::unique_ptr<Chain> NewChain(std::string chainID, kvstore::KVStore* store,
                                         std::shared_ptr<core::Block> root);
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  const std::string& ChainID() const { return chainID_; }
  // R. The root's record, or null when it cannot be read.
  std::shared_ptr<core::ExtendedBlock> Root();

  // W. "ChainID mismatch: block.ChainID(%s) != %s" (nothing written), or the stored record
  // and "Block has already been added: %X"; else the new record, linked into its parent's
  // and (for children that came first) its own Children, indexed by height and by its
  // transactions.
  AddResult AddBlock(std::shared_ptr<core::Block> block);
  // W. As AddBlock, but never linked into its parent's Children.
  AddResult AddSnapshotRoot(std::shared_ptr<core::Block> block);
  // W. Takes a stored block out again, all at once: its record, its hash in its height's
  // entry (the entry goes when it empties), its link in its parent's Children and the
  // transaction index entries that point at it. An absent block changes nothing. The
  // root cannot be removed.
  void RemoveBlock(const common::Hash& hash);
  // R. The stored record, or the store's error (ErrKeyNotFound when absent).
  Expected<std::shared_ptr<core::ExtendedBlock>> FindBlock(const common::Hash& hash);
  // R. The readable blocks of a height, in index order.
  std::vector<std::shared_ptr<core::ExtendedBlock>> FindBlocksByHeight(uint64_t height);
  // R. The first finalized or trusted block of the height, else the pending, valid or
  // committed one of the highest status (the earliest among equals), else null.
  std::shared_ptr<core::ExtendedBlock> FindBestBlockByHeight(uint64_t height);
  // No lock. Appends hash to the height's entry unless it is there.
  void AddBlockByHeightIndex(uint64_t height, const common::Hash& hash);

  // W. Set the status to 1, 2 or 3 (or the validator-update flag) and save the block.
  std::shared_ptr<core::ExtendedBlock> MarkBlockValid(const common::Hash& hash);
  std::shared_ptr<core::ExtendedBlock> MarkBlockInvalid(const common::Hash& hash);
  std::shared_ptr<core::ExtendedBlock> MarkBlockHasValidatorUpdate(const common::Hash& hash);
  void CommitBlock(const common::Hash& hash);
  // W. Status 4 for the block and 5 for its ancestors up to the first finalized, trusted
  // or unreadable one, re-indexing each one's transactions over other blocks' entries;
  // "Cannot finalize disposed branch" at a block of status 7.
  Status FinalizePreviousBlocks(const common::Hash& hash);

  // R per read. Whether the parent cannot be read.
  bool IsOrphan(const core::Block& block);
  // R per read. Whether ancestor is descendant or one of its first 1999 ancestors.
  bool IsDescendant(const common::Hash& ancestor, const common::Hash& descendant);
  // R per read. "[0x.. 0x.. ...]" from hash up the parents until a read fails.
  std::string PrintBranch(const common::Hash& hash);

  // No lock. Writes the record under its hash; touches no index.
  void SaveBlock(const core::ExtendedBlock& block);
  // W. The height entry and the transaction index of a stored record again.
  void FixBlockIndex(const core::ExtendedBlock& block);
  // W. Drops the children that cannot be read and saves the record.
  void FixMissingChildren(core::ExtendedBlock& block);

  // No lock. Indexes each transaction under its Keccak-256 (and a smart-contract one under
  // its Ethereum hash), leaving an existing entry unless force is set.
  void AddTxsToIndex(const core::ExtendedBlock& block, bool force);
  // R per block read.
  FoundTx FindTxByHash(const common::Hash& hash);

  // No lock. Writes the receipt under "txr/v2/" and "txr/", the balance changes under
  // "txb/".
  void AddTxReceipt(const core::Block* block, const ledger::types::Tx& tx,
                    std::vector<ledger::types::Log> logs,
                    std::vector<ledger::types::BalanceChange> balanceChanges, common::Bytes evmRet,
                    const common::Address& contractAddress, uint64_t gasUsed, const Error& evmErr);
  // No lock. "txr/v2/", then "txr/" when that is absent.
  std::pair<TxReceiptEntry, bool> FindTxReceiptByHash(const common::Hash& block,
                                                      const common::Hash& tx);
  std::pair<TxBalanceChangesEntry, bool> FindTxBalanceChangesByHash(const common::Hash& block,
                                                                    const common::Hash& tx);

  // No lock. Adds the vote to its block's set (a vote on the zero hash is ignored).
  void AddVoteToIndex(const core::Vote& vote);
  // No lock. The stored set, or an empty one.
  std::shared_ptr<core::VoteSet> FindVotesByHash(const common::Hash& block);
  void RemoveVotesByHash(const common::Hash& block);

 private:
  Chain(std::string chainID, kvstore::KVStore* store)
      : chainID_(std::move(chainID)), store_(store) {}

  // The writes of one operation, gathered so that they reach the store at once: a
  // block is never stored without its indexes, nor its parent's link without it.
  struct Writes;

  // The unlocked steps the locked operations are made of. With w, writes go into it
  // (and reads of keys already in it count as present); without, to the store.
  AddResult addBlock(std::shared_ptr<core::Block> block, bool snapshot);
  Expected<std::shared_ptr<core::ExtendedBlock>> findBlock(const common::Hash& hash);
  std::vector<std::shared_ptr<core::ExtendedBlock>> findBlocksByHeight(uint64_t height);
  void saveBlock(const core::ExtendedBlock& block, Writes* w = nullptr);
  void addBlockByHeightIndex(uint64_t height, const common::Hash& hash, Writes* w);
  void addTxsToIndex(const core::ExtendedBlock& block, bool force, Writes* w);
  void insertEthTxHash(const core::ExtendedBlock& block, std::span<const uint8_t> rawTx,
                       const TxIndexEntry& entry, Writes* w);
  // Reads the stored block (its absence is fatal), changes it with mark and saves it.
  std::shared_ptr<core::ExtendedBlock> markBlock(
      const common::Hash& hash, const std::function<void(core::ExtendedBlock&)>& mark);
  std::shared_ptr<core::ExtendedBlock> markBlock(const common::Hash& hash, core::BlockStatus s);
  template <typename T>
  void put(const Key& key, const T& value, Writes* w = nullptr);
  void del(const Key& key, Writes* w);

  std::string chainID_;
  kvstore::KVStore* store_;
  common::Hash root_;
  std::shared_mutex mu_;
};

}  // namespace corvex::blockchain
