// BlockBookkeeper: the heights of the blocks the uptime miner has taken in the last 48
// hours, and the checkpoint blocks (height % 100 == 1) in the chain store.
//
// It is keyed by height: a second block at a recorded height counts as seen, whatever its
// hash, and is neither recorded nor stored. A record lives for 172,800 seconds; expired
// records are removed from the front of the recording-order list at the start of HasSeen
// and Record. At most maxNumBlocks records are held; recording beyond that evicts the
// oldest, expired or not.
//
// Thread safety: HasSeen and Record hold the bookkeeper's lock throughout (the sync
// manager's thread asks while the miner's thread records). GetCheckpointHeight takes no
// lock of its own and relies on the chain store's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "chain/blockchain/chain.h"
#include "chain/common/hash.h"
#include "chain/core/block.h"

namespace corvex::uptime {

inline constexpr uint64_t kDefaultMaxNumBlocks = 1'000'000;
inline constexpr std::chrono::seconds kBlockRecordLifetime{172'800};
// GetCheckpointHeight's answer for a block the chain store does not hold.
inline constexpr uint64_t kUnknownCheckpointHeight = 999'999'999'999;

struct BlockRecord {
  uint64_t Height = 0;
  common::Hash Block{};  // the header's hash
  std::chrono::steady_clock::time_point CreatedAt;

  bool IsOutdated(std::chrono::steady_clock::time_point now) const {
    return now - CreatedAt > kBlockRecordLifetime;
  }
};

class BlockBookkeeper {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // chain must outlive the bookkeeper. `now` replaces the steady clock (tests).
  explicit BlockBookkeeper(blockchain::Chain* chain, uint64_t maxNumBlocks = kDefaultMaxNumBlocks,
                           Clock now = {});
  BlockBookkeeper(const BlockBookkeeper&) = delete;
  BlockBookkeeper& operator=(const BlockBookkeeper&) = delete;

  // Whether a block of this height is recorded.
  bool HasSeen(const core::Block& block);
  // False, touching nothing, when the height is recorded. Otherwise stores a checkpoint
  // block in the chain (a refusal is ignored), records the height and returns true.
  bool Record(const std::shared_ptr<core::Block>& block);
  // The stored block's height, or kUnknownCheckpointHeight.
  uint64_t GetCheckpointHeight(const common::Hash& hash);

 private:
  void RemoveOutdatedLocked(std::chrono::steady_clock::time_point now);

  blockchain::Chain* const chain_;
  const uint64_t maxNumBlocks_;
  const Clock now_;
  std::mutex mu_;
  std::list<BlockRecord> blockList_;  // oldest first
  std::unordered_map<uint64_t, std::list<BlockRecord>::iterator> heightToBlock_;
};

}  // namespace corvex::uptime
