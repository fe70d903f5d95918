// StoreView: the ledger state of one block height, kept in a state tree. This part of it
// reads and writes the chain's staking records under the keys of keys.h:
//   the Sentrix candidate pool, the per-node Ostrel records (through OstrelPool,
//   ostrel_pool.h), the lists of Ostrel stakes to return at a height, and the running
//   total of all Ostrel stakes.
//
// Reads and writes go straight to the tree. A tree error is logged by the tree ("Unhandled
// trie error: ...") and the read gives no value. Stored bytes that cannot be decoded, and
// a record that cannot be encoded, are broken state: the view logs its message at the
// panic level ("prefix" = "ledger"), which throws log::PanicError and so stops the state
// transition.
//
// Thread safety: none. A view belongs to the one state transition that uses it.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chain/common/address.h"
#include "chain/core/sentrix.h"
#include "chain/core/stake.h"
#include "chain/rlp/rlp.h"
#include "chain/store/treestore/treestore.h"

namespace corvex::ledger::state {

// One entry of a stake-return list: the Ostrel node the stake was made to, and the stake.
// RLP [Holder, Stake] (the stake's own Holder is not written).
struct StakeWithHolder {
  common::Address Holder;
  core::Stake Stake;
};
CORVEX_RLP_RECORD(StakeWithHolder, "state.StakeWithHolder", Holder, Stake);

class StoreView {
 public:
  // The view at height over the tree store.
  StoreView(uint64_t height, treestore::TreeStore store);
  StoreView(const StoreView&) = delete;
  StoreView& operator=(const StoreView&) = delete;

  uint64_t Height() const { return height_; }
  treestore::TreeStore& Store() { return store_; }

  // The value under key; empty when there is none.
  std::vector<uint8_t> Get(std::span<const uint8_t> key);
  // Stores value under key; an empty value removes the key.
  void Set(std::span<const uint8_t> key, std::vector<uint8_t> value);

  // The stored pool, or a new empty one when none is stored.
  std::shared_ptr<core::SentrixCandidatePool> GetSentrixCandidatePool();
  void UpdateSentrixCandidatePool(const core::SentrixCandidatePool& pool);

  // The stakes to return at height; empty when none are stored.
  std::vector<StakeWithHolder> GetOstrelStakeReturns(uint64_t height);
  // Stores the list under height; an empty list is stored as the empty RLP list.
  void SetOstrelStakeReturns(uint64_t height, const std::vector<StakeWithHolder>& returns);

  // The total of all Ostrel stakes, 0 when none is stored; a new number on each call.
  mpz_class GetTotalOstrelStake();
  // Stores the total's magnitude; zero removes the key.
  void SetTotalOstrelStake(const mpz_class& total);

 private:
  uint64_t height_;
  treestore::TreeStore store_;
};

}  // namespace corvex::ledger::state
