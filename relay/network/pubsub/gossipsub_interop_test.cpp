// The mesh router against the independent js gossipsub router on js-libp2p.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/libp2p/host/node_peer_test_util.h"
#include "relay/network/pubsub/engine_test_util.h"
#include "relay/network/pubsub/gossipsub.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testutil::Eventually;
using testutil::NextData;

constexpr char kLobby[] = "/chat/lobby";

// One of our nodes. The js router accepts signed messages only, so ours sign.
struct OurNode {
  OurNode() {
    host = testutil::StartHost();
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    GossipSubTiming t;
    t.heartbeatInitialDelay = 50ms;
    t.heartbeatInterval = 200ms;
    auto e = NewGossipSub(ctx, host.get(),
                          {WithMessageSigning(true), WithStrictSignatureVerification(false)}, t,
                          &router);
    EXPECT_TRUE(e) << e.error().message();
    if (e) ps = std::move(*e);
  }
  ~OurNode() {
    cancel();
    ps.reset();
    host->Stop();
  }
  OurNode(const OurNode&) = delete;
  OurNode& operator=(const OurNode&) = delete;

  template <class F>
  auto OnLoop(F f) -> decltype(f()) {
    // Shared with the task: the loop may still be inside TrySend when the result is taken.
    auto out = std::make_shared<sync::Chan<decltype(f())>>(1);
    EXPECT_TRUE(ps->eval([f, out] { out->TrySend(f()); }));
    auto r = out->RecvFor(sync::Context(), 30s);
    EXPECT_TRUE(r.has_value()) << "the event loop did not run the task";
    return r ? std::move(*r) : decltype(f()){};
  }
  bool Meshed(const PeerId& p) {
    return OnLoop([&] { return router->MeshPeers(kLobby).count(p) > 0; });
  }

  std::unique_ptr<libp2p::host::Host> host;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::shared_ptr<GossipSubRouter> router;
  std::unique_ptr<PubSub> ps;
};

bool Ok(const json& j) { return j.is_object() && j.value("ok", false); }

TEST(GossipSubInterop, ChatWithTheJsRouter) {
  libp2p::host::testutil::NodePeer js("gossipsub_peer.mjs");
  ASSERT_TRUE(js.hello().contains("id")) << js.hello().dump();
  auto js_id = *PeerId::Parse(js.hello()["id"].get<std::string>());

  std::vector<std::unique_ptr<OurNode>> ours;
  for (int i = 0; i < 3; i++) ours.push_back(std::make_unique<OurNode>());
  ours[0]->host->Connect(testutil::FullAddr(*ours[1]->host));
  ours[1]->host->Connect(testutil::FullAddr(*ours[2]->host));
  ASSERT_TRUE(Ok(js.Command({{"cmd", "subscribe"}, {"topic", kLobby}})));
  std::vector<std::shared_ptr<Subscription>> subs;
  for (auto& n : ours) {
    auto d = js.Command({{"cmd", "dial"}, {"addr", testutil::FullAddr(*n->host).ToString()}});
    ASSERT_TRUE(Ok(d)) << "js dial: " << d.dump();
    auto s = n->ps->Subscribe(kLobby);
    ASSERT_TRUE(s) << s.error().message();
    subs.push_back(*s);
  }

  // Subscriptions are seen both ways and mesh links form both ways (GRAFT exchanged).
  for (size_t i = 0; i < ours.size(); i++) {
    SCOPED_TRACE("our node " + std::to_string(i));
    auto id = ours[i]->host->id().ToString();
    EXPECT_TRUE(
        Ok(js.Command({{"cmd", "subscribers"}, {"topic", kLobby}, {"peer", id}, {"ms", 30000}})));
    auto w = js.Command(
        {{"cmd", "waitmesh"}, {"topic", kLobby}, {"peer", id}, {"present", true}, {"ms", 30000}});
    EXPECT_TRUE(w.value("reached", false)) << "js never meshed with us: " << w.dump();
    EXPECT_TRUE(Eventually([&] { return ours[i]->Meshed(js_id); })) << "we never meshed with js";
  }
  auto ev = js.Command({{"cmd", "events"}});
  bool js_grafted = false;
  for (const auto& e : ev["events"]) js_grafted |= e["kind"] == "graft" && e["topic"] == kLobby;
  EXPECT_TRUE(js_grafted) << ev.dump();

  // Messages flow both ways.
  auto pub = js.Command({{"cmd", "publish"}, {"topic", kLobby}, {"data", "from js"}});
  ASSERT_TRUE(Ok(pub)) << pub.dump();
  for (size_t i = 0; i < subs.size(); i++) {
    SCOPED_TRACE("js message at our node " + std::to_string(i));
    EXPECT_EQ(NextData(*subs[i]), "from js");
  }
  ASSERT_TRUE(ours[2]->ps->Publish(kLobby, std::vector<uint8_t>{'u', 's'}));
  EXPECT_TRUE(
      js.Command({{"cmd", "received"}, {"data", "us"}, {"ms", 30000}}).value("found", false))
      << "our message never reached js";

  // Our PRUNE: leaving the topic takes us out of the js mesh.
  subs[0]->Cancel();
  auto gone = js.Command({{"cmd", "waitmesh"},
                          {"topic", kLobby},
                          {"peer", ours[0]->host->id().ToString()},
                          {"present", false},
                          {"ms", 30000}});
  EXPECT_TRUE(gone.value("reached", false)) << "js kept us in its mesh after our PRUNE";

  // The js PRUNE: when js leaves, our nodes drop it and honour its back-off.
  ASSERT_TRUE(Ok(js.Command({{"cmd", "unsubscribe"}, {"topic", kLobby}})));
  for (size_t i = 1; i < ours.size(); i++) {
    SCOPED_TRACE("our node " + std::to_string(i) + " after the js PRUNE");
    EXPECT_TRUE(Eventually([&] { return !ours[i]->Meshed(js_id); }));
    auto b = ours[i]->OnLoop([&] { return ours[i]->router->Backoff(kLobby, js_id); });
    ASSERT_TRUE(b.has_value()) << "no back-off recorded from the js PRUNE";
    // js leaves with a back-off of 10 s in its PRUNE; our own default would be 60 s.
    auto left = *b - GossipSubRouter::Clock::now();
    EXPECT_GT(left, 5s) << "the back-off of the js PRUNE was not honoured";
    EXPECT_LT(left, 30s) << "the back-off of the js PRUNE was replaced by our default";
  }

  // The js router scores each of our nodes at zero or above.
  for (size_t i = 0; i < ours.size(); i++) {
    auto s = js.Command({{"cmd", "score"}, {"peer", ours[i]->host->id().ToString()}});
    ASSERT_TRUE(Ok(s)) << s.dump();
    EXPECT_GE(s["score"].get<double>(), 0.0) << "js scores our node " << i << " negative";
  }
  js.Command({{"cmd", "stop"}}, 10s);
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
