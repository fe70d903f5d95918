// SyncManager: the chain node's handler of the chain channels. It downloads and verifies
// nothing: it filters the headers, blocks, proposals and Ostrel votes that peers push,
// gossips the blocks it has not seen and hands them to the uptime miner, and forwards
// fresh Ostrel votes, counting receptions in its vote bookkeeper.
//
// Filters (settings read at each use):
//   block  dropped when height + sync.maxRecentBlockHeightGap (50) < the miner's tip, or
//          when the miner's bookkeeper already holds that height (whatever the hash)
//   vote   dropped when its stored count > sync.maxVoteRepetitionCount (10), when it is
//          more than sync.maxVoteTimestampGapInSeconds (3600) old, or when its height or
//          the stored height of its block + sync.maxVoteCheckpointHeightGap (100) < tip
// A vote goes to every connected blockchain node; with none, to one drawn peer and, with
// probability (sync.extraVoteForwardingProbability + 1) in 100, to one more.
//
// What a stranger can forge is checked as far as the node can: a block is gossiped and
// handed on only when it passes the uptime miner's CheckBlock (signed by its proposer,
// not from the future, within reach of the tip), and a vote whose voter's BLS key is
// known (Options::voterKey; the node's own key always is) only when its signature
// verifies. Copies of a vote with other signatures count apart from it in the
// bookkeeper, so forgeries cannot use up a genuine vote's forwards. At most
// kMaxVoteVerificationsPerSecond signatures are checked a second (a burst of as many);
// past that, a vote that would need a check is dropped (UncheckedVotes), held against
// nobody. What fails is dropped, counted against its sender (PeerStrikes,
// Options::countAgainst) and logged within the peer's line budget.
//
// Lifecycle: created (HandleMessage queues, nothing drains) -> Start (the main loop runs)
// -> Stop or the end of Start's context (the loop ends; queued messages are dropped).
//
// Thread safety: HandleMessage runs on the peers' receive threads and only queues; it
// waits while the queue (sync.messageQueueSize) is full, holding up that peer, until
// there is room or the manager stops. ParseMessage and EncodeMessage may be called from
// any thread. Everything else runs on the manager's own thread, one message at a time.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/blockchain/chain.h"
#include "chain/consensus/ostrel_vote_bookkeeper.h"
#include "chain/core/block.h"
#include "chain/core/ostrel.h"
#include "chain/dispatcher/dispatcher.h"
#include "chain/log/logger.h"
#include "chain/netsync/peer_strikes.h"
#include "chain/netsync/types/message_consumer.h"
#include "chain/netsync/types/sync_message.h"
#include "chain/p2p/message_handler.h"
#include "chain/p2p/network.h"
#include "chain/uptime/uptime_miner.h"
#include "platform/config/reader.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::netsync {

// Why a vote was dropped before it was counted.
extern const Error kErrVoteForged;     // "netsync: vote signature does not verify under its
                                       //  voter's key"
extern const Error kErrVoteUnchecked;  // "netsync: vote signature checks used up for now"

class SyncManager : public p2p::MessageHandler {
 public:
  struct Options {
    config::Reader* cfg = &config::Global();
    // The current Unix time in seconds (vote ages). Empty: the system clock.
    std::function<int64_t()> unixNow;
    // A whole number drawn uniformly below n. Empty: a generator reseeded with the time
    // in nanoseconds before each draw of a peer.
    std::function<uint64_t(uint64_t n)> randBelow;
    // The vote bookkeeper's clock (tests). Empty: the steady clock.
    consensus::OstrelVoteBookkeeper::Clock bookkeeperClock;
    // The BLS key of a voter, where the node knows it. Empty: the uptime miner's own key
    // for the node's own address, no other.
    std::function<std::optional<crypto::bls::PublicKey>(const common::Address&)> voterKey;
    // Told of every block or vote a peer sent that failed its checks, after it is
    // counted; runs on the manager's thread and must not block. Empty: nothing more.
    std::function<void(const std::string& peerID, const Error& err)> countAgainst;
  };

  // Signature checks of votes a second, and the burst allowed.
  static constexpr int kMaxVoteVerificationsPerSecond = 32;

  // Registers the manager with `network` for its channels. Every pointer is shared with
  // the node and must outlive the manager.
  static std::shared_ptr<SyncManager> NewSyncManager(
      blockchain::Chain* chain, uptime::UptimeMiner* uptimeMiner, p2p::Network* network,
      dispatcher::Dispatcher* dispatcher, MessageConsumer* consumer, Options options);
  ~SyncManager() override;
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // An error of kind sync::kErrThreadStart when its thread cannot be started.
  [[nodiscard]] Status Start(const sync::Context& ctx);
  void Stop();
  void Wait();

  // MessageHandler.
  Expected<common::Bytes> EncodeMessage(const std::any& message) override;
  // 1, 2, 3, 4, 5, 6, 7, 9, 10, 12 and 13.
  std::vector<common::ChannelIDEnum> GetChannelIDs() override;
  Status HandleMessage(const p2p::types::Message& message) override;
  // Channel 7 gives a message without content; every other channel the decoded
  // SyncMessage.
  Expected<p2p::types::Message> ParseMessage(const std::string& peerID,
                                             common::ChannelIDEnum channelID,
                                             std::span<const uint8_t> rawMessageBytes) override;

  // Hands the message to the consumer.
  void PassdownMessage(std::any message);

  // The module logger "sync" (for tests that read its lines).
  const log::Entry& SyncLogger() const { return logger_; }
  consensus::OstrelVoteBookkeeper& VoteBookkeeper() { return voteBookkeeper_; }
  // Blocks and votes of each peer that failed their checks.
  const PeerStrikes& Strikes() const { return strikes_; }
  // Votes dropped because their signature would have needed a check past the rate.
  uint64_t UncheckedVotes() const { return uncheckedVotes_.load(std::memory_order_relaxed); }

 private:
  SyncManager(blockchain::Chain* chain, uptime::UptimeMiner* uptimeMiner,
              dispatcher::Dispatcher* dispatcher, MessageConsumer* consumer, Options options);

  void Loop(sync::Context ctx);
  void Process(const p2p::types::Message& message);
  void HandleDataResponse(const std::string& peerID, const DataResponse& resp);
  void HandleBlock(const std::string& peerID, const std::shared_ptr<core::Block>& block);
  void HandleOstrelVote(const std::string& peerID, const core::OstrelVote& vote);
  // Whether a vote may be counted: its signature checks out where the voter's key is
  // known, or nothing can be checked.
  Status CheckVote(const core::OstrelVote& vote);
  std::optional<crypto::bls::PublicKey> VoterKey(const common::Address& voter);
  bool TakeVerification();
  void CountAgainst(const std::string& peerID, std::string_view what, const Error& err);
  void ForwardOstrelVoteToOneRandomPeer(const core::OstrelVote& vote, const DataResponse& resp,
                                        const std::vector<std::string>& peers);
  uint64_t RandBelow(uint64_t n);
  int64_t UnixNow() const;

  [[maybe_unused]] blockchain::Chain* const chain_;  // held for the node; not used here
  MessageConsumer* const consumer_;
  dispatcher::Dispatcher* const dispatcher_;
  uptime::UptimeMiner* const uptimeMiner_;
  const Options options_;
  consensus::OstrelVoteBookkeeper voteBookkeeper_;
  sync::Chan<p2p::types::Message> incoming_;
  log::Entry logger_;
  PeerStrikes strikes_;
  std::atomic<uint64_t> uncheckedVotes_{0};
  std::optional<crypto::bls::PublicKey> ownBlsKey_;  // the miner's, when there is one
  // The signature checks left this second; the manager's thread alone.
  double verificationsLeft_ = kMaxVoteVerificationsPerSecond;
  std::chrono::steady_clock::time_point verificationsAt_ = std::chrono::steady_clock::now();
  std::mutex randMu_;
  std::mt19937_64 rand_;

  sync::Context life_;  // ended by Stop or the end of Start's context
  sync::CancelFunc lifeCancel_;
  std::mutex lifeMu_;  // guards ctx_ and cancel_
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  sync::TaskGroup tasks_;  // the main loop; last, so joined first
};

}  // namespace corvex::netsync
