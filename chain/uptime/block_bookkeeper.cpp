/*
 * Keeps one record per height in a list in recording order, with a map from height to list node
 * and a queue of the nodes whose blocks are in the chain store. Record drops expired records,
 * refuses a known height, makes room, appends, and then tries to store a checkpoint block. Records
 * leave through PopFrontLocked, which also takes a stored block out of the store. The list, map,
 * queue and byte total change together under one mutex.
 */
#include "chain/uptime/block_bookkeeper.h"

#include "chain/uptime/logger.h"

namespace corvex::uptime {

// Two transactions of 100 and 200 bytes cost 1024 + 260 + 360 = 1644. The overhead keeps the cost
// above zero even without transactions, so a zero in BlockRecord::StoredCost can mean "not
// stored".
uint64_t StoredCost(const core::Block& block) {
  uint64_t cost = kStoredBlockOverhead;
  for (const common::Bytes& tx : block.Txs) cost += tx.size() + kStoredTxIndexCost;
  return cost;
}

BlockBookkeeper::BlockBookkeeper(blockchain::Chain* chain, uint64_t maxNumBlocks, Clock now,
                                 uint64_t maxStoredBytes)
    : chain_(chain),
      maxNumBlocks_(maxNumBlocks),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      maxStoredBytes_(maxStoredBytes) {}

void BlockBookkeeper::PopFrontLocked() {
  BlockRecord& front = blockList_.front();
  if (front.StoredCost != 0) {
    // Records and stored blocks are both in recording order, so a stored front record
    // is the oldest stored one.
    UnstoreOldestLocked();
  }
  // The map entry goes first, because front refers into the node that pop_front destroys.
  heightToBlock_.erase(front.Height);
  blockList_.pop_front();
}

void BlockBookkeeper::UnstoreOldestLocked() {
  // This refers to the list node, not the queue entry, so it stays valid after the pop below.
  BlockRecord& oldest = *stored_.front();
  stored_.pop_front();
  if (chain_ != nullptr) chain_->RemoveBlock(oldest.Block);
  storedBytes_ -= oldest.StoredCost;
  // Zero keeps PopFrontLocked from unstoring a second, newer block when this record leaves.
  oldest.StoredCost = 0;
}

void BlockBookkeeper::RemoveOutdatedLocked(std::chrono::steady_clock::time_point now) {
  while (!blockList_.empty() && blockList_.front().IsOutdated(now)) PopFrontLocked();
}

bool BlockBookkeeper::HasSeen(const core::Block& block) {
  std::lock_guard<std::mutex> lock(mu_);
  RemoveOutdatedLocked(now_());
  return heightToBlock_.count(block.BlockHeader ? block.BlockHeader->Height : 0) != 0;
}

void BlockBookkeeper::StoreLocked(const std::shared_ptr<core::Block>& block, BlockRecord& record) {
  const uint64_t cost = StoredCost(*block);
  // Tested before the eviction loop, so an oversized block pushes nothing out.
  if (cost > maxStoredBytes_) {
    Logger()
        .Limited("block too large")
        .Info("Checkpoint block too large to store",
              {{"block", record.Block.Hex()}, {"height", record.Height}, {"cost", cost}});
    return;
  }
  while (!stored_.empty() && storedBytes_ + cost > maxStoredBytes_) UnstoreOldestLocked();
  blockchain::AddResult added = chain_->AddBlock(block);
  // A refused block is simply not found later. One stored before (an earlier run) is
  // kept in the window like a new one, so that it leaves the store with it.
  if (added.Block == nullptr) return;
  record.StoredCost = cost;
  storedBytes_ += cost;
}

bool BlockBookkeeper::Record(const std::shared_ptr<core::Block>& block) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = now_();
  RemoveOutdatedLocked(now);
  const uint64_t height = block->BlockHeader ? block->BlockHeader->Height : 0;
  if (heightToBlock_.count(height) != 0) return false;
  // The empty check matters when maxNumBlocks_ is 0: there is nothing to pop, and the new record
  // is still added.
  if (blockList_.size() >= maxNumBlocks_ && !blockList_.empty()) PopFrontLocked();
  blockList_.push_back(BlockRecord{height, block->Hash(), now});
  Iter it = std::prev(blockList_.end());
  heightToBlock_[height] = it;
  if (height % 100 == 1 && chain_ != nullptr) {
    StoreLocked(block, *it);
    // Queued only after StoreLocked, so its eviction loop cannot pick the record being added.
    if (it->StoredCost != 0) stored_.push_back(it);
  }
  return true;
}

uint64_t BlockBookkeeper::GetCheckpointHeight(const common::Hash& hash) {
  if (chain_ == nullptr) return kUnknownCheckpointHeight;
  auto found = chain_->FindBlock(hash);
  if (!found || !*found || !(*found)->Block || !(*found)->Block->BlockHeader) {
    return kUnknownCheckpointHeight;
  }
  return (*found)->Block->BlockHeader->Height;
}

uint64_t BlockBookkeeper::StoredBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  return storedBytes_;
}

}  // namespace corvex::uptime
