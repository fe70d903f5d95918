#include "chain/uptime/uptime_miner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "chain/log/log_capture_test_util.h"
#include "chain/netsync/types/sync_message.h"
#include "chain/rlp/rlp.h"
#include "chain/uptime/logger.h"
#include "chain/uptime/uptime_test_util.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"

namespace corvex::uptime {
namespace {

using namespace std::chrono_literals;
using testutil::BlockAt;
using testutil::MinerRig;

core::OstrelVote DecodeVote(const p2p::FakeNetwork::Sent& s) {
  auto resp = std::any_cast<netsync::DataResponse>(s.message.Content);
  core::OstrelVote v;
  EXPECT_TRUE(rlp::DecodeBytes(resp.Payload, &v));
  return v;
}

// Feeds the heights in order, then a sentinel block above them all, and waits until the
// sentinel is the tip: every block before it has then been handled.
void Feed(MinerRig& rig, const std::vector<std::pair<uint64_t, uint64_t>>& heightsAndSalts) {
  for (auto [h, salt] : heightsAndSalts) rig.miner->AddMessage(BlockAt(h, salt));
  rig.miner->AddMessage(BlockAt(99'999));
  ASSERT_TRUE(rig.net->WaitUntil([&] { return rig.miner->GetTipHeight() == 99'999; }, 20s))
      << "the miner handles every block it is given";
}

TEST(UptimeMiner, ACheckpointAfterATipGivesOneVoteBroadcastNineTimes) {
  MinerRig rig(50ms);
  log::LogCapture capture(log::Standard().logger());
  log::Standard().logger().SetLevel(log::Level::kDebug);
  rig.Start();
  auto b1200 = BlockAt(1200), b1201 = BlockAt(1201);
  rig.miner->AddMessage(b1200);
  rig.miner->AddMessage(b1201);

  ASSERT_TRUE(rig.net->WaitUntil([&] { return rig.VoteBroadcasts().size() >= 9; }, 30s))
      << "nine broadcasts of the vote; got " << rig.VoteBroadcasts().size();
  auto vote = rig.miner->CurrentVote();
  ASSERT_NE(vote, nullptr);
  EXPECT_EQ(vote->Block, b1201->Hash());
  EXPECT_EQ(vote->Height, 1201u);
  EXPECT_EQ(vote->Address.Hex(), rig.miner->ID());
  EXPECT_TRUE(vote->Validate(rig.miner->BlsPublicKey()).IsOK());
  EXPECT_EQ(rig.miner->Round(), kMaxRounds);
  EXPECT_EQ(rig.miner->GetTipHeight(), 1201u);
  EXPECT_EQ(rig.miner->GetCheckpointHeight(b1201->Hash()), 1201u) << "checkpoint stored";
  EXPECT_EQ(rig.miner->GetCheckpointHeight(b1200->Hash()), kUnknownCheckpointHeight);

  // Round 10 and later ticks send nothing: give the timer many more periods.
  std::this_thread::sleep_for(1s);
  auto sent = rig.VoteBroadcasts();
  EXPECT_EQ(sent.size(), 9u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.kind, p2p::FakeNetwork::Sent::kNeighbors) << "to neighbours, no peer list";
    EXPECT_EQ(s.max, 64);
    EXPECT_FALSE(s.skipNimbarNode);
    auto v = DecodeVote(s);
    EXPECT_EQ(v.Block, vote->Block);
    EXPECT_TRUE(v.Validate(rig.miner->BlsPublicKey()).IsOK());
  }
  log::Standard().logger().SetLevel(log::Level::kInfo);
  rig.cancel();
  rig.miner->Wait();

  // Neither the node key nor the BLS secret reaches a line, in any case of hex.
  const std::string lines = capture.Contents();
  ASSERT_NE(lines.find("Broadcasted vote"), std::string::npos) << lines;
  std::vector<std::string> secrets = {
      corvex::testkit::BytesToHex(rig.miner->PrivateKey().ToBytes()),
      corvex::testkit::BytesToHex(rig.miner->BlsKey().ToBytes()),
      rig.miner->BlsKey().String(),
      rig.miner->PrivateKey().D().get_str(16),
  };
  for (auto s : secrets) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string lower = lines;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find(s), std::string::npos) << "a secret in the log: " << s;
  }
}

TEST(UptimeMiner, VotesOnlyOnANewHigherCheckpointAfterTheFirstBlock) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;  // height, salt
    uint64_t voteHeight;                                // 0: no vote
  };
  const std::vector<Case> cases = {
      {"the first block never votes", {{1201, 0}}, 0},
      {"its height still counts as handled", {{1201, 0}, {1201, 1}}, 0},
      {"a checkpoint above the tip", {{1200, 0}, {1201, 0}}, 1201},
      {"a later checkpoint after the first block", {{1201, 0}, {1301, 0}}, 1301},
      {"an older checkpoint makes no vote", {{1200, 0}, {1201, 0}, {1101, 0}}, 1201},
      {"a non-checkpoint never votes", {{1200, 0}, {1250, 0}, {1302, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MinerRig rig;
    rig.Start();
    Feed(rig, c.blocks);
    auto vote = rig.miner->CurrentVote();
    if (c.voteHeight == 0) {
      EXPECT_EQ(vote, nullptr);
      EXPECT_EQ(rig.miner->Round(), 0u);
    } else {
      ASSERT_NE(vote, nullptr);
      EXPECT_EQ(vote->Height, c.voteHeight);
      EXPECT_EQ(rig.miner->Round(), 1u);
    }
    EXPECT_TRUE(rig.VoteBroadcasts().empty()) << "no tick within the hour-long period";
  }
}

TEST(UptimeMiner, ARepeatedCheckpointKeepsItsVoteAndTheFirstBlockAtAHeightStaysTheTip) {
  MinerRig rig;
  rig.Start();
  auto first1250 = BlockAt(1250), second1250 = BlockAt(1250, 9);
  Feed(rig, {{1200, 0}, {1301, 0}});
  auto vote = rig.miner->CurrentVote();
  ASSERT_NE(vote, nullptr);
  rig.miner->AddMessage(BlockAt(1301, 5));  // another block at the voted height
  Feed(rig, {});
  EXPECT_EQ(rig.miner->CurrentVote(), vote) << "the checkpoint height was handled already";

  MinerRig tip;
  tip.Start();
  tip.miner->AddMessage(first1250);
  tip.miner->AddMessage(second1250);
  tip.miner->AddMessage(std::string("not a block"));  // logged and dropped
  tip.miner->AddMessage(std::make_shared<core::OstrelVote>());
  ASSERT_TRUE(tip.net->WaitUntil([&] { return tip.miner->GetTipHeight() == 1250; }, 20s));
  auto reached = tip.miner->GetTip();
  ASSERT_NE(reached->Block, nullptr);
  EXPECT_EQ(reached->Block->Hash(), first1250->Hash());
}

// A forged block far ahead, or one that is not signed, never becomes the tip, is not
// recorded and is not stored; the real next blocks still are.
TEST(UptimeMiner, TakesOnlyBlocksThatCheckOut) {
  MinerRig rig;
  rig.Start();
  // The tip at 1000 was reached at its own time; the rig's clock is the system's, years
  // later, so the reach is wide but bounded.
  Feed(rig, {{1000, 0}});
  auto forged = BlockAt(1'000'000'000'000'000);
  auto unsigned1001 = blockchain::testutil::MakeBlock(100'001, common::Hash{});
  auto forgedCheckpoint = BlockAt(100'101);
  forgedCheckpoint->BlockHeader->Epoch = 77;  // changed after signing
  EXPECT_FALSE(rig.miner->CheckBlock(*forged));
  EXPECT_FALSE(rig.miner->CheckBlock(*unsigned1001));
  rig.miner->AddMessage(forged);
  rig.miner->AddMessage(unsigned1001);
  rig.miner->AddMessage(forgedCheckpoint);
  auto next = BlockAt(100'000);
  rig.miner->AddMessage(next);
  ASSERT_TRUE(rig.net->WaitUntil([&] { return rig.miner->GetTipHeight() == 100'000; }, 20s))
      << "the real next block becomes the tip";
  EXPECT_FALSE(rig.miner->HasSeen(*forged));
  EXPECT_FALSE(rig.miner->HasSeen(*unsigned1001));
  EXPECT_FALSE(rig.miner->HasSeen(*forgedCheckpoint));
  EXPECT_EQ(rig.miner->GetCheckpointHeight(forgedCheckpoint->Hash()), kUnknownCheckpointHeight);
}

TEST(UptimeMiner, AFullQueueHoldsUpItsSenderUntilStartAndLosesNothing) {
  MinerRig rig(std::chrono::hours(1), /*queueSize=*/2);
  rig.miner->AddMessage(BlockAt(1));
  rig.miner->AddMessage(BlockAt(2));
  std::atomic<bool> returned{false};
  sync::TaskGroup sender;
  EXPECT_TRUE(sender.Go([&] {
    rig.miner->AddMessage(BlockAt(3));
    returned = true;
  }));
  // The sender is blocked: the queue stays full until the miner drains it.
  EXPECT_FALSE(rig.net->WaitUntil([&] { return returned.load(); }, 1s)) << "sender held up";
  rig.Start();
  ASSERT_TRUE(rig.net->WaitUntil([&] { return rig.miner->GetTipHeight() == 3; }, 20s))
      << "all three blocks handled after start";
  sender.Wait();
  EXPECT_TRUE(returned);
  for (uint64_t h : {1, 2, 3}) EXPECT_TRUE(rig.miner->HasSeen(*BlockAt(h))) << h;
}

TEST(UptimeMiner, CancellingTheContextEndsTheLoopAndReleasesABlockedSender) {
  MinerRig rig(10ms, /*queueSize=*/1);
  rig.Start();
  rig.miner->AddMessage(BlockAt(1));
  ASSERT_TRUE(rig.net->WaitUntil([&] { return rig.miner->GetTipHeight() == 1; }, 20s));

  // A second miner that never starts: its sender waits on a full queue.
  MinerRig idle(std::chrono::hours(1), 1);
  idle.miner->AddMessage(BlockAt(1));
  sync::TaskGroup sender;
  EXPECT_TRUE(sender.Go([&] { idle.miner->AddMessage(BlockAt(2)); }));

  auto t0 = std::chrono::steady_clock::now();
  rig.cancel();
  idle.cancel();
  idle.miner->Stop();
  rig.miner->Wait();
  sender.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "every thread ended within a second";
}

}  // namespace
}  // namespace corvex::uptime
