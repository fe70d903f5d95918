// PeerStore: what the host knows of other peers: addresses, the protocols they accept, their
// keys and what they call themselves. Filled by identify, by dialing and by what the DHT and
// peer exchange tell of other peers.
//
// Bounded and aged, so that no peer can fill it. Every address has a lifetime, as libp2p
// peer stores give them: while the peer is connected its addresses live as long as the
// connection (kConnectedAddrTTL); when its last connection closes they get
// kRecentlyConnectedAddrTTL; addresses learnt from others get what the caller gives
// (kTempAddrTTL for lookups and peer exchange). Expired addresses are not handed out. An
// entry of a peer that is not connected lives while one of its addresses does, and at
// least kRecentlyConnectedAddrTTL after its last connection closed; after that it goes
// whole, key and protocols with it. A peer holds at most `max_addrs_per_peer` addresses
// (a new one pushes out the one that expires first, if that expires sooner), and the store
// holds at most `max_peers` entries of peers that are not connected: over that, the entry
// changed longest ago goes. Entries of connected peers are never pushed out.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/multiaddr.h"
#include "platform/libp2p/peer_id.h"
#include "platform/sync/timer_service.h"

namespace corvex::libp2p::host {

using namespace std::chrono_literals;

// Address lifetimes.
inline constexpr sync::Duration kTempAddrTTL = 2min;
inline constexpr sync::Duration kRecentlyConnectedAddrTTL = 15min;
inline constexpr sync::Duration kConnectedAddrTTL = sync::Duration::max();

struct PeerInfo {
  std::vector<Multiaddr> addrs;  // transport addresses, without /p2p/
  bool certified_addrs = false;  // taken from a verified signed peer record
  uint64_t record_seq = 0;
  std::vector<std::string> protocols;  // what the peer accepts inbound
  std::optional<crypto::PublicKey> public_key;
  std::string agent_version, protocol_version;
  std::optional<Multiaddr> observed_addr;  // how the peer saw us
};

struct PeerStoreOptions {
  size_t max_peers = 2000;
  size_t max_addrs_per_peer = 32;
  // The clock of the lifetimes; the steady clock when unset (tests step their own).
  std::function<sync::TimePoint()> now;
};

class PeerStore {
 public:
  explicit PeerStore(PeerStoreOptions options = {});
  PeerStore(const PeerStore&) = delete;
  PeerStore& operator=(const PeerStore&) = delete;

  // What is known of `id`, with the addresses that have not expired.
  std::optional<PeerInfo> Get(const PeerId& id) const;
  // Adds addresses living `ttl` from now; one already known lives the longer of the two.
  void AddAddrs(const PeerId& id, const std::vector<Multiaddr>& addrs, sync::Duration ttl);
  // Replaces what identify tells (protocols, addresses, key, versions). The addresses live
  // as long as the connection, or kRecentlyConnectedAddrTTL when none is open.
  void Update(const PeerId& id, PeerInfo info);
  bool Supports(const PeerId& id, std::string_view protocol) const;
  std::vector<PeerId> Peers() const;

  // The host counts each connection to a peer in and out: a connected peer's entry stays,
  // and its addresses age once the last connection has closed.
  void ConnOpened(const PeerId& id);
  void ConnClosed(const PeerId& id);

  // Entries held, the expired ones that no change has swept yet included.
  size_t size() const;

 private:
  struct Addr {
    Multiaddr addr;
    sync::TimePoint expires;
  };
  struct Entry {
    PeerInfo info;  // without its addresses, which are in `addrs`
    std::vector<Addr> addrs;
    int conns = 0;
    sync::TimePoint kept_until;  // the entry lives at least this long
    // Its place in lru_, which lists the entries of peers that are not connected.
    std::optional<std::list<PeerId>::iterator> lru;
  };

  sync::TimePoint Now() const { return opts_.now ? opts_.now() : sync::Clock::now(); }
  bool Alive(const Entry& e, sync::TimePoint now) const;
  // The entry of `id`, made when missing, and marked as the one changed last. mu_ held.
  Entry& Touch(const PeerId& id);
  void Merge(Entry& e, const Multiaddr& a, sync::TimePoint expires);
  // Drops dead entries (at most once a minute), then the oldest unconnected ones over the
  // bound. mu_ held.
  void Trim(sync::TimePoint now);

  const PeerStoreOptions opts_;
  mutable std::mutex mu_;
  std::unordered_map<PeerId, Entry> peers_;
  std::list<PeerId> lru_;  // unconnected peers, least recently changed first
  sync::TimePoint next_sweep_{};
};

}  // namespace corvex::libp2p::host
