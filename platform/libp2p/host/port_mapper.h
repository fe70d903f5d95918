// PortMapper: the host's hook for NAT port mapping. A host given one hands it its listen
// addresses once it listens, announces the external addresses the mapper has obtained beside
// its own, and closes the mapper when it stops. The stack's mapper on UPnP and NAT-PMP lives
// in platform/libp2p/nat.
//
// Thread safety: Start and Close are called once each, by the host; ExternalAddrs may be
// called from any thread at any time.
#pragma once

#include <vector>

#include "platform/libp2p/multiaddr.h"

namespace corvex::libp2p::host {

class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // Begins mapping, in the background: it must return at once.
  virtual void Start(const std::vector<Multiaddr>& listen) = 0;
  // What the gateway forwards to us now; empty while nothing is mapped.
  virtual std::vector<Multiaddr> ExternalAddrs() const = 0;
  // Ends mapping (removing the mappings it made) and waits for its work to end.
  virtual void Close() = 0;
};

}  // namespace corvex::libp2p::host
