// BlockBookkeeper: the heights of the blocks the uptime miner has taken in the last 48
// hours, and the checkpoint blocks (height % 100 == 1) in the chain store.
//
// It is keyed by height: a second block at a recorded height counts as seen, whatever its
// hash, and is neither recorded nor stored. A record lives for 172,800 seconds; expired
// records are removed from the front of the recording-order list at the start of HasSeen
// and Record. At most maxNumBlocks records are held; recording beyond that evicts the
// oldest, expired or not.
//
// The chain store holds only what the window holds: a checkpoint block the bookkeeper
// stored is removed from the store when its record expires or is evicted. And it holds
// at most maxStoredBytes of them, each block costed at its transactions' bytes plus
// their index entries (StoredCost): a new checkpoint block pushes the oldest stored ones
// out of the store (their heights stay recorded, so they are not stored again), and one
// that alone costs more is recorded but not stored. So whatever peers send, the store
// stays within that budget; the node only looks stored blocks up for the heights of
// fresh votes, which concern the newest checkpoints.
//
// Thread safety: HasSeen and Record hold the bookkeeper's lock throughout (the sync
// manager's thread asks while the miner's thread records). GetCheckpointHeight takes no
// lock of its own and relies on the chain store's.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
// What the stored checkpoint blocks may cost at most, and what one transaction's index
// entries count for beside its bytes (a 35-byte key and an entry of about 45 bytes,
// twice for a smart-contract transaction).
inline constexpr uint64_t kDefaultMaxStoredBytes = 64ull << 20;
inline constexpr uint64_t kStoredTxIndexCost = 160;
// The bytes a block stands for beyond its transactions: the header and the record.
inline constexpr uint64_t kStoredBlockOverhead = 1024;

// What storing the block costs the chain store, for the budget above.
uint64_t StoredCost(const core::Block& block);

struct BlockRecord {
  uint64_t Height = 0;
  common::Hash Block{};  // the header's hash
  std::chrono::steady_clock::time_point CreatedAt;
  uint64_t StoredCost = 0;  // non-zero while the bookkeeper keeps the block in the store

  bool IsOutdated(std::chrono::steady_clock::time_point now) const {
    return now - CreatedAt > kBlockRecordLifetime;
  }
};

class BlockBookkeeper {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // chain must outlive the bookkeeper. `now` replaces the steady clock (tests).
  explicit BlockBookkeeper(blockchain::Chain* chain, uint64_t maxNumBlocks = kDefaultMaxNumBlocks,
                           Clock now = {}, uint64_t maxStoredBytes = kDefaultMaxStoredBytes);
  BlockBookkeeper(const BlockBookkeeper&) = delete;
  BlockBookkeeper& operator=(const BlockBookkeeper&) = delete;

  // Whether a block of this height is recorded.
  bool HasSeen(const core::Block& block);
  // False, touching nothing, when the height is recorded. Otherwise stores a checkpoint
  // block in the chain within the budget (a refusal is ignored), records the height and
  // returns true.
  bool Record(const std::shared_ptr<core::Block>& block);
  // The stored block's height, or kUnknownCheckpointHeight.
  uint64_t GetCheckpointHeight(const common::Hash& hash);
  // What the blocks the bookkeeper keeps in the store cost together.
  uint64_t StoredBytes();

 private:
  using Iter = std::list<BlockRecord>::iterator;
  void RemoveOutdatedLocked(std::chrono::steady_clock::time_point now);
  // Drops the front record, taking its block out of the store.
  void PopFrontLocked();
  // Takes the oldest stored block out of the store; its record stays.
  void UnstoreOldestLocked();
  void StoreLocked(const std::shared_ptr<core::Block>& block, BlockRecord& record);

  blockchain::Chain* const chain_;
  const uint64_t maxNumBlocks_;
  const Clock now_;
  const uint64_t maxStoredBytes_;
  std::mutex mu_;
  std::list<BlockRecord> blockList_;  // oldest first
  std::unordered_map<uint64_t, Iter> heightToBlock_;
  std::deque<Iter> stored_;  // the records whose blocks are in the store, oldest first
  uint64_t storedBytes_ = 0;
};

}  // namespace corvex::uptime
