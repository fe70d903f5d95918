// The peer store on a clock the test steps: address lifetimes, what a connection changes,
// and the two bounds.
#include "platform/libp2p/host/peer_store.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/libp2p/multihash.h"

namespace corvex::libp2p::host {
namespace {

using namespace std::chrono_literals;

// The id is derived from the number alone, so a test can name the same peer again by calling Peer
// with the same number.
PeerId Peer(int i) {
  std::string seed = "peer " + std::to_string(i);
  return *PeerId::FromBytes(
      Sha256Multihash({reinterpret_cast<const uint8_t*>(seed.data()), seed.size()}));
}

Multiaddr Addr(int port) { return *Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)); }

// A store whose clock is the field now. The lambda reads it through this at each call, so adding
// to now is all it takes to let time pass.
struct Clocked {
  explicit Clocked(size_t max_peers = 2000, size_t max_addrs = 32)
      : store(PeerStoreOptions{max_peers, max_addrs, [this] { return now; }}) {}
  // Gives 0 both for a peer that is not found and for one found without live addresses; tests that
  // must tell these apart call Get.
  size_t Addrs(const PeerId& p) {
    auto info = store.Get(p);
    return info ? info->addrs.size() : 0;
  }
  sync::TimePoint now = sync::TimePoint() + 1000h;
  PeerStore store;
};

TEST(PeerStore, AddressesLiveTheirLifetimeAndOnlyEverLonger) {
  Clocked c;
  auto p = Peer(1);
  c.store.AddAddrs(p, {Addr(1)}, kTempAddrTTL);
  c.now += 90s;
  c.store.AddAddrs(p, {Addr(1)}, 10s);  // shorter: the 2 min stand
  // From the first add at 0 s, Addr(1) expires at 120 s, since the 10 s given at 90 s would end at
  // 100 s, and Addr(2) expires at 690 s.
  c.store.AddAddrs(p, {Addr(2)}, 10min);
  c.now += 29s;  // 1 min 59 s after the first add
  EXPECT_EQ(c.Addrs(p), 2u);
  // Exactly 120 s: an address is live only while its expiry is later than now, so it is gone at
  // the very instant.
  c.now += 1s;
  EXPECT_EQ(c.Addrs(p), 1u) << "the first address expired";
  c.now += 10min;
  EXPECT_FALSE(c.store.Get(p)) << "with its last address the entry goes";
  EXPECT_TRUE(c.store.Peers().empty());
}

TEST(PeerStore, AConnectedPeersAddressesAgeOnlyAfterItsLastConnection) {
  Clocked c;
  auto p = Peer(1);
  c.store.ConnOpened(p);
  c.store.ConnOpened(p);
  PeerInfo info;
  info.addrs = {Addr(1)};
  info.protocols = {"/x/1.0.0"};
  c.store.Update(p, info);
  c.store.AddAddrs(p, {Addr(2)}, kConnectedAddrTTL);
  c.now += 24h;
  EXPECT_EQ(c.Addrs(p), 2u) << "connected: no expiry";
  // The count falls from 2 to 1, so no lifetime is touched yet.
  c.store.ConnClosed(p);
  c.now += 24h;
  EXPECT_EQ(c.Addrs(p), 2u) << "one connection is still open";
  c.store.ConnClosed(p);
  // The 15 minutes run from the last close, not from when the addresses were learnt 48 hours
  // earlier.
  c.now += kRecentlyConnectedAddrTTL - 1s;
  EXPECT_EQ(c.Addrs(p), 2u);
  EXPECT_TRUE(c.store.Supports(p, "/x/1.0.0"));
  c.now += 1s;
  EXPECT_FALSE(c.store.Get(p)) << "recently connected lasts 15 min";
  EXPECT_FALSE(c.store.Supports(p, "/x/1.0.0")) << "key and protocols go with the entry";

  SCOPED_TRACE("identify of a peer that is no longer connected");
  auto q = Peer(2);
  info.addrs = {Addr(3)};
  c.store.Update(q, info);
  // With no connection open the store turns this lifetime into 15 minutes, the same as Update gave
  // Addr(3), so both end together.
  c.store.AddAddrs(q, {Addr(4)}, kConnectedAddrTTL);
  c.now += kRecentlyConnectedAddrTTL;
  EXPECT_FALSE(c.store.Get(q)) << "nothing lives for ever without a connection";
}

TEST(PeerStore, APeerHoldsABoundedNumberOfAddresses) {
  Clocked c(2000, 4);
  auto p = Peer(1);
  c.store.AddAddrs(p, {Addr(1)}, 1min);
  c.store.AddAddrs(p, {Addr(2), Addr(3), Addr(4)}, 10min);
  // The four places are full here; Addr(5) takes the one that ends at 1 min, which leaves its own
  // 5 min as the soonest.
  c.store.AddAddrs(p, {Addr(5)}, 5min);  // pushes out Addr(1), the first to expire
  c.store.AddAddrs(p, {Addr(6)}, 1s);    // would expire first: not taken
  auto info = c.store.Get(p);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->addrs.size(), 4u);
  for (const auto& a : info->addrs) {
    EXPECT_NE(a, Addr(1));
    EXPECT_NE(a, Addr(6));
  }
  PeerInfo many;
  for (int i = 10; i < 20; i++) many.addrs.push_back(Addr(i));
  // All ten get the same expiry, and an equal one displaces nothing, so the first four stay.
  c.store.Update(p, many);
  EXPECT_EQ(c.Addrs(p), 4u) << "identify is bounded too";
}

TEST(PeerStore, UnconnectedPeersAreBoundedConnectedOnesStay) {
  Clocked c(3);
  c.store.ConnOpened(Peer(0));
  // Peer(4) makes four unconnected entries and pushes out Peer(1), then Peer(5) pushes out
  // Peer(2). Peer(0) is connected and not counted.
  for (int i = 1; i <= 5; i++) c.store.AddAddrs(Peer(i), {Addr(i)}, 1h);
  EXPECT_EQ(c.store.size(), 4u) << "three unconnected and the connected one";
  EXPECT_FALSE(c.store.Get(Peer(1)));
  EXPECT_FALSE(c.store.Get(Peer(2)));
  EXPECT_TRUE(c.store.Get(Peer(0)));
  // A change makes an entry the newest: Peer(3) stays when Peer(6) comes.
  c.store.AddAddrs(Peer(3), {Addr(33)}, 1h);
  // The order before this is 4, 5, 3, so Peer(4) is the one to go.
  c.store.AddAddrs(Peer(6), {Addr(6)}, 1h);
  EXPECT_TRUE(c.store.Get(Peer(3)));
  EXPECT_FALSE(c.store.Get(Peer(4)));
  // The connected peer, once it disconnects, counts against the bound like the others.
  c.store.ConnClosed(Peer(0));
  // Peer(0) joined behind 5, 3 and 6, and Peer(5) went.
  EXPECT_EQ(c.store.size(), 3u);
  // It never had an address; the 15 minutes after its last close keep it alive.
  EXPECT_TRUE(c.store.Get(Peer(0))) << "the one changed last stays";
  // Aged-out entries are swept at the next change.
  c.now += 2h;
  // More than a minute has passed since the last sweep, so this change drops 3, 6 and 0, leaving
  // Peer(7).
  c.store.AddAddrs(Peer(7), {Addr(7)}, 1h);
  EXPECT_EQ(c.store.size(), 1u);
}

}  // namespace
}  // namespace corvex::libp2p::host
