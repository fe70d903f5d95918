/*
 * Brings up two nodes and a driver peer once per suite, then measures one attack at a time against
 * them. A row reads the link and starts the resource probe, launches the attack on a second
 * thread, and meanwhile pushes a vote through the nodes from its own. Blocks leave through the
 * driver for the honest node, and the vote comes back by way of the target into the inbox. Start
 * must have learned the node IDs before a vote can be asked for, and the checkpoint height carries
 * over from row to row.
 */
#include "tests/ombrel/hostile_peer_test_util.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "chain/common/address.h"
#include "platform/config/reader.h"
#include "platform/testkit/resource_probe.h"

namespace corvex::ombrel_test {

namespace {

// Stays null when network namespaces are unavailable, so SetUp has to skip before anything calls
// net(), which dereferences it unchecked.
HostileNetwork* g_net = nullptr;

// A block of the test chain at a height, signed by `proposer`.
core::Block SignedBlockAt(uint64_t height, const crypto::PrivateKey& proposer) {
  core::Block b = BlockAt(height);
  // The proposer goes in before the sign bytes are taken, so the signature is made over the header
  // as it is sent.
  b.BlockHeader->Proposer = proposer.PublicKey().Address();
  if (auto sig = proposer.Sign(b.BlockHeader->SignBytes())) b.SetSignature(*sig);
  return b;
}

// Whether the process runs: there and not a zombie (the test has not reaped it yet).
bool Alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The process name sits in parentheses and may itself hold spaces or parentheses, so the search
  // is for the last one. In "412 (a) b) S 1" that is index 9, and the state letter S is at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

// ownLan_ is declared before lan_ in the class and so is built first; swapping the two would make
// lan_ read a pointer not yet set.
HostileNetwork::HostileNetwork(testkit::Lan* lan)
    : ownLan_(lan ? nullptr : std::make_unique<testkit::Lan>()), lan_(lan ? lan : ownLan_.get()) {}

HostileNetwork::~HostileNetwork() {
  // Null when Start gave up before making the driver.
  if (driver_) {
    driver_->Stop();
    driver_->Wait();
  }
  driver_.reset();
}

void HostileNetwork::Start(bool rpc) {
  target_ = std::make_unique<Node>(*lan_, root_, "target");
  honest_ = std::make_unique<Node>(*lan_, root_, "honest");
  testkit::WriteFile(root_.path() / "password", std::string(kPassword) + "\n");
  lan_->Attach(driverNs_);
  target_->Start("", rpc);
  // The honest node gets the target as its seed while the target gets none, so this link is
  // dialled from the honest side.
  honest_->Start(target_->Address(), rpc);

  auto& cfg = config::Global();
  cfg.Set("genesis.chainID", "privatenet");
  cfg.Set("node.type", 1);
  cfg.Set("p2p.seedPeerOnly", false);
  cfg.Set("p2p.natMapping", false);
  proposer_ = crypto::GenerateKeyPair()->first;
  inbox_ = std::make_shared<SyncInbox>();
  {
    testkit::InNamespace in(driverNs_);  // its sockets and threads live in its namespace
    p2p::messenger::MessengerOptions o;
    o.peerTablePath = (root_.path() / "driver_peer_table").string();
    auto m = p2p::messenger::CreateMessenger(crypto::GenerateKeyPair()->first,
                                             {target_->Address(), honest_->Address()}, 7001, "",
                                             false, true, "tcp", o);
    ASSERT_TRUE(m) << "step 0: the driver: " << m.error().message();
    driver_ = std::move(*m);
    driver_->RegisterMessageHandler(inbox_);
    ASSERT_TRUE(driver_->Start(sync::Context()));
  }
  // The driver learns both nodes' IDs and keys from its handshakes with them.
  auto learn = [&] {
    // Polled until both IDs are filled. They persist between polls, so the two peers need not be
    // in the table at the same moment.
    for (const auto& p : driver_->peerTable()->GetAllPeers(false)) {
      auto addr = p->NetAddress();
      if (!addr) continue;
      if (addr->String() == target_->Address()) {
        targetID_ = p->ID();
        targetKey_ = p->NodeInfo().PubKey;
      } else if (addr->String() == honest_->Address()) {
        honestID_ = p->ID();
        honestKey_ = p->NodeInfo().PubKey;
      }
    }
    return !targetID_.empty() && !honestID_.empty();
  };
  ASSERT_TRUE(testkit::Eventually(learn, kStartBound))
      << "step 1: the driver never reached both nodes\n"
      << target_->Log() << honest_->Log();
  // The driver reaching both nodes does not show that they reached each other, so their link is
  // awaited separately.
  ASSERT_TRUE(testkit::Eventually([&] { return !HonestLink().empty(); }, 60s))
      << "step 1: the honest node never linked to the target\n"
      << target_->Log() << honest_->Log();
}

std::unique_ptr<Attacker> HostileNetwork::NewAttacker() {
  auto a = std::make_unique<Attacker>();
  a->ip = lan_->Attach(a->ns);
  a->target.host = target_->ip;
  a->honest.host = honest_->ip;
  return a;
}

std::string HostileNetwork::HonestLink() {
  auto links = Established(target_->ns, target_->ip, honest_->ip);
  return links.size() == 1 ? links[0] : "";
}

bool HostileNetwork::HonestVoteForwarded(std::chrono::seconds bound, std::string* why) {
  const uint64_t height = nextCheckpoint_;
  // Advanced before anything can fail, so no height is used twice: the first call sends blocks
  // 1200 and 1201, the next 1300 and 1301. Votes left in the inbox by earlier rows then carry
  // other block hashes.
  nextCheckpoint_ += 100;
  const auto tip = SignedBlockAt(height - 1, proposer_);
  const auto checkpoint = SignedBlockAt(height, proposer_);
  const common::Hash voted = checkpoint.Hash();
  if (!driver_->Send(honestID_, DataResponseOf(common::ChannelIDBlock, Rlp(tip))) ||
      !driver_->Send(honestID_, DataResponseOf(common::ChannelIDBlock, Rlp(checkpoint)))) {
    *why = "the driver could not send the honest node its blocks";
    return false;
  }
  const bool forwarded = testkit::Eventually(
      [&] {
        for (const auto& v : inbox_->VotesFrom(targetID_)) {
          // The sender is the target but the voter must be the honest node; a vote of the target's
          // own would not count.
          if (v.Block == voted && v.Address.Hex() == honestID_) return true;
        }
        return false;
      },
      bound);
  if (!forwarded) {
    *why = "the target did not forward the honest node's vote on " + voted.Hex() + " (height " +
           std::to_string(height) + ") within " + std::to_string(bound.count()) + " s";
  }
  return forwarded;
}

void HostilePeerTable::SetUpTestSuite() {
  if (testkit::NetnsUnavailable()) return;
  g_net = new HostileNetwork();
  g_net->Start();
}

void HostilePeerTable::TearDownTestSuite() {
  delete g_net;
  g_net = nullptr;
}

HostileNetwork& HostilePeerTable::net() { return *g_net; }

void HostilePeerTable::SetUp() {
  if (auto why = testkit::NetnsUnavailable()) GTEST_SKIP() << *why;
  // A failed assertion in Start ends only Start, so a network that came up partly is caught here,
  // before each row.
  ASSERT_TRUE(g_net && !g_net->HonestLink().empty()) << "the table's network is not up";
}

void HostilePeerTable::RunRow(const Row& row) {
  SCOPED_TRACE("sends: " + row.sends + "; bound: " + row.bound);
  HostileNetwork& n = net();
  auto attacker = n.NewAttacker();
  const std::string link = n.HonestLink();
  ASSERT_FALSE(link.empty()) << "before the attack: no one link between the target and the "
                                "honest node";
  const int pid = n.target().proc->pid();
  testkit::ResourceProbe probe(pid);
  // From here to the join nothing may return early: destroying a thread that is still joinable
  // ends the whole process. That is why the vote's result is kept and checked only afterwards.
  std::thread attack([&] {
    testkit::InNamespace in(attacker->ns);
    row.attack(*attacker);
  });
  std::string why;
  const bool voted = n.HonestVoteForwarded(30s, &why);
  attack.join();
  // Stopped after the join, so the window covers the whole attack even when the vote arrives
  // early.
  const testkit::ResourceWindow w = probe.Stop();
  EXPECT_TRUE(voted) << "during the attack: " << why;
  ASSERT_TRUE(Alive(pid)) << "the target died\n" << n.target().Log();
  EXPECT_EQ(n.HonestLink(), link) << "the link between the target and the honest node changed";
  EXPECT_TRUE(testkit::WithinBounds(w, {.threads = row.bounds.threads,
                                        .resident_bytes = row.bounds.residentBytes,
                                        .descriptors = row.bounds.descriptors}))
      << "the target's process";
  // Reached only if the target is still alive, since the fatal check above returns first; a row
  // without checks of its own leaves this empty.
  if (row.after) row.after(*attacker);
}

}  // namespace corvex::ombrel_test
