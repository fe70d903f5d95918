/*
 * Queues incoming blocks and handles them on one thread, which also keeps the round timer.
 * AddMessage feeds the queue, Loop takes from it until the next tick is due, and Process hands
 * blocks to HandleBlock, which checks and records them, may have StartNewBlock sign a vote, and
 * only then moves the tip. Ticks go to NewRound, which sends the current vote again until its
 * rounds run out. The vote and tip are shared with other threads under mu_, while the timer fields
 * have no lock and belong to the loop once it runs.
 */
#include "chain/uptime/uptime_miner.h"

#include <tuple>
#include <utility>

#include "chain/common/channel_id.h"
#include "chain/core/sentrix.h"
#include "chain/core/vote.h"
#include "chain/netsync/types/sync_message.h"
#include "chain/rlp/rlp.h"
#include "chain/uptime/bls_key.h"
#include "chain/uptime/logger.h"

namespace corvex::uptime {
namespace {

// Called while keys_ is being initialised, where no Status can be returned, so a failed derivation
// panics.
crypto::bls::SecretKey DeriveOrPanic(const crypto::PrivateKey& nodeKey) {
  auto key = DeriveBlsKey(nodeKey);
  if (!key) Logger().Panic(key.error().message());
  return std::move(*key);
}

uint64_t HeightOf(const core::Block& b) { return b.BlockHeader ? b.BlockHeader->Height : 0; }

}  // namespace

// The queue sizes are read from options_, since the parameter has been moved from by then; this
// relies on options_ being declared before both channels.
UptimeMiner::UptimeMiner(crypto::PrivateKey nodeKey, blockchain::Chain* chain,
                         dispatcher::Dispatcher* dispatcher, Options options)
    : keys_{nodeKey, DeriveOrPanic(nodeKey)},
      address_(nodeKey.PublicKey().Address()),
      chain_(chain),
      dispatcher_(dispatcher),
      options_(std::move(options)),
      blockBookkeeper_(chain),
      incoming_(static_cast<size_t>(options_.cfg->GetInt("consensus.messageQueueSize"))),
      finalizedBlocks_(static_cast<size_t>(options_.cfg->GetInt("consensus.messageQueueSize"))) {
  // Made here and not in Start, because AddMessage may already be waiting on life_ before the
  // miner starts.
  std::tie(life_, lifeCancel_) = sync::WithCancel(sync::Context::Background());
}

UptimeMiner::~UptimeMiner() {
  // The loop uses the members, so it must have ended before they are destroyed.
  Stop();
  tasks_.Wait();
}

Status UptimeMiner::Start(const sync::Context& parent) {
  sync::Context ctx;
  {
    std::lock_guard<std::mutex> lock(lifeMu_);
    // A child context lets Stop end this loop without cancelling the caller's context.
    std::tie(ctx_, cancel_) = sync::WithCancel(parent);
    ctx = ctx_;
  }
  // Senders wait on the miner's lifetime, which ends with this context; a sender that
  // was held up before Start keeps waiting and its message gets through.
  ctx.OnCancel([cancelLife = lifeCancel_] { cancelLife(); });
  // Must come before the thread starts, as the timer fields are written without a lock.
  RestartTimer();
  return tasks_.Go([this, ctx] { Loop(ctx); });
}

void UptimeMiner::Stop() {
  std::lock_guard<std::mutex> lock(lifeMu_);
  // Before Start there is no cancel_ to call, but blocked senders are still released below.
  if (cancel_) cancel_();
  lifeCancel_();
}

void UptimeMiner::Wait() { tasks_.Wait(); }

void UptimeMiner::AddMessage(std::any message) { incoming_.Send(life_, std::move(message)); }

std::string UptimeMiner::ID() const { return address_.Hex(); }

std::shared_ptr<core::ExtendedBlock> UptimeMiner::GetTip(bool) {
  auto eb = std::make_shared<core::ExtendedBlock>();
  std::lock_guard<std::mutex> lock(mu_);
  eb->Block = tipBlock_;
  return eb;
}

uint64_t UptimeMiner::GetTipHeight() {
  std::lock_guard<std::mutex> lock(mu_);
  return tipHeight_;
}

std::shared_ptr<core::OstrelVote> UptimeMiner::CurrentVote() {
  std::lock_guard<std::mutex> lock(mu_);
  return currVote_;
}

uint32_t UptimeMiner::Round() {
  std::lock_guard<std::mutex> lock(mu_);
  return round_;
}

int64_t UptimeMiner::UnixNow() const {
  if (options_.unixNow) return options_.unixNow();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t UptimeMiner::BlockInterval() const {
  return options_.cfg->GetInt("consensus.minBlockInterval");
}

std::optional<TipAnchor> UptimeMiner::Anchor() {
  std::lock_guard<std::mutex> lock(mu_);
  return tipAnchor_;
}

// The null check comes first because the later checks dereference the header. Anchor returns a
// copy, so mu_ is not held while the checks run.
Status UptimeMiner::CheckBlock(const core::Block& block) {
  if (block.BlockHeader == nullptr) return Fail(kErrBlockNotSigned);
  const int64_t now = UnixNow();
  if (Status st = CheckBlockSignatureAndTime(*block.BlockHeader, now); !st) return st;
  return CheckBlockReach(*block.BlockHeader, Anchor(), now, BlockInterval());
}

sync::Duration UptimeMiner::RoundPeriod() const {
  if (options_.roundPeriod) return options_.roundPeriod();
  return std::chrono::seconds(options_.cfg->GetInt("sentrix.roundLength"));
}

// The timer is the deadline of the loop's wait. Like a ticker that holds one pending
// tick, it fires at most once per wake-up however many periods went by.
void UptimeMiner::RestartTimer() {
  period_ = RoundPeriod();
  if (period_ <= sync::Duration::zero()) {
    nextTick_.reset();  // a periodic timer needs a positive period
    return;
  }
  nextTick_ = sync::Clock::now() + period_;
}

void UptimeMiner::Loop(sync::Context ctx) {
  while (true) {
    auto message = incoming_.RecvUntil(ctx, nextTick_);
    if (ctx.Done()) break;
    if (message) Process(*message);
    // Tested after a message as well as after a timeout, so a busy queue cannot hold back the
    // ticks.
    if (nextTick_ && sync::Clock::now() >= *nextTick_) {
      NewRound();
      // Moves the deadline past the present in whole periods: with a period of 10 s, a tick due at
      // 100 s and handled at 125 s leads to 110, 120, then 130, and just one round is run.
      const auto now = sync::Clock::now();
      while (*nextTick_ <= now) *nextTick_ += period_;
    }
  }
  nextTick_.reset();
}

void UptimeMiner::Process(const std::any& message) {
  // The pointer form of any_cast gives null on another type instead of throwing.
  if (auto* block = std::any_cast<std::shared_ptr<core::Block>>(&message)) {
    if (*block == nullptr) return;
    // Blocks from peers: limited per block, as the sync manager limits its own lines.
    Logger()
        .Limited((*block)->Hash().Hex())
        .Debug("Received block", {{"block", (*block)->String()}});
    HandleBlock(*block);
    return;
  }
  if (message.type() == typeid(std::shared_ptr<core::AggregatedOstrelVotes>) ||
      message.type() == typeid(std::shared_ptr<core::AggregatedVotes>) ||
      message.type() == typeid(std::shared_ptr<core::Vote>) ||
      message.type() == typeid(std::shared_ptr<core::OstrelVote>)) {
    return;
  }
  Logger().Errorf("Unknown message type: {}", message.type().name());
}

void UptimeMiner::HandleBlock(const std::shared_ptr<core::Block>& block) {
  const uint64_t h = HeightOf(*block);
  // The sync manager asked the same before it gossiped the block, but the tip may have
  // moved since; only this thread moves it, so the answer here holds.
  if (Status st = CheckBlock(*block); !st) {
    Logger()
        .Limited("dropped block")
        .Debug("Dropped block",
               {{"block", block->Hash().Hex()}, {"height", h}, {"err", st.error()}});
    return;
  }
  Logger()
      .Limited(block->Hash().Hex())
      .Infof("Received block: {}, height: {}, epoch: {}", block->Hash().Hex(), h,
             block->BlockHeader ? block->BlockHeader->Epoch : 0);
  blockBookkeeper_.Record(block);  // a repeated height still goes through the steps below
  // This step must precede the tip update: StartNewBlock compares the block with the old tip, and
  // would find them equal and make no vote if the tip had moved first. After 1201, a second 1201
  // or a late 1101 is passed over, while 1301 goes in.
  if (h % 100 == 1 && highestCheckpointHeight_ < h) {
    highestCheckpointHeight_ = h;
    StartNewBlock(block);
    // Gives a new vote a full period before its first broadcast.
    RestartTimer();
  }
  // Locked only now, because StartNewBlock takes the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(mu_);
  // Strictly higher, so the first block taken at a height stays the tip. CheckBlock has already
  // refused a null header, which the next line dereferences.
  if (tipHeight_ < h) {
    tipAnchor_ = NextTipAnchor(*block->BlockHeader, tipAnchor_, BlockInterval());
    tipBlock_ = block;
    tipHeight_ = h;
  }
}

void UptimeMiner::StartNewBlock(const std::shared_ptr<core::Block>& block) {
  std::lock_guard<std::mutex> lock(mu_);
  const common::Hash hash = block->Hash();
  if (tipBlock_ == nullptr || tipBlock_->Hash() == hash) return;
  auto sig = keys_.blsKey.Sign(core::OstrelSignBytes(hash));
  currVote_ = core::NewOstrelVote(hash, HeightOf(*block), address_, sig);
  // Replaces any vote still being sent and starts its count of rounds afresh.
  round_ = 1;
  Logger().Infof("Start new block, block: {}, height: {}, vote: {}", hash.Hex(), HeightOf(*block),
                 currVote_->String());
}

void UptimeMiner::NewRound() {
  std::lock_guard<std::mutex> lock(mu_);
  // A vote starts at round 1; nine ticks raise it to 10, each sending once, and the tenth returns
  // here. Before any vote the count rises from 0 with nothing to send.
  if (round_ >= kMaxRounds) return;
  Logger().Infof("Start new round: {}", round_);
  round_++;
  BroadcastOstrelVoteLocked();
}

// The caller must hold mu_, which guards currVote_.
void UptimeMiner::BroadcastOstrelVoteLocked() {
  if (currVote_ == nullptr) return;
  auto bytes = rlp::EncodeToBytes(*currVote_);
  if (!bytes) {
    Logger().Error("Failed to encode vote", {{"ostrel vote", currVote_->String()}});
    return;
  }
  if (dispatcher_ != nullptr) {
    dispatcher_->SendData(
        {}, netsync::DataResponse{common::ChannelIDOstrelVote, common::Bytes(std::move(*bytes))});
  }
  Logger().Infof("Broadcasted vote: {}", currVote_->String());
}

}  // namespace corvex::uptime
