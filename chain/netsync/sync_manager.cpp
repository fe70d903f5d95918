/*
 * Takes messages from the peers' receive threads into a bounded queue and works through them on
 * one thread of its own. A data response is decoded by its channel: blocks, headers and proposals
 * go through HandleBlock, Ostrel votes through HandleOstrelVote, and both run their cheap filters
 * before the costly check and then send on what passes. The strikes, the vote bookkeeper and the
 * budget of signature checks carry state from one message to the next. HandleMessage works as soon
 * as the manager is built, but nothing is drained until Start.
 */
#include "chain/netsync/sync_manager.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>
#include <variant>

#include "chain/common/channel_id.h"
#include "chain/netsync/codec.h"
#include "chain/netsync/logger.h"
#include "chain/rlp/rlp.h"

namespace corvex::netsync {

// The extern declarations in the header give these two constants external linkage.
// HandleOstrelVote tells them apart: a forged vote earns its sender a strike, an unchecked one
// only raises a counter.
const Error kErrVoteForged("netsync: vote signature does not verify under its voter's key");
const Error kErrVoteUnchecked("netsync: vote signature checks used up for now");

namespace {

using p2p::types::Message;

// `value` + `gap` < `tip`, without wrapping for heights near the top of the range.
bool BelowWindow(uint64_t value, uint64_t gap, uint64_t tip) {
  // The first test keeps the subtraction from wrapping: with tip 30 and gap 50 nothing is below
  // the window. With tip 1000 and gap 50 the floor is 950, so 949 is below it and 950 is not.
  return tip > gap && value < tip - gap;
}

std::string TimestampText(const core::OstrelVote& v) {
  return v.Timestamp ? v.Timestamp->get_str() : "<nil>";
}

}  // namespace

std::shared_ptr<SyncManager> SyncManager::NewSyncManager(
    blockchain::Chain* chain, uptime::UptimeMiner* uptimeMiner, p2p::Network* network,
    dispatcher::Dispatcher* dispatcher, MessageConsumer* consumer, Options options) {
  std::shared_ptr<SyncManager> sm(
      new SyncManager(chain, uptimeMiner, dispatcher, consumer, std::move(options)));
  // Registration hands over a shared pointer to the manager, so it has to follow construction. A
  // null network leaves direct calls to HandleMessage as the way in.
  if (network != nullptr) network->RegisterMessageHandler(sm);
  return sm;
}

// Members are initialised in the order the class declares them, so options_ is ready before the
// bookkeeper and the queue read from it; the parameter has been moved from by then. The queue's
// size is taken once, so a later change of sync.messageQueueSize does not reach this manager.
SyncManager::SyncManager(blockchain::Chain* chain, uptime::UptimeMiner* uptimeMiner,
                         dispatcher::Dispatcher* dispatcher, MessageConsumer* consumer,
                         Options options)
    : chain_(chain),
      consumer_(consumer),
      dispatcher_(dispatcher),
      uptimeMiner_(uptimeMiner),
      options_(std::move(options)),
      voteBookkeeper_(consensus::kDefaultMaxNumOstrelVotes, options_.bookkeeperClock),
      incoming_(static_cast<size_t>(options_.cfg->GetInt("sync.messageQueueSize"))),
      logger_(log::GetLoggerForModule("sync")) {
  // Derived once: a point multiplication per vote would be a cost for the taking.
  if (uptimeMiner_ != nullptr) ownBlsKey_ = uptimeMiner_->BlsPublicKey();
  if (options_.cfg->GetBool("log.printSelfID") && uptimeMiner_ != nullptr) {
    logger_ = logger_.WithField("id", uptimeMiner_->ID());
  }
  // life_ exists from construction on, since HandleMessage may have to wait on it before Start has
  // run.
  std::tie(life_, lifeCancel_) = sync::WithCancel(sync::Context::Background());
}

// Stop comes first because Wait alone would block on a running loop. The join has to end before
// the members are destroyed, as the loop works on them through this.
SyncManager::~SyncManager() {
  Stop();
  tasks_.Wait();
}

// Derives the run's context from the parent, ties the end of life_ to it and starts the loop.
// Meant for one call per manager: ctx_ and cancel_ hold a single run, and life_ is not renewed
// once it has ended. The cancel callback captures a copy of lifeCancel_ instead of this, so it
// does not touch the manager.
Status SyncManager::Start(const sync::Context& parent) {
  sync::Context ctx;
  {
    std::lock_guard<std::mutex> lock(lifeMu_);
    std::tie(ctx_, cancel_) = sync::WithCancel(parent);
    ctx = ctx_;
  }
  // Receive threads held up by a full queue are released when the manager ends.
  ctx.OnCancel([cancelLife = lifeCancel_] { cancelLife(); });
  return tasks_.Go([this, ctx] { Loop(ctx); });
}

void SyncManager::Stop() {
  std::lock_guard<std::mutex> lock(lifeMu_);
  if (cancel_) cancel_();
  // Called even if Start never ran and cancel_ is empty, so that senders waiting on a full queue
  // are released. Stop itself does not wait for the loop to end.
  lifeCancel_();
}

void SyncManager::Wait() { tasks_.Wait(); }

Expected<common::Bytes> SyncManager::EncodeMessage(const std::any& message) {
  return netsync::EncodeMessage(message);
}

std::vector<common::ChannelIDEnum> SyncManager::GetChannelIDs() {
  return {common::ChannelIDCheckpoint,
          common::ChannelIDHeader,
          common::ChannelIDBlock,
          common::ChannelIDProposal,
          common::ChannelIDCC,
          common::ChannelIDVote,
          common::ChannelIDTransaction,
          common::ChannelIDPing,
          common::ChannelIDSentrix,
          common::ChannelIDOstrelVote,
          common::ChannelIDAggregatedOstrelVotes};
}

// Runs on the caller's thread and blocks in Send while the queue is full. Send's outcome is not
// passed on, so success does not tell the caller that the message was queued.
Status SyncManager::HandleMessage(const Message& message) {
  incoming_.Send(life_, message);
  return {};
}

// Decodes the outer message only, on the receive thread; the payload inside a data response stays
// raw until HandleDataResponse reads it on the manager's thread. A decode error goes back to the
// caller and nothing is queued.
Expected<Message> SyncManager::ParseMessage(const std::string& peerID,
                                            common::ChannelIDEnum channelID,
                                            std::span<const uint8_t> raw) {
  Message out{peerID, channelID, {}};
  if (channelID == common::ChannelIDTransaction) return out;
  auto decoded = DecodeMessage(raw);
  if (!decoded) return tl::unexpected(decoded.error());
  out.Content = std::move(*decoded);
  return out;
}

void SyncManager::PassdownMessage(std::any message) {
  if (consumer_ != nullptr) consumer_->AddMessage(std::move(message));
}

void SyncManager::Loop(sync::Context ctx) {
  while (true) {
    auto message = incoming_.Recv(ctx);
    // The context is tested even when a message was received, so that nothing more is processed
    // once the run has been cancelled.
    if (ctx.Done() || !message) break;
    Process(*message);
  }
}

// The content may be a SyncMessage variant, as ParseMessage makes it, or a bare DataResponse given
// to HandleMessage directly. The pointer form of any_cast returns null on another type instead of
// throwing, so the forms can be tried in turn.
void SyncManager::Process(const Message& message) {
  const SyncMessage* sm = std::any_cast<SyncMessage>(&message.Content);
  if (sm != nullptr) {
    if (const auto* resp = std::get_if<DataResponse>(sm)) {
      HandleDataResponse(message.PeerID, *resp);
    }
    return;  // inventory requests and responses and data requests: nothing to do
  }
  if (const auto* resp = std::any_cast<DataResponse>(&message.Content)) {
    HandleDataResponse(message.PeerID, *resp);
    return;
  }
  if (message.Content.type() == typeid(InventoryRequest) ||
      message.Content.type() == typeid(InventoryResponse) ||
      message.Content.type() == typeid(DataRequest)) {
    return;
  }
  logger_.Limited(message.PeerID + "/ignored")
      .Debug("message ignored",
             {{"message type", message.Content.has_value() ? message.Content.type().name()
                                                           : std::string("<nil>")}});
}

void SyncManager::HandleDataResponse(const std::string& peerID, const DataResponse& resp) {
  // The lines about what a peer sent and this node refused spend that peer's budget, one
  // per kind of line: a peer repeating a bad message cannot fill a disk (a payload that
  // does not decode is written whole).
  auto warn = [&](std::string_view text, const Error& err) {
    logger_.Limited(peerID + "/undecodable")
        .Warn(text, {{"channelID", resp.ChannelID},
                     {"payload", resp.Payload.String()},
                     {"error", err},
                     {"peerID", peerID}});
  };
  // The channel named inside the response picks the decoder; the one the message arrived on is not
  // consulted.
  switch (resp.ChannelID) {
    case common::ChannelIDHeader: {
      Logger().Limited(peerID + "/received").Debug("handleDataResponse: received header(s)");
      Headers headers;
      if (auto st = rlp::DecodeBytes(resp.Payload, &headers); !st) {
        warn("Failed to decode HeaderResponse payload", st.error());
        return;
      }
      for (const auto& header : headers.HeaderArray) {
        if (header == nullptr) continue;
        const std::string hash = header->Hash().Hex();
        logger_.Limited(peerID + "/" + hash)
            .Debug("Received header", {{"header.Hash", hash},
                                       {"header.Parent", header->Parent.Hex()},
                                       {"header.Height", header->Height},
                                       {"peer", peerID}});
        // A header travels on as a block without transactions, so it meets the same filters as a
        // full block and is gossiped on the block channel.
        auto block = std::make_shared<core::Block>();
        block->BlockHeader = header;
        HandleBlock(peerID, block);
      }
      return;
    }
    case common::ChannelIDBlock: {
      Logger().Limited(peerID + "/received").Debug("handleDataResponse: received block(s)");
      std::vector<std::shared_ptr<core::Block>> blocks;
      auto one = std::make_shared<core::Block>();
      // The payload may hold one block or a list. The single form is tried first; if it fails, the
      // object it may have partly filled is left out and the payload is decoded afresh as a list,
      // whose error is the one logged.
      if (rlp::DecodeBytes(resp.Payload, one.get())) {
        blocks.push_back(one);
      } else {
        Blocks many;
        if (auto st = rlp::DecodeBytes(resp.Payload, &many); !st) {
          warn("Failed to decode DataResponse payload", st.error());
          return;
        }
        blocks = std::move(many.BlockArray);
      }
      for (const auto& block : blocks) {
        // Both pointers are tested before Hash, Parent and Height are read, and HandleBlock relies
        // on a header being there.
        if (block == nullptr || block->BlockHeader == nullptr) continue;
        const std::string hash = block->Hash().Hex();
        logger_.Limited(peerID + "/" + hash)
            .Debug("Received block", {{"block.Hash", hash},
                                      {"block.Parent", block->BlockHeader->Parent.Hex()},
                                      {"block.Height", block->BlockHeader->Height},
                                      {"peer", peerID}});
        HandleBlock(peerID, block);
      }
      return;
    }
    case common::ChannelIDProposal: {
      Logger().Limited(peerID + "/received").Info("handleDataResponse: received proposal");
      core::Proposal proposal;
      if (auto st = rlp::DecodeBytes(resp.Payload, &proposal); !st) {
        warn("Failed to decode DataResponse payload", st.error());
        return;
      }
      logger_.Debug("Received proposal", {{"proposal", proposal.String()}, {"peer", peerID}});
      if (proposal.Block == nullptr || proposal.Block->BlockHeader == nullptr) return;
      HandleBlock(peerID, proposal.Block);
      return;
    }
    case common::ChannelIDOstrelVote: {
      Logger().Limited(peerID + "/received").Debug("handleDataResponse: received ostrel vote");
      core::OstrelVote vote;
      if (auto st = rlp::DecodeBytes(resp.Payload, &vote); !st) {
        warn("Failed to decode ostrel vote payload", st.error());
        return;
      }
      logger_.Limited(peerID + "/" + vote.Address.Hex() + vote.Block.Hex())
          .Debug("Received Ostrel vote", {{"v.Address", vote.Address.Hex()},
                                          {"v.Block", vote.Block.Hex()},
                                          {"v.Height", vote.Height},
                                          {"v.CreationTimestamp", TimestampText(vote)},
                                          {"peer", peerID}});
      HandleOstrelVote(peerID, vote);
      return;
    }
    default:
      logger_.Limited(peerID + "/unsupported")
          .Debug("Unsupported channelID in received DataResponse", {{"channelID", resp.ChannelID}});
  }
}

// Drops what is old or already seen, then checks, gossips and hands on the rest. The height and
// seen tests come first because they spare the check for repeats, and they end without a strike,
// since an honest peer may send a block a few times. The block and its header must not be null.
void SyncManager::HandleBlock(const std::string& peerID,
                              const std::shared_ptr<core::Block>& block) {
  const uint64_t height = block->BlockHeader->Height;
  const uint64_t tip = uptimeMiner_ != nullptr ? uptimeMiner_->GetTipHeight() : 0;
  if (BelowWindow(height, options_.cfg->GetUint("sync.maxRecentBlockHeightGap"), tip)) {
    logger_.Limited(peerID + "/old block")
        .Infof("Ignore old block: tipHeight = {}, blockHeight = {}", tip, height);
    return;
  }
  if (uptimeMiner_ != nullptr && uptimeMiner_->HasSeen(*block)) return;
  if (uptimeMiner_ != nullptr) {
    if (Status st = uptimeMiner_->CheckBlock(*block); !st) {
      CountAgainst(peerID, "block", st.error());
      return;
    }
  }
  // Encoding precedes both hand-overs, so a block that cannot be encoded is neither gossiped nor
  // given to the consumer.
  auto bytes = rlp::EncodeToBytes(*block);
  if (!bytes) {
    logger_.Warn(
        "failed to encode header",
        {{"block hash", block->Hash().Hex()}, {"block height", height}, {"err", bytes.error()}});
    return;
  }
  if (dispatcher_ != nullptr) {
    dispatcher_->SendData(dispatcher_->Peers(false),
                          DataResponse{common::ChannelIDBlock, common::Bytes(std::move(*bytes))});
  }
  // The any holds a shared pointer to core::Block; a consumer has to cast to exactly that type.
  if (consumer_ != nullptr) consumer_->AddMessage(block);
}

// Runs the filters from cheap to costly: repetitions, age, claimed height, stored height and last
// the signature. Only a vote that passes them all is recorded and forwarded, so dropped copies do
// not raise the count that the first filter reads.
void SyncManager::HandleOstrelVote(const std::string& peerID, const core::OstrelVote& vote) {
  const std::string from = vote.Address.Hex();
  const std::string blockHex = vote.Block.Hex();
  const uint64_t count = voteBookkeeper_.ReceiveCount(vote);
  // Lines a peer can cause once per message are limited per peer and item: an honest peer
  // sends each block or vote a few times and is never held back, while made-up items from a
  // flood share one budget once the limiter's table of keys is full.
  Logger()
      .Limited(peerID + "/" + from + blockHex)
      .Infof("Ostrel vote {{from: {}, block: {}}} received for the {}-th time", from, blockHex,
             count + 1);
  // The count lags one behind the records: it is still 0 after the first. With a limit of 10 the
  // twelfth reception reads 10 and passes, the thirteenth reads 11 and is dropped.
  if (count > options_.cfg->GetUint("sync.maxVoteRepetitionCount")) return;

  const uint64_t tip = uptimeMiner_ != nullptr ? uptimeMiner_->GetTipHeight() : 0;
  const std::string ts = TimestampText(vote);
  // A vote without a timestamp counts as created at time 0.
  const mpz_class created = vote.Timestamp ? *vote.Timestamp : mpz_class(0);
  // The sender chooses the timestamp and it may be of any size, hence mpz arithmetic, which does
  // not overflow. A vote from the future has a negative age and passes.
  const mpz_class age = mpz_class(static_cast<signed long>(UnixNow())) - created;
  if (age > mpz_class(static_cast<unsigned long>(
                options_.cfg->GetUint("sync.maxVoteTimestampGapInSeconds")))) {
    Logger()
        .Limited(peerID + "/outdated vote")
        .Debugf(
            "Ignore outdated Ostrel vote due to old timestamp {{from: {}, v.height: {}, block: {}, "
            "creationTimestamp: {}}}",
            from, vote.Height, blockHex, ts);
    return;
  }
  const uint64_t gap = options_.cfg->GetUint("sync.maxVoteCheckpointHeightGap");
  if (BelowWindow(vote.Height, gap, tip)) {
    Logger()
        .Limited(peerID + "/outdated vote")
        .Debugf(
            "Ignore outdated Ostrel vote due to old block height {{from: {}, v.height: {}, block: "
            "{}, "
            "creationTimestamp: {}}}",
            from, vote.Height, blockHex, ts);
    return;
  }
  // The height tested above is the sender's claim; this one is what the node has stored for the
  // block. A vote that claims 1000 for a block stored at 899 is dropped at tip 1000 and gap 100.
  const uint64_t looked = uptimeMiner_ != nullptr ? uptimeMiner_->GetCheckpointHeight(vote.Block)
                                                  : uptime::kUnknownCheckpointHeight;
  if (BelowWindow(looked, gap, tip)) {
    Logger()
        .Limited(peerID + "/outdated vote")
        .Debugf(
            "Ignore outdated Ostrel vote due to old block height {{from: {}, looked_up_height: {}, "
            "block: {}, creationTimestamp: {}}}",
            from, looked, blockHex, ts);
    return;
  }
  if (Status st = CheckVote(vote); !st) {
    // A vote left unchecked may be genuine: only a forgery counts against its sender.
    if (st.error().Is(kErrVoteUnchecked)) {
      uncheckedVotes_.fetch_add(1, std::memory_order_relaxed);
    } else {
      CountAgainst(peerID, "vote", st.error());
    }
    return;
  }
  // Recorded before forwarding, so a vote counts even if there is no peer or dispatcher to send it
  // to.
  voteBookkeeper_.Record(vote);

  auto bytes = rlp::EncodeToBytes(vote);
  if (!bytes) {
    logger_.Warn("failed to encode vote",
                 {{"ostrelv.block", blockHex}, {"ostrelv.address", from}, {"err", bytes.error()}});
    return;
  }
  const DataResponse resp{common::ChannelIDOstrelVote, common::Bytes(std::move(*bytes))};
  if (dispatcher_ == nullptr) return;
  auto blockchainNodes = dispatcher_->Peers(true);
  if (!blockchainNodes.empty()) {
    dispatcher_->SendData(blockchainNodes, resp);
    if (looked == uptime::kUnknownCheckpointHeight) {
      Logger()
          .Limited("forwarded/" + from + blockHex)
          .Infof(
              "forwarded Ostrel vote {{from: {}, v.height: {}, looked_up_height: unknown, "
              "block: {}, creation_timestamp: {}}} to neighboring blockchain nodes",
              from, vote.Height, blockHex, ts);
    } else {
      Logger()
          .Limited("forwarded/" + from + blockHex)
          .Infof(
              "forwarded Ostrel vote {{from: {}, v.height: {}, looked_up_height: {}, block: {}, "
              "creation_timestamp: {}}} to neighboring blockchain nodes",
              from, vote.Height, looked, blockHex, ts);
    }
    return;
  }
  auto all = dispatcher_->Peers(false);
  // The order of draws is fixed: first peer, the draw below 100, then the second peer. A scripted
  // randBelow depends on it.
  ForwardOstrelVoteToOneRandomPeer(vote, resp, all);
  const uint64_t draw = RandBelow(100);
  // With a setting of 30, draws 0 to 30 forward once more and 31 to 99 do not. Both forwards draw
  // from the same list, so the second may hit the same peer.
  if (draw <= options_.cfg->GetUint("sync.extraVoteForwardingProbability")) {
    ForwardOstrelVoteToOneRandomPeer(vote, resp, all);
  }
}

void SyncManager::ForwardOstrelVoteToOneRandomPeer(const core::OstrelVote& vote,
                                                   const DataResponse& resp,
                                                   const std::vector<std::string>& peers) {
  // RandBelow needs a bound above 0.
  if (peers.empty()) return;
  const std::string& peer = peers[RandBelow(peers.size())];
  dispatcher_->SendData({peer}, resp);
  const uint64_t looked = uptimeMiner_ != nullptr ? uptimeMiner_->GetCheckpointHeight(vote.Block)
                                                  : uptime::kUnknownCheckpointHeight;
  if (looked == uptime::kUnknownCheckpointHeight) {
    Logger()
        .Limited("forwarded/" + vote.Address.Hex() + vote.Block.Hex())
        .Infof(
            "forwarded Ostrel Vote {{from: {}, v.height: {}, looked_up_height: unknown, block: {}, "
            "creation_timestamp: {}}} to neighboring nimbar node {}",
            vote.Address.Hex(), vote.Height, vote.Block.Hex(), TimestampText(vote), peer);
  } else {
    Logger()
        .Limited("forwarded/" + vote.Address.Hex() + vote.Block.Hex())
        .Infof(
            "forwarded Ostrel Vote {{from: {}, v.height: {}, looked_up_height: {}, block: {}, "
            "creation_timestamp: {}}} to neighboring nimbar node {}",
            vote.Address.Hex(), vote.Height, looked, vote.Block.Hex(), TimestampText(vote), peer);
  }
}

std::optional<crypto::bls::PublicKey> SyncManager::VoterKey(const common::Address& voter) {
  // When set, the callback decides alone, for the node's own address as well.
  if (options_.voterKey) return options_.voterKey(voter);
  if (uptimeMiner_ != nullptr && voter == uptimeMiner_->Address()) return ownBlsKey_;
  return std::nullopt;
}

// A bucket of checks that refills with time: elapsed seconds times 32 are added, up to 32. From an
// empty bucket, 0.25 s gives 8 checks. Fractions are kept, so calls in quick succession do not
// lose the time between them.
bool SyncManager::TakeVerification() {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - verificationsAt_).count();
  verificationsAt_ = now;
  verificationsLeft_ =
      std::min<double>(kMaxVoteVerificationsPerSecond,
                       verificationsLeft_ + elapsed * kMaxVoteVerificationsPerSecond);
  if (verificationsLeft_ < 1) return false;
  verificationsLeft_ -= 1;
  return true;
}

// Goes from free to costly: an unknown key, a recorded signature and the node's own current vote
// all return before a check is taken from the budget. A vote that finds the budget empty is
// reported as unchecked, not as forged.
Status SyncManager::CheckVote(const core::OstrelVote& vote) {
  auto key = VoterKey(vote.Address);
  if (!key) return {};  // nothing to check against: forged copies only count apart
  // A record holds this very signature, which was checked when it was first recorded.
  if (voteBookkeeper_.HasSeen(vote)) return {};
  // The node's own current vote needs no pairing to be recognised.
  if (uptimeMiner_ != nullptr && vote.Address == uptimeMiner_->Address()) {
    // Both signatures are tested for presence before they are compared. A mismatch is no verdict;
    // it only sends the vote on to the full check.
    if (auto own = uptimeMiner_->CurrentVote(); own != nullptr && own->Block == vote.Block &&
                                                own->Signature && vote.Signature &&
                                                own->Signature->Equals(*vote.Signature)) {
      return {};
    }
  }
  if (!TakeVerification()) return Fail(kErrVoteUnchecked);
  if (vote.Validate(*key).IsError()) return Fail(kErrVoteForged);
  return {};
}

// Counts first, so that the strike is already in Strikes() when the line is written and the
// callback runs.
void SyncManager::CountAgainst(const std::string& peerID, std::string_view what, const Error& err) {
  const uint64_t n = strikes_.Add(peerID);
  Logger().Limited(peerID).Info(
      "Dropped a block or vote that failed its checks",
      {{"what", std::string(what)}, {"peer", peerID}, {"strikes", n}, {"err", err}});
  if (options_.countAgainst) options_.countAgainst(peerID, err);
}

// n must be at least 1, since n - 1 wraps at 0. Both bounds of the distribution are inclusive: n =
// 100 gives 0 to 99.
uint64_t SyncManager::RandBelow(uint64_t n) {
  if (options_.randBelow) return options_.randBelow(n);
  std::lock_guard<std::mutex> lock(randMu_);
  rand_.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                   std::chrono::nanoseconds(1)));
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rand_);
}

int64_t SyncManager::UnixNow() const {
  if (options_.unixNow) return options_.unixNow();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace corvex::netsync
