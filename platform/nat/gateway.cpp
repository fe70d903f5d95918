/*
 * Tries UPnP, then NAT-PMP, and returns the first gateway found; ctx is looked at only before each
 * search, so it does not cut a running one short.
 */
#include "platform/nat/gateway.h"

namespace corvex::nat {

const Error kErrNoGateway("nat: no gateway found");

Expected<std::unique_ptr<Gateway>> DiscoverGateway(const DiscoverOptions& o,
                                                   const sync::Context& ctx) {
  if (o.upnp && !ctx.Done()) {
    if (auto g = DiscoverUpnp(o.upnp_wait)) return g;
  }
  if (o.natpmp && !ctx.Done()) {
    if (auto g = DiscoverNatPmp(o.natpmp_wait, o.natpmp_gateway)) return g;
  }
  return Fail(kErrNoGateway);
}

}  // namespace corvex::nat
