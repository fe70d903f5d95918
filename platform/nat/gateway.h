// Gateway: the Internet gateway of this machine's network, as far as port mapping needs it:
// its external address, and mappings of an external port to a port of ours. Two kinds are
// spoken: UPnP IGD (SSDP discovery, then SOAP to the device; miniupnpc) and NAT-PMP (UDP to
// port 5351 of the default gateway; libnatpmp).
//
// Discovery tries UPnP, then NAT-PMP, each within its wait, and fails with kErrNoGateway when
// neither answers. Nothing is mapped by discovery itself.
//
// Thread safety: a Gateway's methods may be called from any thread (they take turns);
// discovery functions are reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::nat {

enum class Protocol { kTcp, kUdp };

extern const Error kErrNoGateway;  // "nat: no gateway found"

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::string Type() const = 0;  // "UPnP" or "NAT-PMP"
  virtual Expected<std::string> ExternalIp() = 0;
  // Maps `external_port` (0: the gateway's choice, where it has one) to `internal_port` of
  // this machine for `lifetime`; the external port granted.
  virtual Expected<uint16_t> AddMapping(Protocol p, uint16_t internal_port, uint16_t external_port,
                                        const std::string& description,
                                        std::chrono::seconds lifetime) = 0;
  virtual Status DeleteMapping(Protocol p, uint16_t internal_port, uint16_t external_port) = 0;
};

struct DiscoverOptions {
  bool upnp = true;
  bool natpmp = true;
  std::chrono::milliseconds upnp_wait{2000};
  // Each NAT-PMP exchange waits this long for its answer.
  std::chrono::milliseconds natpmp_wait{2000};
  // The NAT-PMP gateway's IPv4 address; the default route's gateway when unset.
  std::optional<std::string> natpmp_gateway;
};

Expected<std::unique_ptr<Gateway>> DiscoverUpnp(std::chrono::milliseconds wait);
Expected<std::unique_ptr<Gateway>> DiscoverNatPmp(std::chrono::milliseconds wait,
                                                  const std::optional<std::string>& gateway);
// The first that answers; kErrNoGateway when none does (or ctx ends first).
Expected<std::unique_ptr<Gateway>> DiscoverGateway(const DiscoverOptions& o,
                                                   const sync::Context& ctx = sync::Context());

}  // namespace corvex::nat
