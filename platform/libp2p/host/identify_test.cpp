/*
 * Connects two echo hosts, waits until one has identified the other, then sends it hand-built
 * identify pushes over real streams. The cases differ in the key they carry, and the receiver's
 * peer store and log show whether each push was taken. They share one connection and one store, so
 * each case starts from what the earlier ones left.
 */
#include "platform/libp2p/host/identify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/libp2p/host/echo_host_test_util.h"
#include "platform/libp2p/host/host.h"

namespace corvex::libp2p::host {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::LogSink;

Multiaddr IdentifyFullAddr(const Host& h) {
  return *Multiaddr::Parse(h.Addrs()[0].ToString() + "/p2p/" + h.id().ToString());
}

// A push may leave the key out (the connection's peer is known from Noise); a key it does
// carry must still be the peer's.
TEST(Identify, PushWithoutAKeyIsTakenAndOneNamingAnotherKeyIsNot) {
  LogSink log;
  auto b = testutil::MakeEchoHost(crypto::KeyType::kEd25519, log.Fn());
  auto a = testutil::MakeEchoHost();
  ASSERT_TRUE(a->Connect(IdentifyFullAddr(*b))) << "connect";
  // The store must hold the first identify before the pushes start, since the second case takes
  // the peer's own key from it.
  ASSERT_TRUE(b->WaitIdentified(a->id(), 30s)) << "first identify of a";
  auto a_info = b->peer_store().Get(a->id());
  ASSERT_TRUE(a_info && a_info->public_key);
  auto other = *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);

  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> key;
    const char* protocol;
    bool taken;
  };
  // Each case pushes a protocol of its own, so finding it in the store proves that very push
  // arrived. The refused case comes last because it checks that the protocol from the case before
  // is still there.
  const Case cases[] = {
      {"no key", std::nullopt, "/pushed/none/1.0.0", true},
      {"the peer's own key", a_info->public_key->Marshal(), "/pushed/own/1.0.0", true},
      {"another key", other.public_key().Marshal(), "/pushed/other/1.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = a->NewStream(b->id(), {kIdentifyPushProtocol});
    ASSERT_TRUE(s) << "open push: " << s.error().message();
    IdentifyMessage m;
    m.public_key = c.key;
    m.protocols = {c.protocol, kPingProtocol};
    m.agent_version = std::string("pusher/1.0");
    ASSERT_TRUE((*s)->WriteLengthPrefixed(m.Marshal())) << "write push";
    // ReadIdentify keeps reading after the first record, so the receiver needs this end of stream
    // to finish the message.
    ASSERT_TRUE((*s)->CloseWrite()) << "close push";
    if (c.taken) {
      EXPECT_TRUE(Eventually([&] { return b->peer_store().Supports(a->id(), c.protocol); }))
          << "the pushed protocol never reached the peer store";
      auto info = b->peer_store().Get(a->id());
      ASSERT_TRUE(info && info->public_key);
      EXPECT_TRUE(a->id().Matches(*info->public_key)) << "the key kept is the peer's";
      EXPECT_EQ(info->agent_version, "pusher/1.0");
    } else {
      // A refused push leaves no trace in the store, so the log line is what shows it was handled;
      // checking the store earlier could pass merely because the push had not arrived.
      EXPECT_TRUE(Eventually([&] { return log.Has("names another key; ignored"); }))
          << "no word of the refused push";
      EXPECT_FALSE(b->peer_store().Supports(a->id(), c.protocol)) << "a foreign key was taken";
      EXPECT_TRUE(b->peer_store().Supports(a->id(), "/pushed/own/1.0.0"))
          << "the refused push changed what was known";
    }
  }
  // That message is logged only for a keyless message handled as kFirst.
  EXPECT_FALSE(log.Has("has no public key")) << "a push without a key was refused";
}

}  // namespace
}  // namespace corvex::libp2p::host
