// Mesh instances on real hosts of our stack on 127.0.0.1 with fast timing, and a bare
// host that speaks the mesh protocol by hand (to send what no router would).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "relay/network/pubsub/engine_test_util.h"
#include "relay/network/pubsub/gossipsub.h"

namespace corvex::relay::network::pubsub::testutil {

using namespace std::chrono_literals;

inline constexpr char kRoom[] = "/chat/room";

inline GossipSubTiming FastTiming() {
  GossipSubTiming t;
  t.heartbeatInitialDelay = 50ms;
  t.heartbeatInterval = 100ms;
  t.fanoutTTL = 1s;
  t.pruneBackoff = 1s;
  return t;
}

// A host with a mesh instance on it, as the node builds it (no signing, not strict).
struct GsNode {
  explicit GsNode(GossipSubTiming timing = FastTiming(), std::vector<Option> extra = {}) {
    host = testutil::StartHost();
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    std::vector<Option> opts{WithMessageSigning(false), WithStrictSignatureVerification(false)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto e = NewGossipSub(ctx, host.get(), std::move(opts), timing, &router);
    EXPECT_TRUE(e) << e.error().message();
    if (e) ps = std::move(*e);
  }
  ~GsNode() {
    cancel();
    ps.reset();
    host->Stop();
  }
  GsNode(const GsNode&) = delete;
  GsNode& operator=(const GsNode&) = delete;

  const PeerId& id() const { return host->id(); }
  void ConnectTo(const GsNode& other) {
    auto r = host->Connect(testutil::FullAddr(*other.host));
    ASSERT_TRUE(r) << r.error().message();
  }
  // Runs f on the engine's loop and returns its result.
  template <class F>
  auto OnLoop(F f) -> decltype(f()) {
    // Shared with the task: the loop may still be inside TrySend when the result is taken.
    auto out = std::make_shared<sync::Chan<decltype(f())>>(1);
    EXPECT_TRUE(ps->eval([f, out] { out->TrySend(f()); }));
    auto r = out->RecvFor(sync::Context(), 30s);
    EXPECT_TRUE(r.has_value()) << "the event loop did not run the task";
    return r ? std::move(*r) : decltype(f()){};
  }
  std::set<PeerId> Mesh(const std::string& topic = kRoom) {
    return OnLoop([&] { return router->MeshPeers(topic); });
  }
  // Hands the router a control RPC as if `from` had sent it.
  void Control(const PeerId& from, pb::ControlMessage ctl) {
    auto rpc = std::make_shared<RPC>();
    rpc->from = from;
    rpc->control = std::move(ctl);
    OnLoop([&] {
      router->HandleRPC(rpc);
      return true;
    });
  }

  std::unique_ptr<libp2p::host::Host> host;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::shared_ptr<GossipSubRouter> router;
  std::unique_ptr<PubSub> ps;
};

// A bare host speaking the mesh protocol by hand: it takes the router's stream and queues
// every frame, and writes its own frames on a stream to the node.
struct MeshProbe {
  MeshProbe() {
    host = testutil::StartHost();
    host->SetStreamHandler(GossipSubID_v11, [this](std::shared_ptr<Stream> s, const PeerId&) {
      pb::FrameReader r(s.get(), pb::kMaxMessageSize);
      while (true) {
        pb::RPC rpc;
        auto got = r.ReadMsg(&rpc);
        if (!got || !*got) return;
        frames.TrySend(std::move(rpc));
      }
    });
  }
  ~MeshProbe() { host->Stop(); }
  void Open(const GsNode& node) {
    ASSERT_TRUE(host->Connect(testutil::FullAddr(*node.host)));
    auto s = host->NewStream(node.id(), {GossipSubID_v11});
    ASSERT_TRUE(s) << s.error().message();
    out = *s;
    w = std::make_unique<pb::FrameWriter>(out.get());
    // The node's own hello comes first on its stream: from then on it has a queue for the
    // probe, so that its answers are not discarded.
    ASSERT_TRUE(frames.RecvFor(sync::Context(), 30s)) << "the node never opened its stream";
    pb::RPC hello;
    hello.subscriptions.push_back(testutil::Sub(kRoom));
    Send(hello);
  }
  void Send(const pb::RPC& rpc) { ASSERT_TRUE(w->WriteMsg(rpc)); }
  void IHave(std::vector<std::string> ids) {
    pb::RPC rpc;
    pb::ControlIHave ih;
    ih.topicID = kRoom;
    ih.messageIDs = std::move(ids);
    rpc.control.emplace().ihave.push_back(std::move(ih));
    Send(rpc);
  }
  void IWant(std::string id) {
    pb::RPC rpc;
    pb::ControlIWant iw;
    iw.messageIDs.push_back(std::move(id));
    rpc.control.emplace().iwant.push_back(std::move(iw));
    Send(rpc);
  }
  // Frames until one satisfies `stop`, which is returned; each frame also goes to `seen`.
  template <class Stop, class Seen>
  std::optional<pb::RPC> Until(Stop stop, Seen seen) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto f = frames.RecvFor(sync::Context(), 1s);
      if (!f) continue;
      if (stop(*f)) return f;
      seen(*f);
    }
    return std::nullopt;
  }

  std::unique_ptr<libp2p::host::Host> host;
  sync::Chan<pb::RPC> frames{4096};
  std::shared_ptr<Stream> out;
  std::unique_ptr<pb::FrameWriter> w;
};

// Whether the RPC carries a message with this data.
inline bool Carries(const pb::RPC& rpc, const std::string& data) {
  for (const auto& m : rpc.publish) {
    auto d = m->GetData();
    if (std::string(d.begin(), d.end()) == data) return true;
  }
  return false;
}

}  // namespace corvex::relay::network::pubsub::testutil
