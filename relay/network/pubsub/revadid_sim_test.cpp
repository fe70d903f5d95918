// One owner and twenty viewers, each a real host with a live engine on 127.0.0.1: the
// tree forms from nothing, carries 300 messages, and mends itself after a relaying viewer
// is killed.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "relay/network/pubsub/revadid_live_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;

using testutil::LiveNode;

TEST(RevaDidSimulation, TwentyViewersOnLoopbackFormATreeAndRepairIt) {
  constexpr int kViewers = 20;
  constexpr int kMessages = 300;
  const std::string stream = "0xsimowner";
  auto owner = std::make_unique<LiveNode>(stream, stream);
  std::vector<std::unique_ptr<LiveNode>> viewers;
  std::mt19937 rng(7);
  for (int i = 0; i < kViewers; i++) {
    auto v = std::make_unique<LiveNode>("0xviewer" + std::to_string(i), stream);
    v->Watch();
    auto r = v->host->Connect(testutil::FullAddr(*owner->host));
    ASSERT_TRUE(r) << "viewer " << i << " dialling the owner: " << r.error().message();
    for (int k = 0; k < 4 && i > 0; k++) {
      auto& other = viewers[rng() % viewers.size()];
      (void)v->host->Connect(testutil::FullAddr(*other->host));
    }
    viewers.push_back(std::move(v));
  }

  // The owner publishes slowly until every viewer has found a parent.
  int seq = 0;
  auto publish = [&](const std::string& prefix) {
    std::string d = prefix + std::to_string(seq++);
    auto st = owner->topic->Publish(
        sync::Context(),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
    ASSERT_TRUE(st) << st.error().message();
  };
  auto allAttached = [&] {
    for (auto& v : viewers)
      if (v->ps && v->Parent().empty()) return false;
    return true;
  };
  auto formed_by = std::chrono::steady_clock::now() + 60s;
  while (!allAttached()) {
    ASSERT_LT(std::chrono::steady_clock::now(), formed_by) << "the tree did not form in 60 s";
    publish("warm");
    std::this_thread::sleep_for(200ms);
  }

  // Every node, the owner included, has at most four children.
  auto checkChildren = [&] {
    EXPECT_LE(owner->Children().size(), 4u) << "owner";
    for (int i = 0; i < kViewers; i++)
      if (viewers[i]->ps) EXPECT_LE(viewers[i]->Children().size(), 4u) << "viewer " << i;
  };
  checkChildren();

  for (int i = 0; i < kMessages; i++) {
    publish("live");
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < kViewers; i++) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    EXPECT_TRUE(testutil::Eventually([&] { return viewers[i]->Received("live") >= 297; }, 30s))
        << "received " << viewers[i]->Received("live") << " of " << kMessages;
  }
  checkChildren();

  // Kill a viewer that relays to others, then keep publishing until each orphan has a
  // parent again and receives what the owner publishes after that.
  int victim = -1;
  std::set<PeerId> orphans;
  for (int i = 0; i < kViewers && victim < 0; i++) {
    auto c = viewers[i]->Children();
    if (!c.empty()) victim = i, orphans = c;
  }
  ASSERT_GE(victim, 0) << "no viewer relays: the owner fed all twenty itself";
  viewers[victim]->Kill();
  auto killed = std::chrono::steady_clock::now();
  std::vector<LiveNode*> orphaned;
  for (auto& v : viewers)
    if (v->ps && orphans.count(v->host->id())) orphaned.push_back(v.get());
  ASSERT_FALSE(orphaned.empty());

  auto repaired = [&] {
    for (auto* v : orphaned) {
      auto p = v->Parent();
      if (p.empty() || p == viewers[victim]->host->id() || v->Received("after") == 0) return false;
    }
    return true;
  };
  auto repair_by = killed + 60s;
  while (!repaired()) {
    ASSERT_LT(std::chrono::steady_clock::now(), repair_by) << "the tree was not repaired in 60 s";
    publish("after");
    std::this_thread::sleep_for(100ms);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  std::cout << "[ repair ] " << orphaned.size() << " orphans re-attached and fed in "
            << took.count() << " ms\n";
  checkChildren();
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
