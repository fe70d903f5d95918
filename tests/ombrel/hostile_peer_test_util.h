// The hostile-peer table of the chain node: the network every row attacks, and the run of
// one row.
//
// The network, made once for the table: the target, a real ombrel in a namespace of its
// own; a second honest ombrel linked to it throughout; and the test's own driver peer, a
// blockchain node (type 1) connected to both, which hands the honest node the checkpoints
// it votes on and hears the target forward that vote. Each row's attacker runs in a fresh
// namespace on the same bridge (an address of its own, so that no row meets another's
// cool-off), on a thread of this process, through the hostile peers of
// tests/hostile/chain.
//
// A row says what it sends and the bound it checks. While its attack runs, the table
// checks what every row must keep: the target lives; its one connection with the honest
// node stays, the same socket from before the attack to after it; a vote of the honest
// node is counted and forwarded by the target; and the target's threads, resident memory
// and descriptors, read from /proc, stay under the row's bounds.
//
// Test code only: rows run one after another on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/crypto/keys/keys.h"
#include "chain/p2p/messenger/messenger.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/testkit.h"
#include "tests/hostile/chain/attacks.h"
#include "tests/ombrel/ombrel_node_test_util.h"

namespace corvex::ombrel_test {

// What a row lets the target's process grow by, above its figures just before the attack.
struct RowBounds {
  size_t threads = 8;
  uint64_t residentBytes = 32 << 20;
  size_t descriptors = 16;
};

// The attacker of one row: a namespace of its own on the bridge.
struct Attacker {
  testkit::NetNamespace ns;
  std::string ip;
  // The target and the honest node as the hostile peers reach them.
  hostile::chain::Target target, honest;
};

struct Row {
  std::string sends;  // what the attacker sends, in words
  std::string bound;  // the bound the row checks, in words
  RowBounds bounds;
  // Runs in the attacker's namespace, on a thread of its own, while the table checks the
  // honest node's vote; ends within a few seconds. Failures are reported with ADD_FAILURE
  // or EXPECT_*, which gtest takes from any thread.
  std::function<void(Attacker&)> attack;
  // Runs on the test's thread once the attack is over: the row's own checks.
  std::function<void(Attacker&)> after;
};

// How long a row's attack lasts: a few seconds show a bound; floods belong to the soak.
inline constexpr std::chrono::seconds kRowAttack{4};

// The options of an attack on `target` for the row's time.
inline hostile::chain::AttackOptions AttackOn(const hostile::chain::Target& target,
                                              std::chrono::milliseconds duration = kRowAttack) {
  hostile::chain::AttackOptions o;
  o.target = target;
  o.duration = duration;
  return o;
}

class HostileNetwork;

class HostilePeerTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Runs a row as the header says.
  void RunRow(const Row& row);

  static HostileNetwork& net();
};

class HostileNetwork {
 public:
  // The nodes, the driver and the attackers join `lan` when one is given (it must outlive
  // the network), else a bridge of the network's own.
  explicit HostileNetwork(testkit::Lan* lan = nullptr);
  ~HostileNetwork();

  // Starts the two nodes and the driver and waits until all three are linked; a failure
  // says which step did not come. With `rpc` the nodes serve their JSON-RPC port.
  void Start(bool rpc = false);

  Node& target() { return *target_; }
  Node& honest() { return *honest_; }
  const std::string& targetID() const { return targetID_; }
  const std::string& honestID() const { return honestID_; }
  const crypto::PublicKey& targetKey() const { return targetKey_; }
  const crypto::PublicKey& honestKey() const { return honestKey_; }

  std::unique_ptr<Attacker> NewAttacker();
  // The one connection between the target and the honest node as the target's namespace
  // sees it ("local peer"), or "" when there is none or more than one.
  std::string HonestLink();
  // The honest node votes on a checkpoint it has not seen before (the driver hands it the
  // block and the one before); whether the target counted that vote and forwarded it to
  // the driver within `bound`. On failure *why says which step did not come.
  bool HonestVoteForwarded(std::chrono::seconds bound, std::string* why);

 private:
  testkit::TempDir root_;
  std::unique_ptr<testkit::Lan> ownLan_;  // when no bridge was given
  testkit::Lan* lan_;
  std::unique_ptr<Node> target_, honest_;
  testkit::NetNamespace driverNs_;
  std::shared_ptr<SyncInbox> inbox_;
  std::unique_ptr<p2p::messenger::Messenger> driver_;
  crypto::PrivateKey proposer_;  // signs the driver's blocks
  std::string targetID_, honestID_;
  crypto::PublicKey targetKey_, honestKey_;
  uint64_t nextCheckpoint_ = 1201;
};

}  // namespace corvex::ombrel_test
