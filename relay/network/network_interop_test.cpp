// The Network's chat topics against the independent js gossipsub router on js-libp2p
// (tests/interop/gossipsub_peer.mjs): the js node dials our Network, both sides see each
// other's subscription and mesh with each other, and messages go both ways.
//
// The mesh instance neither signs nor requires signatures. The js router (which knows only
// "every message signed" and "no message carries author or sequence number") takes our
// messages off the wire and refuses them as unsigned; we take its signed ones. The test
// shows both: what js delivers reaches our subscription, and what we publish reaches the js
// router with our author and an 8-byte sequence number and without a signature.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/libp2p/host/node_peer_test_util.h"
#include "platform/testkit/testkit.h"
#include "relay/network/network.h"
#include "relay/network/network_test_util.h"
#include "relay/network/pubsub/engine_test_util.h"

namespace corvex::relay::network {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

bool Ok(const json& j) { return j.is_object() && j.value("ok", false); }

TEST(NetworkInterop, JsGossipsubNodeChatsOnOurTopic) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "tests/interop/node_modules is not installed";
  const std::string room = "/chat/interop";
  testutil::EnsureIdentity();
  config::Reader cfg;
  testutil::Configure(cfg, testutil::DeadBootstrap());
  NetworkOptions o;
  o.config = &cfg;
  o.nat = testutil::NoGateway();
  auto net = NewNetwork(sync::Context(), "0x00000000000000000000000000000000000000d4", o);
  net->Start();
  auto sub = net->Subscribe(room);
  ASSERT_TRUE(sub) << sub.error().message();

  libp2p::host::testutil::NodePeer js("gossipsub_peer.mjs");
  ASSERT_TRUE(js.hello().contains("id")) << js.hello().dump();
  const std::string js_id = js.hello()["id"].get<std::string>();
  const std::string our_id = net->ID().ToString();
  auto port = net->Addr().at(0).ToString();
  port = port.substr(port.rfind('/') + 1);
  {
    SCOPED_TRACE("js joins our topic and dials us");
    ASSERT_TRUE(Ok(js.Command({{"cmd", "subscribe"}, {"topic", room}})));
    auto d =
        js.Command({{"cmd", "dial"}, {"addr", "/ip4/127.0.0.1/tcp/" + port + "/p2p/" + our_id}});
    ASSERT_TRUE(Ok(d)) << d.dump();
  }
  {
    SCOPED_TRACE("subscriptions seen and mesh formed both ways");
    EXPECT_TRUE(
        js.Command({{"cmd", "subscribers"}, {"topic", room}, {"peer", our_id}, {"ms", 30000}})
            .value("found", false));
    auto w = js.Command(
        {{"cmd", "waitmesh"}, {"topic", room}, {"peer", our_id}, {"present", true}, {"ms", 30000}});
    EXPECT_TRUE(w.value("reached", false)) << w.dump();
    EXPECT_TRUE(pubsub::testutil::Eventually([&] {
      auto peers = net->mesh()->ListPeers(room);
      return std::any_of(peers.begin(), peers.end(),
                         [&](const PeerId& p) { return p.ToString() == js_id; });
    })) << "js never announced the topic to us";
  }
  {
    SCOPED_TRACE("js to us: delivered to our subscription");
    auto pub = js.Command({{"cmd", "publish"}, {"topic", room}, {"data", "from js"}});
    ASSERT_TRUE(Ok(pub)) << pub.dump();
    EXPECT_EQ(pubsub::testutil::NextData(**sub), "from js");
  }
  {
    SCOPED_TRACE("us to js: on the wire, unsigned, refused by js's signing rule");
    const std::vector<uint8_t> data{'f', 'r', 'o', 'm', ' ', 'u', 's'};
    json got;
    ASSERT_TRUE(pubsub::testutil::Eventually(
        [&] {
          net->Publish(room, data);
          got = js.Command({{"cmd", "inbound"}, {"data", "from us"}, {"ms", 2000}});
          return got.value("found", false);
        },
        60s))
        << "our message never reached the js router: " << got.dump();
    const auto& m = got["message"];
    EXPECT_EQ(m["source"], our_id);
    EXPECT_EQ(m["signed"], false);
    EXPECT_EQ(m["seqnoBytes"], 8);
    EXPECT_EQ(m["code"], "invalid");
    EXPECT_EQ(m["error"], "invalid_signature");
  }
  (*sub)->Cancel();
  js.Command({{"cmd", "stop"}}, 10s);
  net->Stop();
}

}  // namespace
}  // namespace corvex::relay::network
