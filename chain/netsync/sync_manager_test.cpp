/*
 * Exercises the sync manager end to end: payloads are encoded, parsed and queued, and the outcome
 * is read from the sends a FakeNetwork records, the blocks a consumer keeps, the strikes and the
 * log lines. SyncRig builds the manager but leaves Start to each test, so a test can fill the
 * queue or attach a log capture first. Messages are handled one at a time in order, and the tests
 * lean on that: a sentinel block or vote that comes out shows that everything before it is done.
 * The last test feeds a real miner instead of a recorder.
 */
#include "chain/netsync/sync_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/log/log_capture_test_util.h"
#include "chain/netsync/codec.h"
#include "chain/netsync/logger.h"
#include "chain/rlp/rlp.h"
#include "chain/uptime/bls_key.h"
#include "chain/uptime/uptime_test_util.h"
#include "platform/sync/task_group.h"

namespace corvex::netsync {
namespace {

using namespace std::chrono_literals;
using p2p::FakeNetwork;
using uptime::testutil::BlockAt;

// The manager's clock for vote ages, fixed through Options::unixNow so that a limit can be hit to
// the second. The manager does not measure block timestamps against it.
constexpr int64_t kNow = 1'700'000'000;

// Keeps what the sync manager hands on.
class RecordingConsumer : public MessageConsumer {
 public:
  void AddMessage(std::any m) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The by-value cast throws on another type, so this consumer accepts shared pointers to blocks
    // and nothing else, the form in which HandleBlock hands them on.
    blocks_.push_back(std::any_cast<std::shared_ptr<core::Block>>(m));
  }
  // Returns a copy made under the lock, since the manager's thread may still be adding while a
  // test iterates.
  std::vector<std::shared_ptr<core::Block>> Blocks() {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_;
  }
  bool Has(uint64_t height) {
    for (auto& b : Blocks())
      if (b->BlockHeader->Height == height) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<core::Block>> blocks_;
};

// A sync manager over a real miner (tip 1000) and chain store, a dispatcher over a
// FakeNetwork, and a recording consumer.
struct SyncRig {
  // The queue size is set before the manager is built, as its constructor reads it once. cfg,
  // unixNow and randBelow replace whatever opts held, while voterKey and countAgainst are kept as
  // given. The manager is not started.
  explicit SyncRig(std::vector<std::pair<std::string, common::NodeType>> peers = {},
                   int64_t queueSize = 512, std::function<uint64_t(uint64_t)> rand = {},
                   SyncManager::Options opts = {}) {
    for (auto& [id, type] : peers) miner.net->AddPeer(id, type);
    miner.cfg.Set("sync.messageQueueSize", queueSize);
    miner.Start();
    miner.miner->AddMessage(tipBlock);
    // Height limits in the tests are worked out from tip 1000, so the miner must have taken the
    // block before any message is handled.
    EXPECT_TRUE(miner.net->WaitUntil([&] { return miner.miner->GetTipHeight() == 1000; }))
        << "the miner takes the tip";
    opts.cfg = &miner.cfg;
    opts.unixNow = [] { return kNow; };
    opts.randBelow = std::move(rand);
    sm = SyncManager::NewSyncManager(miner.store.chain.get(), miner.miner.get(), miner.net.get(),
                                     &miner.dispatcher, &consumer, opts);
  }
  // Ends the loop and releases any waiting sender before the members go. sm is declared after the
  // miner and the consumer it points to, so it is released ahead of them.
  ~SyncRig() { sm->Stop(); }

  // Takes the path of a received message: wrapped, encoded, parsed and queued on the calling
  // thread, which waits while the queue is full. The payload may be junk, since ParseMessage
  // decodes only the wrapping. A failed assertion leaves this helper but not the calling test.
  void Deliver(const std::string& peer, common::ChannelIDEnum ch, common::Bytes payload) {
    auto wire = EncodeMessage(DataResponse{ch, std::move(payload)});
    ASSERT_TRUE(wire);
    auto msg = sm->ParseMessage(peer, ch, *wire);
    ASSERT_TRUE(msg);
    ASSERT_TRUE(sm->HandleMessage(*msg));
  }
  void DeliverBlock(const core::Block& b, const std::string& peer = "0xFrom") {
    auto bytes = rlp::EncodeToBytes(b);
    ASSERT_TRUE(bytes);
    Deliver(peer, common::ChannelIDBlock, common::Bytes(*bytes));
  }
  void DeliverVote(const core::OstrelVote& v, const std::string& peer = "0xFrom") {
    auto bytes = rlp::EncodeToBytes(v);
    ASSERT_TRUE(bytes);
    Deliver(peer, common::ChannelIDOstrelVote, common::Bytes(*bytes));
  }
  // Sends recorded to one peer that carry exactly this vote, signature included.
  size_t ExactVoteSendsTo(const std::string& peer, const core::OstrelVote& vote) {
    // Whole encodings are compared because a forged copy may differ from the genuine vote in its
    // signature alone.
    auto want = rlp::EncodeToBytes(vote);
    size_t n = 0;
    for (auto& r : miner.net->Records()) {
      if (r.kind != FakeNetwork::Sent::kSend || r.peerID != peer) continue;
      auto resp = std::any_cast<DataResponse>(r.message.Content);
      if (resp.ChannelID == common::ChannelIDOstrelVote && want &&
          std::vector<uint8_t>(resp.Payload) == *want)
        n++;
    }
    return n;
  }
  // Sends recorded to any peer of the block with this hash.
  size_t BlockSends(const common::Hash& hash) {
    size_t n = 0;
    for (auto& r : miner.net->Records()) {
      if (r.kind != FakeNetwork::Sent::kSend) continue;
      auto resp = std::any_cast<DataResponse>(r.message.Content);
      core::Block got;
      if (resp.ChannelID == common::ChannelIDBlock && rlp::DecodeBytes(resp.Payload, &got) &&
          got.Hash() == hash)
        n++;
    }
    return n;
  }
  // A fresh block after everything delivered so far; true once it is handed on, so all
  // before it have been handled.
  bool Drain() {
    // Each sentinel needs a height of its own, as a repeated one would make Has true at once from
    // the earlier block. Starting at 100000 keeps them clear of the real blocks in the tests, and
    // as the consumer only records, they do not move the miner's tip. The sentinel is the last
    // block recorded, which is why some tests drop the final entry.
    auto b = BlockAt(100'000 + sentinel_++);
    DeliverBlock(*b);
    return miner.net->WaitUntil([&] { return consumer.Has(b->BlockHeader->Height); });
  }
  // Sends recorded to one peer that carry a vote of this voter.
  size_t VoteSendsTo(const std::string& peer, const common::Address& voter) {
    size_t n = 0;
    for (auto& r : miner.net->Records()) {
      if (r.kind != FakeNetwork::Sent::kSend || r.peerID != peer) continue;
      auto resp = std::any_cast<DataResponse>(r.message.Content);
      if (resp.ChannelID != common::ChannelIDOstrelVote) continue;
      core::OstrelVote v;
      if (rlp::DecodeBytes(resp.Payload, &v) && v.Address == voter) n++;
    }
    return n;
  }

  uptime::testutil::MinerRig miner;
  std::shared_ptr<core::Block> tipBlock = BlockAt(1000);
  RecordingConsumer consumer;
  std::shared_ptr<SyncManager> sm;
  uint64_t sentinel_ = 0;
};

// A vote of voter `voter` on a block of its own, or on `block` when given.
core::OstrelVote VoteOf(uint8_t voter, uint64_t height, int64_t timestamp,
                        std::optional<common::Hash> block = std::nullopt) {
  // The address is made up, so by default the manager finds no BLS key for it and the blank
  // signature is not checked. Voter 7 gives an address that ends in 07 and, when no block is
  // given, a hash that starts with 07 and ends in 5A.
  core::OstrelVote v;
  if (block) {
    v.Block = *block;
  } else {
    v.Block[0] = voter;
    v.Block[31] = 0x5A;
  }
  v.Height = height;
  v.Address[0] = 0x42;
  v.Address[19] = voter;
  v.Signature = crypto::bls::Signature();
  v.Timestamp = mpz_class(static_cast<signed long>(timestamp));
  return v;
}

TEST(SyncManager, RegistersItsElevenChannels) {
  SyncRig rig;
  auto handlers = rig.miner.net->Handlers();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0]->GetChannelIDs(),
            (std::vector<common::ChannelIDEnum>{1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13}));
}

// With tip 1000 and a gap of 50 the lowest height accepted is 950. The third block shares height
// 1000 with the tip but not its hash, and still counts as seen.
TEST(SyncManager, FiltersBlocksByHeightWindowAndSeenHeight) {
  SyncRig rig(
      {{"0xChain", common::NodeTypeBlockchainNode}, {"0xNimbar", common::NodeTypeNimbarNode}});
  log::LogCapture capture(rig.sm->SyncLogger().logger());
  EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
  auto b949 = BlockAt(949), b950 = BlockAt(950), other1000 = BlockAt(1000, 3);
  rig.DeliverBlock(*b949);
  rig.DeliverBlock(*b950);
  rig.DeliverBlock(*other1000);
  ASSERT_TRUE(rig.Drain()) << "every block handled";
  EXPECT_NE(capture.Contents().find("Ignore old block: tipHeight = 1000, blockHeight = 949"),
            std::string::npos)
      << capture.Contents();
  EXPECT_FALSE(rig.consumer.Has(949)) << "49 below the window";
  EXPECT_TRUE(rig.consumer.Has(950)) << "exactly 50 below the tip passes";
  EXPECT_FALSE(rig.consumer.Has(1000)) << "a known height, whatever the hash";

  // 950 was gossiped to every connected peer, Nimbar nodes included, as a Block.
  ASSERT_TRUE(rig.miner.net->WaitUntil([&] {
    size_t n = 0;
    for (auto& r : rig.miner.net->Records()) {
      if (r.kind != FakeNetwork::Sent::kSend) continue;
      auto resp = std::any_cast<DataResponse>(r.message.Content);
      core::Block got;
      if (resp.ChannelID == common::ChannelIDBlock && rlp::DecodeBytes(resp.Payload, &got) &&
          got.Hash() == b950->Hash())
        n++;
    }
    return n == 2;
  })) << "gossip of 950 to both peers";
}

// Three payload shapes end as single blocks at the consumer: a list of headers, a list of blocks
// and a proposal. Delivery order has to survive, within a list as well as between messages.
TEST(SyncManager, TakesHeaderListsBlockListsAndProposals) {
  SyncRig rig;
  EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
  Headers headers;
  for (uint64_t h : {1010, 1011, 1012}) headers.HeaderArray.push_back(BlockAt(h)->BlockHeader);
  auto hb = rlp::EncodeToBytes(headers);
  ASSERT_TRUE(hb);
  rig.Deliver("0xFrom", common::ChannelIDHeader, common::Bytes(*hb));

  Blocks list;
  list.BlockArray = {BlockAt(1020), BlockAt(1021)};
  auto lb = rlp::EncodeToBytes(list);
  ASSERT_TRUE(lb);
  rig.Deliver("0xFrom", common::ChannelIDBlock, common::Bytes(*lb));

  core::Proposal p;
  p.Block = BlockAt(1030);
  p.Votes = std::make_shared<core::VoteSet>();
  auto pb = rlp::EncodeToBytes(p);
  ASSERT_TRUE(pb);
  rig.Deliver("0xFrom", common::ChannelIDProposal, common::Bytes(*pb));
  ASSERT_TRUE(rig.Drain());

  std::vector<uint64_t> heights;
  for (auto& b : rig.consumer.Blocks()) {
    heights.push_back(b->BlockHeader->Height);
    EXPECT_TRUE(b->Txs.empty());
  }
  heights.pop_back();  // the drain sentinel
  EXPECT_EQ(heights, (std::vector<uint64_t>{1010, 1011, 1012, 1020, 1021, 1030}));
}

// Failures at two levels are kept apart. Junk inside a good wrapping passes ParseMessage and fails
// on the manager's thread, where it costs a log line; junk in place of the wrapping is refused by
// ParseMessage and is not queued.
TEST(SyncManager, BadPayloadsAreLoggedAndDroppedWithoutLosingLaterMessages) {
  SyncRig rig;
  log::LogCapture capture(rig.sm->SyncLogger().logger());
  // The unsupported-channel and ignored-message lines are written at debug level, so they would be
  // missing at info.
  rig.sm->SyncLogger().logger().SetLevel(log::Level::kDebug);
  EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
  const common::Bytes junk{0xFF, 0x01};
  rig.Deliver("0xBad", common::ChannelIDHeader, junk);
  rig.Deliver("0xBad", common::ChannelIDBlock, junk);
  rig.Deliver("0xBad", common::ChannelIDProposal, junk);
  rig.Deliver("0xBad", common::ChannelIDOstrelVote, junk);
  rig.Deliver("0xBad", common::ChannelIDPing, junk);
  auto tx = rig.sm->ParseMessage("0xBad", common::ChannelIDTransaction, junk);
  ASSERT_TRUE(tx);
  EXPECT_FALSE(tx->Content.has_value()) << "channel 7 is not decoded";
  ASSERT_TRUE(rig.sm->HandleMessage(*tx));
  EXPECT_FALSE(rig.sm->ParseMessage("0xBad", common::ChannelIDBlock, junk))
      << "a message that does not decode is refused";
  // The same bad payload again and again: its line is written within the peer's budget,
  // whatever the rate; another peer's line has a budget of its own.
  for (int i = 0; i < 100; ++i) rig.Deliver("0xBad", common::ChannelIDHeader, junk);
  rig.Deliver("0xOther", common::ChannelIDHeader, junk);
  ASSERT_TRUE(rig.Drain()) << "a later good block still gets through";
  rig.sm->SyncLogger().logger().SetLevel(log::Level::kInfo);

  const std::string lines = capture.Contents();
  for (const char* want :
       {"Failed to decode HeaderResponse payload", "Failed to decode DataResponse payload",
        "Failed to decode ostrel vote payload", "Unsupported channelID in received DataResponse",
        "message ignored", "peerID=0xBad", "peerID=0xOther"}) {
    EXPECT_NE(lines.find(want), std::string::npos) << want << "\n" << lines;
  }
  // The undecodable line names its sender in a peerID field; the manager's other lines use peer or
  // no such field. The payloads number 4 + 100 = 104: one for each of the four decoded channels,
  // then the repeated header. They share the key 0xBad/undecodable, hence one burst for all of
  // them.
  size_t undecodable = 0;
  for (size_t at = lines.find("peerID=0xBad"); at != std::string::npos;
       at = lines.find("peerID=0xBad", at + 1)) {
    undecodable++;
  }
  const size_t burst = rig.sm->SyncLogger().logger().limiter().options().burst;
  EXPECT_EQ(undecodable, burst) << "the lines of 104 undecodable payloads from one peer\n" << lines;
}

TEST(SyncManager, AFloodOfMadeUpVotesWritesBoundedLinesAndAnHonestVoteIsStillForwarded) {
  SyncRig rig({{"0xChain", common::NodeTypeBlockchainNode}});
  // Vote lines go through the package's Logger(), not the manager's own logger, so its limiter is
  // the one reset and measured.
  log::LogCapture capture(Logger().logger());
  auto& limiter = Logger().logger().limiter();
  const auto limits = limiter.options();
  // A table of keys of its own, whatever ran before, and afresh again for later tests.
  limiter.SetOptions(limits);
  // A destructor does the reset, so it also happens when an ASSERT returns early.
  struct Afresh {
    sync::LineLimiter& limiter;
    ~Afresh() { limiter.SetOptions(limiter.options()); }
  } afresh{limiter};
  EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
  // An honest vote, each copy logged: every vote has its own key, so honest traffic, a few
  // copies of each vote, is never held back.
  auto honest = VoteOf(77, 1000, kNow);
  honest.Address[2] = 0xAA;  // a voter of no flood vote's
  // The stored count reads 0, 0, 1 and 2 for these four copies, and the line adds 1: the fourth is
  // the one that says 3-th.
  for (int i = 0; i < 4; ++i) rig.DeliverVote(honest, "0xPeer");
  // Every vote of the flood is new (its voter and block made up), so none repeats a key:
  // its lines are bounded by the limiter's table of keys, not by the flood's length.
  constexpr int kFlood = 3000;
  for (int i = 0; i < kFlood; ++i) {
    // One byte cannot number 3000 votes, so the high part of i goes into byte 1 of voter and
    // block. For i = 300 the two bytes are 44 and 1.
    auto v = VoteOf(static_cast<uint8_t>(i), 1000, kNow);
    v.Address[1] = static_cast<uint8_t>(i >> 8);
    v.Block[1] = static_cast<uint8_t>(i >> 8);
    v.Block[2] = 0xF1;
    rig.DeliverVote(v, "0xFlood");
  }
  auto late = VoteOf(78, 1000, kNow);
  late.Address[2] = 0xAA;
  rig.DeliverVote(late, "0xPeer");
  ASSERT_TRUE(rig.Drain());
  ASSERT_TRUE(rig.miner.net->WaitUntil([&] {
    return rig.VoteSendsTo("0xChain", late.Address) == 1;
  })) << "an honest vote that comes during the flood is still forwarded";

  const std::string lines = capture.Contents();
  size_t received = 0;
  for (size_t at = lines.find("received for the"); at != std::string::npos;
       at = lines.find("received for the", at + 1)) {
    received++;
  }
  EXPECT_LE(received, limits.max_keys + 2 * limits.burst)
      << "the lines of " << kFlood << " made-up votes from one peer";
  EXPECT_NE(lines.find("{from: " + honest.Address.Hex() + ", block: " + honest.Block.Hex() +
                       "} received for the 3-th time"),
            std::string::npos)
      << "each copy of the honest vote is logged";
}

TEST(SyncManager, FiltersVotesByAgeHeightAndLookedUpHeight) {
  SyncRig rig({{"0xChain", common::NodeTypeBlockchainNode}});
  // A checkpoint stored at 899: votes on it are too old by its looked-up height.
  auto old = BlockAt(899);
  ASSERT_TRUE(rig.miner.store.chain->AddBlock(old).Block);
  log::LogCapture capture(Logger().logger());
  EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
  struct Case {
    const char* what;
    core::OstrelVote vote;
    bool forwarded;
  };
  // Both sides of each limit: ages 3600 and 3601 with a gap of 3600, heights 900 and 899 with tip
  // 1000 and a gap of 100. A future timestamp gives a negative age and passes. The sixth vote
  // claims height 1000, but its block is stored at 899, which is what drops it.
  const std::vector<Case> cases = {
      {"created 3600 s ago", VoteOf(1, 1000, kNow - 3600), true},
      {"created 3601 s ago", VoteOf(2, 1000, kNow - 3601), false},
      {"created in the future", VoteOf(3, 1000, kNow + 99999), true},
      {"height 100 below the tip", VoteOf(4, 900, kNow), true},
      {"height 101 below the tip", VoteOf(5, 899, kNow), false},
      {"block stored 101 below the tip", VoteOf(6, 1000, kNow, old->Hash()), false},
      {"a block the store lacks", VoteOf(7, 1000, kNow), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& v = c.vote;
    rig.DeliverVote(v);
    // A valid vote sent right after the case: once it is forwarded, the case has been handled, so
    // a count of 0 for a dropped vote means something. The case's index goes into the sentinel's
    // address and block, giving each round a voter of its own and a count that starts at 0.
    auto sentinel = VoteOf(200, 1000, kNow);
    sentinel.Block[1] = static_cast<uint8_t>(&c - cases.data());
    sentinel.Address[1] = sentinel.Block[1];
    rig.DeliverVote(sentinel);
    ASSERT_TRUE(rig.miner.net->WaitUntil([&] {
      return rig.VoteSendsTo("0xChain", sentinel.Address) == 1;
    })) << "the sentinel vote is forwarded";
    if (c.forwarded) {
      ASSERT_TRUE(
          rig.miner.net->WaitUntil([&] { return rig.VoteSendsTo("0xChain", v.Address) == 1; }));
    } else {
      EXPECT_EQ(rig.VoteSendsTo("0xChain", v.Address), 0u);
    }
  }
  EXPECT_NE(capture.Contents().find("looked_up_height: unknown"), std::string::npos);
}

// ReceiveCount is 0 after the first record and 10 after the eleventh, so reception 12 still passes
// the limit of 10. Reception 13 reads 11 and is dropped.
TEST(SyncManager, TheThirteenthRecordedReceptionIsTheFirstDropped) {
  SyncRig rig({{"0xChain", common::NodeTypeBlockchainNode}});
  EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
  auto v = VoteOf(9, 1000, kNow);
  for (int i = 1; i <= 14; ++i) {
    SCOPED_TRACE(i);
    rig.DeliverVote(v);
    size_t want = i <= 12 ? static_cast<size_t>(i) : 12;
    ASSERT_TRUE(rig.Drain());
    ASSERT_TRUE(rig.miner.net->WaitUntil([&] {
      return rig.VoteSendsTo("0xChain", v.Address) >= want;
    })) << "reception "
        << i;
    EXPECT_EQ(rig.VoteSendsTo("0xChain", v.Address), want);
  }
  // Receptions 13 and 14 were dropped before Record, so the count did not move.
  EXPECT_EQ(rig.sm->VoteBookkeeper().ReceiveCount(v), 11u) << "count 11 after 12 records";
}

TEST(SyncManager, ForwardsVotesToBlockchainNodesElseToOneOrTwoDrawnPeers) {
  const std::vector<std::pair<std::string, common::NodeType>> nimbars = {
      {"0xN0", common::NodeTypeNimbarNode},
      {"0xN1", common::NodeTypeNimbarNode},
      {"0xN2", common::NodeTypeNimbarNode}};
  {
    SCOPED_TRACE("one blockchain node among Nimbar nodes");
    auto peers = nimbars;
    peers.push_back({"0xChain", common::NodeTypeBlockchainNode});
    SyncRig rig(peers);
    EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
    auto v = VoteOf(1, 1000, kNow);
    rig.DeliverVote(v);
    ASSERT_TRUE(
        rig.miner.net->WaitUntil([&] { return rig.VoteSendsTo("0xChain", v.Address) == 1; }));
    ASSERT_TRUE(rig.Drain());
    for (auto& [id, t] : nimbars) EXPECT_EQ(rig.VoteSendsTo(id, v.Address), 0u) << id;
  }
  struct Case {
    uint64_t extraDraw;
    std::vector<size_t> sendsPerPeer;
  };
  // Draws: the first peer index 1, the extra draw, then the second peer index 2.
  for (const Case& c : {Case{30, {0, 1, 1}}, Case{31, {0, 1, 0}}}) {
    SCOPED_TRACE(c.extraDraw);
    // With three peers, 1 % 3 picks 0xN1. The extra draw is 30 or 31, and only 30 lies within the
    // setting; then 2 % 3 picks 0xN2. The deque sits behind a shared pointer because std::function
    // copies the lambda, and all copies must use up the same draws.
    auto draws = std::make_shared<std::deque<uint64_t>>(std::deque<uint64_t>{1, c.extraDraw, 2});
    SyncRig rig(nimbars, 512, [draws](uint64_t n) {
      uint64_t d = draws->empty() ? 0 : draws->front();
      if (!draws->empty()) draws->pop_front();
      return d % n;
    });
    EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
    auto v = VoteOf(2, 1000, kNow);
    rig.DeliverVote(v);
    ASSERT_TRUE(rig.miner.net->WaitUntil([&] {
      return rig.VoteSendsTo("0xN1", v.Address) == 1 &&
             rig.VoteSendsTo("0xN2", v.Address) == c.sendsPerPeer[2];
    }));
    ASSERT_TRUE(rig.Drain());
    for (size_t i = 0; i < nimbars.size(); ++i) {
      EXPECT_EQ(rig.VoteSendsTo(nimbars[i].first, v.Address), c.sendsPerPeer[i]) << i;
    }
  }
  {
    SCOPED_TRACE("no peers");
    SyncRig rig;
    EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
    auto v = VoteOf(3, 1000, kNow);
    rig.DeliverVote(v);
    ASSERT_TRUE(rig.Drain());
    // The vote is recorded before any peer is looked for.
    EXPECT_TRUE(rig.sm->VoteBookkeeper().HasSeen(v));
    for (auto& r : rig.miner.net->Records())
      EXPECT_NE(r.message.ChannelID, common::ChannelIDOstrelVote);
  }
}

// The system clock, for block timestamps: the rig gives the fixed kNow to the manager alone, while
// CheckBlock belongs to the miner.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The attack that made a forged block the tip: a block of height 10^15, signed by its
// sender as "proposer" and stamped now, and its unsigned and tampered kin. Each is
// dropped, neither gossiped nor handed on, and counted against its sender; a real block
// from another peer afterwards still is.
TEST(SyncManager, BlocksThatFailTheirChecksAreDroppedAndCountedAgainstTheirSender) {
  // Declared before the rig so that it outlives the manager, whose thread writes to it through the
  // callback. It is read only after the drain.
  std::vector<std::string> reported;
  SyncManager::Options opts;
  opts.countAgainst = [&](const std::string& peer, const Error&) { reported.push_back(peer); };
  SyncRig rig({{"0xChain", common::NodeTypeBlockchainNode}}, 512, {}, opts);
  EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));

  const crypto::PrivateKey attacker = uptime::testutil::NodeKey(0x66);
  // The timestamp is set before Signed is called, since the signature covers the header. This
  // block is signed and timely; its height, far beyond the reach of tip 1000, is what fails it.
  auto forgedTip = blockchain::testutil::MakeBlock(1'000'000'000'000'000, common::Hash{});
  forgedTip->BlockHeader->Timestamp = mpz_class(static_cast<signed long>(UnixNow()));
  uptime::testutil::Signed(forgedTip, attacker);
  auto unsignedBlock = blockchain::testutil::MakeBlock(1001, common::Hash{});
  auto tampered = BlockAt(1002);
  // One bit flipped after signing, so the signature no longer fits the header.
  tampered->BlockHeader->StateHash[0] ^= 1;
  // Signed with the default key, so the timestamp an hour ahead is what fails it.
  auto fromTheFuture = blockchain::testutil::MakeBlock(1003, common::Hash{});
  fromTheFuture->BlockHeader->Timestamp = mpz_class(static_cast<signed long>(UnixNow() + 3600));
  uptime::testutil::Signed(fromTheFuture);
  for (const auto& b : {forgedTip, unsignedBlock, tampered, fromTheFuture}) {
    rig.DeliverBlock(*b, "0xEvil");
  }
  auto real = BlockAt(1004);
  rig.DeliverBlock(*real);
  ASSERT_TRUE(rig.Drain()) << "every block handled";

  EXPECT_TRUE(rig.consumer.Has(1004)) << "the real block is handed on";
  EXPECT_EQ(rig.BlockSends(real->Hash()), 1u) << "and gossiped";
  for (const auto& b : {forgedTip, unsignedBlock, tampered, fromTheFuture}) {
    SCOPED_TRACE(b->BlockHeader->Height);
    EXPECT_FALSE(rig.consumer.Has(b->BlockHeader->Height)) << "not handed on";
    EXPECT_EQ(rig.BlockSends(b->Hash()), 0u) << "not gossiped";
  }
  EXPECT_EQ(rig.sm->Strikes().Count("0xEvil"), 4u);
  EXPECT_EQ(rig.sm->Strikes().Count("0xFrom"), 0u);
  EXPECT_EQ(reported, std::vector<std::string>(4, "0xEvil"));
  EXPECT_EQ(rig.miner.miner->GetTipHeight(), 1000u) << "the tip is where it was";
}

// A vote of `voter` (a node key fill) on `block`, signed with the BLS key of `signer`.
core::OstrelVote SignedVote(uint8_t voter, uint8_t signer, const common::Hash& block) {
  auto bls = uptime::DeriveBlsKey(uptime::testutil::NodeKey(signer));
  EXPECT_TRUE(bls);
  core::OstrelVote v;
  v.Block = block;
  v.Height = 1001;
  v.Address = uptime::testutil::NodeKey(voter).PublicKey().Address();
  // The sign bytes are made from the block hash alone, so voter, height and timestamp are no part
  // of them. A vote is forged in these tests by signing with a key other than the voter's.
  v.Signature = bls->Sign(core::OstrelSignBytes(block));
  v.Timestamp = mpz_class(static_cast<signed long>(kNow));
  return v;
}

// These hashes belong to no stored block, so the looked-up height is unknown and does not filter
// the vote.
common::Hash BlockHashOf(uint8_t n) {
  common::Hash h{};
  h[0] = 0xB0;
  h[31] = n;
  return h;
}

// Twelve copies of voter X's vote with another signature used up the twelve forwards of
// X's real vote. Now copies with other signatures count apart: for a voter whose key the
// node does not know, the real vote is still forwarded; for the node's own key, a forged
// copy is not even counted, and is held against its sender.
TEST(SyncManager, ForgedVoteCopiesDoNotUseUpAGenuineVotesForwards) {
  SyncRig rig({{"0xChain", common::NodeTypeBlockchainNode}});
  EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
  {
    SCOPED_TRACE("a voter whose key is unknown");
    const common::Hash block = BlockHashOf(1);
    auto genuine = SignedVote(0x31, 0x31, block);
    auto forgedA = SignedVote(0x31, 0x41, block);
    // Twelve is the full number of forwards one signature gets with a limit of 10. If all
    // signatures shared a count, the genuine vote would be the seventeenth reception and be
    // dropped.
    for (int i = 0; i < 12; ++i) rig.DeliverVote(forgedA, "0xEvil");
    for (uint8_t k = 0; k < 4; ++k) rig.DeliverVote(SignedVote(0x31, 0x50 + k, block), "0xEvil");
    rig.DeliverVote(genuine);
    ASSERT_TRUE(rig.Drain());
    ASSERT_TRUE(rig.miner.net->WaitUntil([&] {
      return rig.ExactVoteSendsTo("0xChain", genuine) == 1;
    })) << "the real vote is forwarded after the copies";
    EXPECT_EQ(rig.ExactVoteSendsTo("0xChain", forgedA), 12u) << "one copy's own twelve forwards";
    EXPECT_EQ(rig.sm->VoteBookkeeper().ReceiveCount(genuine), 0u) << "counted once";
  }
  {
    SCOPED_TRACE("the node's own key");
    const crypto::PrivateKey self = uptime::testutil::NodeKey();  // the rig's node key
    ASSERT_EQ(self.PublicKey().Address(), rig.miner.miner->Address());
    const common::Hash block = BlockHashOf(2);
    core::OstrelVote genuine = SignedVote(0x11, 0x11, block);
    core::OstrelVote forged = SignedVote(0x11, 0x42, block);
    // This part needs four checks in all, well within the starting budget of 32, so no vote is
    // left unchecked.
    for (int i = 0; i < 3; ++i) rig.DeliverVote(forged, "0xEvil");
    rig.DeliverVote(genuine);
    ASSERT_TRUE(rig.Drain());
    ASSERT_TRUE(
        rig.miner.net->WaitUntil([&] { return rig.ExactVoteSendsTo("0xChain", genuine) == 1; }));
    EXPECT_EQ(rig.ExactVoteSendsTo("0xChain", forged), 0u) << "a forged copy is not forwarded";
    EXPECT_FALSE(rig.sm->VoteBookkeeper().HasSeen(forged)) << "nor counted";
    // The 16 copies of the first part add nothing: with no key to check against, they did not fail
    // a check.
    EXPECT_EQ(rig.sm->Strikes().Count("0xEvil"), 3u);
  }
}

// A flood of votes for a voter whose key is known costs at most the stated checks a
// second: the rest is dropped unchecked.
TEST(SyncManager, VoteSignatureChecksAreBoundedPerSecond) {
  const common::Address known = uptime::testutil::NodeKey(0x33).PublicKey().Address();
  auto key = uptime::DeriveBlsKey(uptime::testutil::NodeKey(0x33));
  ASSERT_TRUE(key);
  std::atomic<size_t> forged{0};
  SyncManager::Options opts;
  opts.voterKey = [&](const common::Address& a) -> std::optional<crypto::bls::PublicKey> {
    if (a == known) return key->PublicKey();
    return std::nullopt;
  };
  opts.countAgainst = [&](const std::string&, const Error& err) {
    if (err.Is(kErrVoteForged)) forged++;
  };
  SyncRig rig({{"0xChain", common::NodeTypeBlockchainNode}}, 512, {}, opts);
  constexpr int kVotes = 300;
  std::vector<core::OstrelVote> votes;
  // The votes are signed before the clock starts, as signing takes time of its own. Byte 1 keeps
  // the blocks apart once i passes 255.
  for (int i = 0; i < kVotes; ++i) {
    common::Hash block = BlockHashOf(static_cast<uint8_t>(i));
    block[1] = static_cast<uint8_t>(i >> 8);
    votes.push_back(SignedVote(0x33, 0x43, block));
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
  for (const auto& v : votes) rig.DeliverVote(v, "0xEvil");
  ASSERT_TRUE(rig.Drain());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t unchecked = rig.sm->UncheckedVotes();
  EXPECT_EQ(forged + unchecked, static_cast<size_t>(kVotes)) << "none is forwarded";
  // A burst of 32 plus 32 for each second that passed; half a second allows 48.
  EXPECT_LE(forged.load(), SyncManager::kMaxVoteVerificationsPerSecond * (1 + seconds))
      << "checks in " << seconds << " s";
  // All 300 could be checked only if the run took more than 8 s: 32 * (1 + 8.375) = 300.
  EXPECT_GT(unchecked, 0u);
  EXPECT_EQ(rig.sm->Strikes().Count("0xEvil"), forged.load())
      << "a vote left unchecked is held against nobody";
  EXPECT_EQ(rig.VoteSendsTo("0xChain", known), 0u);
}

TEST(SyncManager, AFullQueueHoldsUpTheReceiverAndLosesNothing) {
  SyncRig rig({}, /*queueSize=*/2);
  // Start has not been called, so these two fill the queue and the third sender has to wait.
  rig.DeliverBlock(*BlockAt(1001));
  rig.DeliverBlock(*BlockAt(1002));
  std::atomic<bool> returned{false};
  sync::TaskGroup receiver;
  EXPECT_TRUE(receiver.Go([&] {
    rig.DeliverBlock(*BlockAt(1003));
    returned = true;
  }));
  // False is the wanted result, so a passing run spends the whole second on this wait.
  EXPECT_FALSE(rig.miner.net->WaitUntil([&] { return returned.load(); }, 1s))
      << "the receive thread waits for room";
  EXPECT_TRUE(rig.sm->Start(sync::Context::Background()));
  receiver.Wait();
  ASSERT_TRUE(rig.Drain());
  std::vector<uint64_t> heights;
  for (auto& b : rig.consumer.Blocks()) heights.push_back(b->BlockHeader->Height);
  heights.pop_back();
  EXPECT_EQ(heights, (std::vector<uint64_t>{1001, 1002, 1003}));
}

TEST(SyncManager, CancellingTheNodeContextEndsEveryThreadWithinASecond) {
  // Queues of length 1 in both the miner and the manager, so that senders are readily held up when
  // the cancel comes.
  uptime::testutil::MinerRig rig(10ms, /*queueSize=*/1);
  rig.cfg.Set("sync.messageQueueSize", 1);
  // The real chain of hand-overs: sync manager -> miner, both on the node's context.
  auto sm = SyncManager::NewSyncManager(rig.store.chain.get(), rig.miner.get(), rig.net.get(),
                                        &rig.dispatcher, rig.miner.get(),
                                        SyncManager::Options{&rig.cfg, {}, {}, {}});
  rig.Start();
  EXPECT_TRUE(sm->Start(rig.ctx));
  ASSERT_TRUE(rig.dispatcher.Start(rig.ctx));
  sync::TaskGroup receivers;
  std::atomic<bool> stop{false};
  // Thread 0 sends heights 2, 4, 6 and so on, thread 1 heights 3, 5, 7, so the two do not send the
  // same height.
  for (int t = 0; t < 2; ++t) {
    EXPECT_TRUE(receivers.Go([&, t] {
      for (uint64_t h = 1; !stop; ++h) {
        auto bytes = rlp::EncodeToBytes(*BlockAt(h * 2 + t));
        auto wire = EncodeMessage(DataResponse{common::ChannelIDBlock, common::Bytes(*bytes)});
        auto msg = sm->ParseMessage("0xFrom", common::ChannelIDBlock, *wire);
        sm->HandleMessage(*msg);
      }
    }));
  }
  // A tip above 20 shows that blocks have passed through both queues before anything is cancelled.
  ASSERT_TRUE(rig.net->WaitUntil([&] { return rig.miner->GetTipHeight() > 20; }))
      << "blocks flow to the miner";
  auto t0 = std::chrono::steady_clock::now();
  // Only the node's context is cancelled; Stop is not called on the manager. Receivers waiting in
  // HandleMessage are freed because Start ties the end of life_ to that context.
  rig.cancel();
  stop = true;
  sm->Wait();
  rig.miner->Wait();
  receivers.Wait();  // receive threads held up by a full queue are released too
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace corvex::netsync
