// Engines on real hosts of our stack on 127.0.0.1, and a bare host that speaks the
// engine's wire protocol by hand (to send what no engine would, or to stall).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/libp2p/host/host.h"
#include "relay/network/pubsub/flood_router_test_util.h"
#include "relay/network/pubsub/pb/frame.h"
#include "relay/network/pubsub/pubsub.h"
#include "relay/network/pubsub/pubsub_test_util.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::network::pubsub::testutil {

using namespace std::chrono_literals;

inline std::unique_ptr<libp2p::host::Host> StartHost(
    libp2p::crypto::KeyType t = libp2p::crypto::KeyType::kEd25519) {
  libp2p::host::HostOptions o{*libp2p::crypto::PrivateKey::Generate(t),
                              {*libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")},
                              "corvex/0.1.0",
                              "ipfs/0.1.0",
                              [](const std::string&) {}};
  auto h = std::make_unique<libp2p::host::Host>(std::move(o));
  EXPECT_TRUE(h->Start());
  return h;
}

inline libp2p::Multiaddr FullAddr(const libp2p::host::Host& h) {
  return *libp2p::Multiaddr::Parse(h.Addrs()[0].ToString() + "/p2p/" + h.id().ToString());
}

// A host with an engine on it, driven by a FloodRouter. Like the node's own instances it
// neither signs nor insists on signatures unless `opts` say otherwise.
struct Node {
  explicit Node(std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithMessageSigning(false), WithStrictSignatureVerification(false)};
    for (auto& o : extra) opts.push_back(std::move(o));
    host = StartHost();
    router = std::make_shared<FloodRouter>();
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    auto e = NewPubSub(ctx, host.get(), router, std::move(opts));
    EXPECT_TRUE(e) << e.error().message();
    if (e) ps = std::move(*e);
  }
  ~Node() {
    cancel();
    ps.reset();
    host->Stop();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const PeerId& id() const { return host->id(); }
  void ConnectTo(const Node& other) {
    auto r = host->Connect(FullAddr(*other.host));
    ASSERT_TRUE(r) << r.error().message();
  }
  // Waits until `peer` announced `topic` to this engine.
  bool SeesInterest(const PeerId& peer, const std::string& topic) {
    return Eventually([&] {
      auto peers = ps->ListPeers(topic);
      return std::find(peers.begin(), peers.end(), peer) != peers.end();
    });
  }
  bool HasPeer(const PeerId& peer) {
    auto peers = ps->ListPeers("");
    return std::find(peers.begin(), peers.end(), peer) != peers.end();
  }

  std::unique_ptr<libp2p::host::Host> host;
  std::shared_ptr<FloodRouter> router;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::unique_ptr<PubSub> ps;
};

// The next message of a subscription within 30 s; its data, or "<none: why>".
inline std::string NextData(Subscription& sub, std::chrono::seconds limit = 30s) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), limit);
  auto m = sub.Next(ctx);
  cancel();
  if (!m) return "<none: " + m.error().message() + ">";
  return DataOf(**m);
}

// A bare host that takes the engine's outbound streams: each one's frames are decoded and
// queued on `frames`; with `stall` set the handler reads nothing until it is cleared.
struct RawPeer {
  RawPeer() {
    host = StartHost();
    host->SetStreamHandler(kFloodProtocol,
                           [this](std::shared_ptr<Stream> s, const PeerId&) { Serve(s); });
  }
  ~RawPeer() {
    Unstall();
    host->Stop();
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void Serve(const std::shared_ptr<Stream>& s) {
    {
      std::unique_lock lock(mu);
      first_bytes_stream = s;
      cv.wait(lock, [&] { return !stall; });
    }
    pb::FrameReader r(s.get(), pb::kMaxMessageSize);
    while (true) {
      pb::RPC rpc;
      auto got = r.ReadMsg(&rpc);
      if (!got || !*got) return;
      frames.TrySend(std::move(rpc));
    }
  }
  void Unstall() {
    {
      std::lock_guard lock(mu);
      stall = false;
    }
    cv.notify_all();
  }
  // The next frame the engine sent, within 30 s.
  std::optional<pb::RPC> NextFrame() { return frames.RecvFor(sync::Context(), 30s); }
  // Opens an inbound stream to the engine's host, for writing frames by hand.
  std::shared_ptr<Stream> Open(const PeerId& to) {
    auto s = host->NewStream(to, {kFloodProtocol});
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }

  std::unique_ptr<libp2p::host::Host> host;
  std::mutex mu;
  std::condition_variable cv;
  bool stall = false;
  std::shared_ptr<Stream> first_bytes_stream;
  sync::Chan<pb::RPC> frames{4096};
};

inline pb::RPC::SubOpts Sub(std::string topic, std::optional<bool> subscribe = true) {
  pb::RPC::SubOpts o;
  o.subscribe = subscribe;
  o.topicid = std::move(topic);
  return o;
}

}  // namespace corvex::relay::network::pubsub::testutil
