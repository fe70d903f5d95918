// One owner and twenty viewers in memory (see revadid_memnet_test_util.h): the tree forms,
// carries 300 live slices, and mends itself after the busiest relay is killed.
#include <gtest/gtest.h>

#include <iostream>

#include "relay/network/pubsub/revadid_memnet_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;

using testutil::MemNet;
using testutil::Topology;

const std::string kStream = "0xmemowner";
constexpr int kViewers = 20;

double Seconds(sync::Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(RevaDidMemorySimulation, TwentyViewersFormATreeCarryTheStreamAndRepairIt) {
  const Topology topologies[] = {
      {"every viewer links to the owner", [](int) { return true; }},
      {"only three viewers link to the owner", [](int v) { return v <= 3; }},
  };
  for (const auto& topo : topologies) {
    SCOPED_TRACE(topo.name);
    MemNet net(topo);
    // The owner publishes a slice every 100 ms of simulated time from the start.
    auto run = [&](sync::Duration span, auto&& until) {
      auto end = net.elapsed() + span;
      while (net.elapsed() < end && !until()) {
        if (net.elapsed() % 100ms == 0ms) net.Publish();
        net.Step();
        net.CheckFanOut("while running");
        if (::testing::Test::HasFatalFailure()) return false;
      }
      return until();
    };

    ASSERT_TRUE(run(60s, [&] { return net.AllAttached(); }))
        << "not every viewer had a parent after a simulated minute";
    auto formed = net.elapsed();
    net.CheckRooted("formed");

    // 300 live slices.
    uint64_t first = net.lastSeq() + 1;
    run(30s, [&] { return net.lastSeq() >= first + 299; });
    uint64_t last = first + 299;
    run(2s, [] { return false; });  // the last ones reach the leaves
    for (int v = 1; v <= kViewers; v++) {
      EXPECT_GE(net.Received(v, first, last), 297u) << "viewer " << v << " of 300 slices";
    }
    net.CheckRooted("after 300 slices");

    // Kill the viewer that relays to the most others.
    int victim = -1;
    size_t most = 0;
    for (int v = 1; v <= kViewers; v++) {
      auto c = net.node(v).router->children(kStream).size();
      if (c > most) victim = v, most = c;
    }
    ASSERT_GT(victim, 0) << "no viewer relays: the owner fed all twenty itself";
    std::set<int> orphans;
    for (const auto& c : net.node(victim).router->children(kStream)) {
      orphans.insert(net.indexOf(c));
    }
    net.Kill(victim);
    auto killed = net.elapsed();
    // Its neighbours forget it at once: as parent, as child and as candidate.
    const PeerId& dead = net.id(victim);
    for (int v = 0; v <= kViewers; v++) {
      if (v == victim) continue;
      auto& r = *net.node(v).router;
      EXPECT_TRUE(r.parent(kStream) != dead) << "viewer " << v << " keeps the dead parent";
      EXPECT_FALSE(r.children(kStream).count(dead)) << "node " << v << " keeps the dead child";
      EXPECT_TRUE(r.pendingParent(kStream) != std::optional(dead))
          << "viewer " << v << " still waits for the dead candidate";
    }
    uint64_t after_kill = net.lastSeq() + 1;
    ASSERT_TRUE(run(60s,
                    [&] {
                      for (int o : orphans) {
                        if (net.node(o).router->parent(kStream).empty() ||
                            net.Received(o, after_kill, UINT64_MAX) == 0)
                          return false;
                      }
                      return true;
                    }))
        << "the orphans of viewer " << victim
        << " were not re-attached and fed within a simulated minute";
    auto repair = net.elapsed() - killed;
    net.CheckRooted("repaired");

    // The repaired tree carries the stream to every viewer left.
    uint64_t again = net.lastSeq() + 1;
    run(10s, [&] { return net.lastSeq() >= again + 99; });
    run(2s, [] { return false; });
    for (int v = 1; v <= kViewers; v++) {
      if (v == victim) continue;
      EXPECT_GE(net.Received(v, again, again + 99), 99u)
          << "viewer " << v << " of 100 slices after the repair";
    }
    std::cout << "[ memory ] " << topo.name << ": tree formed in " << Seconds(formed) << " s, "
              << orphans.size() << " orphans of viewer " << victim << " re-attached and fed "
              << Seconds(repair) << " s after the kill (simulated)\n";
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
