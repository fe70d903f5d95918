#include "chain/uptime/block_bookkeeper.h"

namespace corvex::uptime {

BlockBookkeeper::BlockBookkeeper(blockchain::Chain* chain, uint64_t maxNumBlocks, Clock now)
    : chain_(chain),
      maxNumBlocks_(maxNumBlocks),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void BlockBookkeeper::RemoveOutdatedLocked(std::chrono::steady_clock::time_point now) {
  while (!blockList_.empty() && blockList_.front().IsOutdated(now)) {
    heightToBlock_.erase(blockList_.front().Height);
    blockList_.pop_front();
  }
}

bool BlockBookkeeper::HasSeen(const core::Block& block) {
  std::lock_guard<std::mutex> lock(mu_);
  RemoveOutdatedLocked(now_());
  return heightToBlock_.count(block.BlockHeader ? block.BlockHeader->Height : 0) != 0;
}

bool BlockBookkeeper::Record(const std::shared_ptr<core::Block>& block) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = now_();
  RemoveOutdatedLocked(now);
  const uint64_t height = block->BlockHeader ? block->BlockHeader->Height : 0;
  if (heightToBlock_.count(height) != 0) return false;
  if (height % 100 == 1 && chain_ != nullptr) {
    (void)chain_->AddBlock(block);  // a refused block is simply not found later
  }
  if (blockList_.size() >= maxNumBlocks_ && !blockList_.empty()) {
    heightToBlock_.erase(blockList_.front().Height);
    blockList_.pop_front();
  }
  blockList_.push_back(BlockRecord{height, block->Hash(), now});
  heightToBlock_[height] = std::prev(blockList_.end());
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

}  // namespace corvex::uptime
