/*
 * Advertising and searching both hash the namespace to the same multihash and hand it to the DHT,
 * so two peers meet only if their namespace bytes are identical.
 */
#include "platform/libp2p/discovery/routing_discovery.h"

#include "platform/libp2p/multihash.h"

namespace corvex::libp2p::discovery {

Cid NamespaceCid(const std::string& ns) {
  return Cid{1, kRawCodec,
             Sha256Multihash({reinterpret_cast<const uint8_t*>(ns.data()), ns.size()})};
}

Expected<sync::Duration> RoutingDiscovery::Advertise(const sync::Context& ctx,
                                                     const std::string& ns,
                                                     const std::vector<Option>& opts) {
  auto o = Apply(opts);
  sync::Duration ttl = o.ttl;
  // A negative ttl is treated like 0 and becomes kMaxTtl.
  if (ttl <= sync::Duration::zero() || ttl > kMaxTtl) ttl = kMaxTtl;
  auto [pctx, cancel] = sync::WithTimeout(ctx, kAdvertiseTimeout);
  auto st = dht_.Provide(pctx, NamespaceCid(ns).multihash);
  cancel();
  if (!st) return Fail(st.error());
  return ttl;
}

Expected<std::shared_ptr<sync::Chan<AddrInfo>>> RoutingDiscovery::FindPeers(
    const sync::Context& ctx, const std::string& ns, const std::vector<Option>& opts) {
  auto o = Apply(opts);
  size_t limit = o.limit == 0 ? kDefaultLimit : o.limit;
  // The search runs on the caller's ctx with no timeout added here, unlike Advertise, because
  // results keep arriving on the channel after this returns.
  return dht_.FindProvidersAsync(ctx, NamespaceCid(ns).multihash, limit);
}

}  // namespace corvex::libp2p::discovery
