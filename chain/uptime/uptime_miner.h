// UptimeMiner: proves that the node is online. For every new checkpoint block (height %
// 100 == 1, above the highest checkpoint handled) it signs the block's hash with the
// node's BLS key and broadcasts that Ostrel vote to its neighbours on each of the next
// nine ticks of its round timer (period sentrix.roundLength seconds). It also keeps the
// node's view of the chain: the tip (the highest block taken) and the block bookkeeper.
//
// The first block taken after start never makes a vote, even a checkpoint: with no tip
// yet there is nothing to compare it with, and its height still becomes the highest
// checkpoint handled. A vote is made only when the checkpoint differs from the tip.
//
// Lifecycle: created -> Start (timer and main loop run) -> Stop or the cancellation of
// Start's context (the loop ends; queued messages are dropped). No restart.
//
// A block is taken only when it passes the checks of block_check.h against the tip at
// that moment (signed by its proposer, not from the future, within reach of the tip);
// one that fails is dropped with a line at debug level. CheckBlock lets the sync manager
// ask the same before it gossips a block.
//
// Thread safety: the miner's own thread handles every message and tick and alone writes
// the tip. AddMessage is called from the sync manager's thread and waits while the queue
// (consensus.messageQueueSize) is full, or until the miner stops. The tip accessors take
// the miner's lock and may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chain/blockchain/chain.h"
#include "chain/core/block.h"
#include "chain/core/ostrel.h"
#include "chain/crypto/bls/bls.h"
#include "chain/crypto/keys/keys.h"
#include "chain/dispatcher/dispatcher.h"
#include "chain/netsync/types/message_consumer.h"
#include "chain/uptime/block_bookkeeper.h"
#include "chain/uptime/block_check.h"
#include "platform/config/reader.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::uptime {

// Rounds 1 to 9 broadcast; round 10 stops.
inline constexpr uint32_t kMaxRounds = 10;

class UptimeMiner : public netsync::MessageConsumer {
 public:
  struct Options {
    config::Reader* cfg = &config::Global();
    // The round timer's period, asked at every (re)start of the timer. Empty: the
    // setting sentrix.roundLength in whole seconds.
    std::function<sync::Duration()> roundPeriod;
    // The current Unix time in seconds, for the block checks. Empty: the system clock.
    std::function<int64_t()> unixNow;
  };

  // The chain store and the dispatcher are shared with the node and must outlive the
  // miner. A node key from which no BLS key can be derived ends the process (panic).
  UptimeMiner(crypto::PrivateKey nodeKey, blockchain::Chain* chain,
              dispatcher::Dispatcher* dispatcher, Options options);
  UptimeMiner(crypto::PrivateKey nodeKey, blockchain::Chain* chain,
              dispatcher::Dispatcher* dispatcher)
      : UptimeMiner(std::move(nodeKey), chain, dispatcher, Options{}) {}
  ~UptimeMiner() override;
  UptimeMiner(const UptimeMiner&) = delete;
  UptimeMiner& operator=(const UptimeMiner&) = delete;

  // An error of kind sync::kErrThreadStart when its thread cannot be started.
  [[nodiscard]] Status Start(const sync::Context& ctx);
  void Stop();
  void Wait();

  // Queues one message; waits while the queue is full. Dropped once the miner stops.
  void AddMessage(std::any message) override;

  blockchain::Chain* Chain() const { return chain_; }
  // The node's address, EIP-55.
  std::string ID() const;
  const common::Address& Address() const { return address_; }
  const crypto::PrivateKey& PrivateKey() const { return keys_.privateKey; }
  // The key that signs the votes, for the staking summary. Never log it.
  const crypto::bls::SecretKey& BlsKey() const { return keys_.blsKey; }
  crypto::bls::PublicKey BlsPublicKey() const { return keys_.blsKey.PublicKey(); }

  // A new record around the tip block (no block before the first one).
  std::shared_ptr<core::ExtendedBlock> GetTip(bool includePending = false);
  std::shared_ptr<core::ExtendedBlock> GetLastFinalizedBlock() { return GetTip(); }
  uint64_t GetTipHeight();
  uint64_t GetEpoch() const { return 0; }
  // The node keeps no ledger.
  std::nullptr_t GetLedger() const { return nullptr; }
  // Nothing writes to it.
  sync::Chan<std::shared_ptr<core::Block>>& FinalizedBlocks() { return finalizedBlocks_; }
  bool HasSeen(const core::Block& block) { return blockBookkeeper_.HasSeen(block); }
  uint64_t GetCheckpointHeight(const common::Hash& hash) {
    return blockBookkeeper_.GetCheckpointHeight(hash);
  }
  BlockBookkeeper& Bookkeeper() { return blockBookkeeper_; }

  // The checks of block_check.h against the current tip: the error of the first that
  // fails. Any thread.
  Status CheckBlock(const core::Block& block);

  // The latest own vote (none before the first) and its round, read under the lock.
  std::shared_ptr<core::OstrelVote> CurrentVote();
  uint32_t Round();

 private:
  // Key material together, so that the whole never reaches a log line.
  struct Keys {
    static constexpr bool kLogSecret = true;
    crypto::PrivateKey privateKey;
    crypto::bls::SecretKey blsKey;
  };

  void Loop(sync::Context ctx);
  void Process(const std::any& message);
  void HandleBlock(const std::shared_ptr<core::Block>& block);
  void StartNewBlock(const std::shared_ptr<core::Block>& block);
  void RestartTimer();
  void NewRound();
  void BroadcastOstrelVoteLocked();
  sync::Duration RoundPeriod() const;
  int64_t UnixNow() const;
  int64_t BlockInterval() const;
  std::optional<TipAnchor> Anchor();

  const Keys keys_;
  const common::Address address_;
  blockchain::Chain* const chain_;
  dispatcher::Dispatcher* const dispatcher_;
  const Options options_;
  BlockBookkeeper blockBookkeeper_;
  sync::Chan<std::any> incoming_;
  sync::Chan<std::shared_ptr<core::Block>> finalizedBlocks_;

  std::mutex mu_;  // guards round_, currVote_, tipBlock_, tipHeight_, tipAnchor_
  uint32_t round_ = 0;
  std::shared_ptr<core::OstrelVote> currVote_;
  std::shared_ptr<core::Block> tipBlock_;
  uint64_t tipHeight_ = 0;
  std::optional<TipAnchor> tipAnchor_;  // none before the first tip

  // The miner's thread alone.
  uint64_t highestCheckpointHeight_ = 0;
  std::optional<sync::TimePoint> nextTick_;
  sync::Duration period_{};

  // The miner's lifetime: ended by Stop or by the end of Start's context. Set once.
  sync::Context life_;
  sync::CancelFunc lifeCancel_;
  std::mutex lifeMu_;  // guards ctx_ and cancel_
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  sync::TaskGroup tasks_;  // the main loop; last, so joined first
};

}  // namespace corvex::uptime
