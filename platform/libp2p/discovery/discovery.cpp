/*
 * Option setters are closures, and Apply runs them over a default Options, skipping empty ones,
 * which std::function would throw on.
 */
#include "platform/libp2p/discovery/discovery.h"

namespace corvex::libp2p::discovery {

Option Limit(size_t n) {
  return [n](Options& o) { o.limit = n; };
}

Option TTL(sync::Duration d) {
  return [d](Options& o) { o.ttl = d; };
}

Options Apply(const std::vector<Option>& opts) {
  Options o;
  for (const auto& f : opts) {
    if (f) f(o);
  }
  return o;
}

}  // namespace corvex::libp2p::discovery
