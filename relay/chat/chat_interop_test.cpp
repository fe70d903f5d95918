// The chat rooms against an independent node: js-libp2p with its own gossipsub router and
// protobufjs for the `Chat` line (tests/interop/gossipsub_peer.mjs). The js node dials our
// Network and joins "/chat/<room>"; its lines reach our room, hostile ones are refused there
// while the room goes on, and our lines reach the js router on the wire, where protobufjs
// decodes them. (The js router refuses our lines after decoding them: the mesh instance sends
// them unsigned, which js's signing rule does not take; the overlay's own interop test shows
// the same for plain data.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "chain/wallet/wallet_test_util.h"
#include "platform/libp2p/host/node_peer_test_util.h"
#include "platform/testkit/testkit.h"
#include "relay/chat/chat_server.h"
#include "relay/common/proto/pb.h"
#include "relay/network/network_test_util.h"

namespace corvex::relay::chat {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using corvex::testkit::Eventually;

bool Ok(const json& j) { return j.is_object() && j.value("ok", false); }

TEST(ChatInterop, JsGossipsubNodeAndOurRoomExchangeLines) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "tests/interop/node_modules is not installed";
  const std::string room = "interop";
  const std::string topic = "/chat/" + room;
  network::testutil::EnsureIdentity();
  config::Reader cfg;
  network::testutil::Configure(cfg, network::testutil::DeadBootstrap());
  network::NetworkOptions o;
  o.config = &cfg;
  o.nat = network::testutil::NoGateway();
  auto net = network::NewNetwork(sync::Context(), "0x00000000000000000000000000000000000000c5", o);
  net->Start();
  testkit::TempDir dir;
  auto db = wallet::testutil::OpenStore(dir.str());
  auto chat = ChatServer::NewChatServer(sync::Context(), net.get(), nullptr, db.get());
  ASSERT_TRUE(chat->Join(room));
  ASSERT_TRUE(chat->SetNickName("ours"));

  libp2p::host::testutil::NodePeer js("gossipsub_peer.mjs");
  ASSERT_TRUE(js.hello().contains("id")) << js.hello().dump();
  const std::string js_id = js.hello()["id"].get<std::string>();
  const std::string our_id = net->ID().ToString();
  {
    SCOPED_TRACE("js joins the room's topic, dials us and meshes with us");
    ASSERT_TRUE(Ok(js.Command({{"cmd", "subscribe"}, {"topic", topic}})));
    auto port = net->Addr().at(0).ToString();
    port = port.substr(port.rfind('/') + 1);
    auto d =
        js.Command({{"cmd", "dial"}, {"addr", "/ip4/127.0.0.1/tcp/" + port + "/p2p/" + our_id}});
    ASSERT_TRUE(Ok(d)) << d.dump();
    auto w = js.Command(
        {{"cmd", "waitmesh"}, {"topic", topic}, {"peer", our_id}, {"present", true}, {"ms", 60000}},
        90s);
    ASSERT_TRUE(w.value("reached", false)) << w.dump();
    ASSERT_TRUE(Eventually([&] {
      auto peers = net->mesh()->ListPeers(topic);
      return std::any_of(peers.begin(), peers.end(),
                         [&](const auto& p) { return p.ToString() == js_id; });
    })) << "js never announced the topic to us";
  }

  // Publishes a js-made line, again every 10 s, until the room holds a line with its UUID.
  auto js_line = [&](const json& line) {
    const std::string uuid = line["uuid"];
    for (int attempt = 0; attempt < 6; attempt++) {
      auto pub = js.Command({{"cmd", "publishchat"}, {"topic", topic}, {"chat", line}});
      EXPECT_TRUE(Ok(pub)) << pub.dump();
      if (Eventually(
              [&] {
                auto got = chat->GetChat(room, uuid);
                return got && !got->empty() && got->front().UUID == uuid;
              },
              10s)) {
        return true;
      }
    }
    return false;
  };
  {
    SCOPED_TRACE("js to us: a protobufjs line lands in our room");
    json line = {{"uuid", "11111111-2222-4333-8444-555555555555"},
                 {"channel", room},
                 {"from", "theirs." + js_id},
                 {"body", "hello from js"},
                 {"sentAt", "1700000000"}};
    ASSERT_TRUE(js_line(line));
    auto got = chat->GetChat(room, "");
    ASSERT_TRUE(got);
    const ChatEntry& e = got->back();
    EXPECT_EQ(e.Body, "hello from js");
    EXPECT_EQ(e.From, "theirs." + js_id);
    EXPECT_EQ(e.ChannelID, room);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(e.SentAt.time()), 1700000000);
  }
  {
    SCOPED_TRACE("hostile js lines are refused and the room goes on");
    json huge = {{"uuid", "huge"}, {"channel", room}, {"body", std::string(9000, 'h')}};
    ASSERT_TRUE(Ok(js.Command({{"cmd", "publishchat"}, {"topic", topic}, {"chat", huge}})));
    // A JS string always encodes as UTF-8, so this line goes as crafted bytes.
    common::proto::Chat bad;
    bad.uuid = "not-utf8";
    bad.channel = room;
    bad.body = "caf\xc3";
    ASSERT_TRUE(Ok(js.Command(
        {{"cmd", "publishhex"}, {"topic", topic}, {"hex", testkit::BytesToHex(bad.Marshal())}})));
    ASSERT_TRUE(Ok(js.Command({{"cmd", "publishhex"}, {"topic", topic}, {"hex", "0a05"}})));
    json after = {{"uuid", "after-hostile"}, {"channel", room}, {"body", "still fine"}};
    ASSERT_TRUE(js_line(after));
    auto got = chat->GetChat(room, "");
    ASSERT_TRUE(got);
    for (const auto& e : *got) {
      EXPECT_NE(e.UUID, "huge");
      EXPECT_NE(e.UUID, "not-utf8");
    }
  }
  {
    SCOPED_TRACE("us to js: our line on the wire, decoded by protobufjs");
    json got;
    ASSERT_TRUE(Eventually(
        [&] {
          EXPECT_TRUE(chat->SendChat(room, "hello from us"));
          got = js.Command({{"cmd", "inboundchat"}, {"body", "hello from us"}, {"ms", 2000}});
          return got.value("found", false);
        },
        60s))
        << "our line never reached the js router: " << got.dump();
    const auto& c = got["chat"];
    EXPECT_EQ(c["channel"], room);
    EXPECT_EQ(c["from"], "ours." + our_id);
    EXPECT_TRUE(std::regex_match(
        c["uuid"].get<std::string>(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << c.dump();
    auto sent = std::stoll(c["sentAt"].get<std::string>());
    EXPECT_LT(std::abs(sent - std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()),
              120);
    EXPECT_EQ(got["message"]["source"], our_id);
  }
  js.Command({{"cmd", "stop"}}, 10s);
  chat.reset();
  net->Stop();
  db->Close();
}

}  // namespace
}  // namespace corvex::relay::chat
