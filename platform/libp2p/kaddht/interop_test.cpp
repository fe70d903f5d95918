// Our DHT against @libp2p/kad-dht (pinned in tests/interop) on 127.0.0.1: providers of a
// namespace's CID found both ways, and FIND_NODE routed through each other both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/libp2p/cid.h"
#include "platform/libp2p/host/node_peer_test_util.h"
#include "platform/libp2p/kaddht/dht.h"
#include "platform/libp2p/kaddht/dht_test_util.h"
#include "platform/libp2p/multihash.h"
#include "platform/testkit/testkit.h"

namespace corvex::libp2p::kaddht {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Connect;
using testutil::Deadline;
using testutil::Eventually;
using testutil::MakeNode;

// Hashes the name's bytes as they are, without a terminator or prefix. Both sides must do the
// same, or their provider keys differ.
std::vector<uint8_t> NamespaceKey(const std::string& ns) {
  return Sha256Multihash({reinterpret_cast<const uint8_t*>(ns.data()), ns.size()});
}

// Starts one JavaScript peer for a test and takes its ID and first address from the greeting it
// prints. Where the interop peers are not installed, the test is skipped and the members stay
// unset.
class JsDht : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
    js_ = std::make_unique<host::testutil::NodePeer>("libp2p_dht_peer.mjs");
    // Stops before the lines below, which dereference the parsed values unchecked.
    ASSERT_TRUE(js_->hello().contains("id")) << js_->hello().dump();
    js_id_ = *PeerId::Parse(js_->hello()["id"].get<std::string>());
    js_addr_ = *Multiaddr::Parse(js_->hello()["addrs"][0].get<std::string>());
  }
  // The 90 s here exceed the 60 s and 30 s the tests pass as timeoutMs, so the peer can report its
  // own timeout first. A failed command is recorded as a test failure, and the reply is still
  // returned.
  json Js(json c) {
    auto r = js_->Command(std::move(c), 90s);
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r;
  }
  std::unique_ptr<host::testutil::NodePeer> js_;
  PeerId js_id_;
  std::optional<Multiaddr> js_addr_;
};

TEST_F(JsDht, ProvidersAndFindNodeBothWays) {
  auto s = MakeNode(Mode::kServer);
  {
    SCOPED_TRACE("each admits the other to its routing table");
    ASSERT_TRUE(s->host->Connect(*js_addr_)) << "dial the js peer";
    EXPECT_TRUE(Eventually([&] { return s->dht->routing_table().Contains(js_id_); }, 60s));
    // Admission is decided on each side by itself, so the other peer's table is asked as well.
    auto t = Js({{"cmd", "table"}, {"peer", s->id().ToString()}, {"timeoutMs", 60000}});
    EXPECT_TRUE(t["found"].get<bool>()) << t.dump();
  }
  {
    SCOPED_TRACE("the namespace's CID is the same on both sides");
    auto c = Js({{"cmd", "cid"}, {"ns", "floodsub:t"}});
    Cid ours{1, kRawCodec, NamespaceKey("floodsub:t")};
    EXPECT_EQ(c["cid"], ours.ToString());
    // The multihash is compared apart from the CID's text because it alone serves as the provider
    // key.
    EXPECT_EQ(c["multihash"], corvex::testkit::BytesToHex(ours.multihash));
  }
  {
    SCOPED_TRACE("we provide, js finds us");
    Deadline d(60s);
    auto st = s->dht->Provide(d.ctx, NamespaceKey("floodsub:t"));
    ASSERT_TRUE(st) << st.error().message();
    auto r = Js({{"cmd", "findProviders"}, {"ns", "floodsub:t"}, {"timeoutMs", 30000}});
    bool found = false;
    // The reply may list several providers, so ours is searched for, not expected first.
    for (const auto& p : r["providers"]) {
      if (p["id"] == s->id().ToString()) {
        found = true;
        EXPECT_EQ(p["addrs"][0], s->host->Addrs()[0].ToString()) << r.dump();
      }
    }
    EXPECT_TRUE(found) << r.dump();
  }
  {
    SCOPED_TRACE("js provides, we find it");
    // The reply comes before our lookup starts, so the announcement has been attempted by then.
    auto r = Js({{"cmd", "provide"}, {"ns", "floodsub:j"}, {"timeoutMs", 30000}});
    Deadline d(60s);
    auto ch = s->dht->FindProvidersAsync(d.ctx, NamespaceKey("floodsub:j"), 10);
    std::vector<AddrInfo> got;
    while (auto p = ch->Recv(d.ctx)) got.push_back(*p);
    ASSERT_EQ(got.size(), 1u) << r.dump();
    EXPECT_EQ(got[0].id, js_id_);
    // js_addr_ ends in the peer's ID, while the addresses found come without it.
    EXPECT_EQ(got[0].addrs, std::vector<Multiaddr>{js_addr_->WithoutPeerIdSuffix()});
  }
  // s2 knows only the js peer; s3 knows only s.
  auto s2 = MakeNode(Mode::kServer), s3 = MakeNode(Mode::kServer);
  ASSERT_TRUE(s2->host->Connect(*js_addr_));
  Connect(*s3, *s);
  {
    SCOPED_TRACE("FIND_NODE through js: we find s2");
    // s has not been connected to s2, so it depends on the js peer to name it. The lookup
    // therefore waits until js holds s2 in its table.
    auto t = Js({{"cmd", "table"}, {"peer", s2->id().ToString()}, {"timeoutMs", 60000}});
    ASSERT_TRUE(t["found"].get<bool>()) << t.dump();
    Deadline d(60s);
    auto found = s->dht->FindPeer(d.ctx, s2->id());
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->addrs, s2->host->Addrs());
  }
  {
    SCOPED_TRACE("FIND_NODE through us: js finds s3");
    // The mirror case: s has to hold s3 before js asks.
    ASSERT_TRUE(Eventually([&] { return s->dht->routing_table().Contains(s3->id()); }, 60s));
    auto r = Js({{"cmd", "findPeer"}, {"peer", s3->id().ToString()}, {"timeoutMs", 30000}});
    EXPECT_EQ(r["peer"]["id"], s3->id().ToString()) << r.dump();
    // Ends the test on an empty list, before the first element is read.
    ASSERT_FALSE(r["peer"]["addrs"].empty()) << "js found s3 without an address: " << r.dump();
    EXPECT_EQ(r["peer"]["addrs"][0], s3->host->Addrs()[0].ToString()) << r.dump();
  }
}

}  // namespace
}  // namespace corvex::libp2p::kaddht
