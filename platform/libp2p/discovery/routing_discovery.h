// RoutingDiscovery: discovery over the DHT's provider records. A namespace stands for the
// content ID CIDv1(raw, sha2-256(namespace bytes)); advertising provides its multihash, and
// finding peers looks up its providers.
//
//   Advertise: publishes within kAdvertiseTimeout (60 s) and returns the ttl option as the
//     interval until the next advertise, kMaxTtl (3 h) when it is 0 or more than that.
//   FindPeers: at most the limit option's count of providers (kDefaultLimit, 100, for 0).
//
// Thread safety: every method may be called from any thread. The DHT must outlive it.
#pragma once

#include <chrono>
#include <string>

#include "platform/libp2p/cid.h"
#include "platform/libp2p/discovery/discovery.h"
#include "platform/libp2p/kaddht/dht.h"

namespace corvex::libp2p::discovery {

using namespace std::chrono_literals;

inline constexpr sync::Duration kAdvertiseTimeout = 60s;
inline constexpr sync::Duration kMaxTtl = 3h;
inline constexpr size_t kDefaultLimit = 100;

// The content ID a namespace stands for.
Cid NamespaceCid(const std::string& ns);

class RoutingDiscovery : public Discovery {
 public:
  explicit RoutingDiscovery(kaddht::Dht& dht) : dht_(dht) {}
  RoutingDiscovery(const RoutingDiscovery&) = delete;
  RoutingDiscovery& operator=(const RoutingDiscovery&) = delete;

  Expected<sync::Duration> Advertise(const sync::Context& ctx, const std::string& ns,
                                     const std::vector<Option>& opts) override;
  Expected<std::shared_ptr<sync::Chan<AddrInfo>>> FindPeers(
      const sync::Context& ctx, const std::string& ns, const std::vector<Option>& opts) override;

 private:
  kaddht::Dht& dht_;
};

}  // namespace corvex::libp2p::discovery
