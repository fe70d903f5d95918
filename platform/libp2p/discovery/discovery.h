// Discovery: finding peers by namespace. A peer advertises the namespaces it serves, and
// others look for the peers of a namespace.
//
// Options are applied in the order given, a later one overriding an earlier one; callers
// that want their stored settings to win put them last.
//
// Thread safety: implementations may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/addr_info.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"

namespace corvex::libp2p::discovery {

struct Options {
  sync::Duration ttl{0};  // how long an advertisement should last; 0: the service's default
  size_t limit = 0;       // most peers a search returns; 0: the service's default
};
using Option = std::function<void(Options&)>;

Option Limit(size_t n);
Option TTL(sync::Duration d);
Options Apply(const std::vector<Option>& opts);

class Discovery {
 public:
  virtual ~Discovery() = default;
  // Advertises `ns`; the result is how long until it should be advertised again.
  virtual Expected<sync::Duration> Advertise(const sync::Context& ctx, const std::string& ns,
                                             const std::vector<Option>& opts) = 0;
  // Peers of `ns`, as they are found; the channel is closed when the search ends or ctx does.
  virtual Expected<std::shared_ptr<sync::Chan<AddrInfo>>> FindPeers(
      const sync::Context& ctx, const std::string& ns, const std::vector<Option>& opts) = 0;
};

}  // namespace corvex::libp2p::discovery
