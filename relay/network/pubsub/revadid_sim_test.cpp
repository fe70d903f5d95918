// One owner and twenty viewers, each a real host with a live engine on 127.0.0.1: the
// tree forms from nothing, carries 300 messages, and mends itself after a relaying viewer
// is killed.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "platform/sync/task_group.h"
#include "relay/network/pubsub/engine_test_util.h"
#include "relay/network/pubsub/revadid.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;

// Runs fn on the engine's loop and returns its result (nullopt once the engine stopped).
template <class F>
auto OnLoop(PubSub& ps, F fn) -> std::optional<decltype(fn())> {
  auto ch = std::make_shared<sync::Chan<decltype(fn())>>(1);
  if (!ps.eval([ch, fn] { ch->TrySend(fn()); })) return std::nullopt;
  return ch->RecvFor(sync::Context(), 30s);
}

struct LiveNode {
  LiveNode(const std::string& owned, const std::string& topic) {
    host = testutil::StartHost();
    router = std::make_shared<RevaDidRouter>(owned);
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    auto e = NewRevaDidWith(ctx, host.get(), router, {WithMessageSigning(false)});
    EXPECT_TRUE(e) << e.error().message();
    ps = std::move(*e);
    auto t = ps->Join(topic);
    EXPECT_TRUE(t) << t.error().message();
    this->topic = *t;
  }
  ~LiveNode() { Kill(); }
  LiveNode(const LiveNode&) = delete;
  LiveNode& operator=(const LiveNode&) = delete;

  void Kill() {
    if (!ps) return;
    cancel();
    reader.reset();
    sub.reset();
    topic.reset();
    ps.reset();
    host->Stop();
  }
  // Counts the distinct messages the node's subscriber receives.
  void Watch() {
    auto s = topic->Subscribe();
    ASSERT_TRUE(s) << s.error().message();
    sub = *s;
    reader = std::make_unique<sync::TaskGroup>();
    EXPECT_TRUE(reader->Go([this] {
      while (true) {
        auto m = sub->Next(ctx);
        if (!m) return;
        std::lock_guard lock(mu);
        got.insert(testutil::DataOf(**m));
      }
    }));
  }
  size_t Received(const std::string& prefix) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(
        got.begin(), got.end(), [&](const std::string& d) { return d.rfind(prefix, 0) == 0; }));
  }
  PeerId Parent() {
    auto t = topic_name;
    return OnLoop(*ps, [this, t] { return router->parent(t); }).value_or(PeerId());
  }
  std::set<PeerId> Children() {
    auto t = topic_name;
    return OnLoop(*ps, [this, t] { return router->children(t); }).value_or(std::set<PeerId>{});
  }

  std::string topic_name;
  std::unique_ptr<libp2p::host::Host> host;
  std::shared_ptr<RevaDidRouter> router;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::unique_ptr<PubSub> ps;
  std::shared_ptr<Topic> topic;
  std::shared_ptr<Subscription> sub;
  std::mutex mu;
  std::set<std::string> got;
  std::unique_ptr<sync::TaskGroup> reader;
};

TEST(RevaDidSimulation, TwentyViewersOnLoopbackFormATreeAndRepairIt) {
  constexpr int kViewers = 20;
  constexpr int kMessages = 300;
  const std::string stream = "0xsimowner";
  auto owner = std::make_unique<LiveNode>(stream, stream);
  owner->topic_name = stream;
  std::vector<std::unique_ptr<LiveNode>> viewers;
  std::mt19937 rng(7);
  for (int i = 0; i < kViewers; i++) {
    auto v = std::make_unique<LiveNode>("0xviewer" + std::to_string(i), stream);
    v->topic_name = stream;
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
