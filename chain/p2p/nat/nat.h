// Port mapping on the node's gateway for the NAT manager: the gateway is found by racing a
// NAT-PMP search against UPnP searches, and every gateway maps ports through the one NAT
// interface, choosing a random external port when it has none yet for an internal port
// and asking for the same one again on every renewal.
//
// Thread safety: DiscoverGateway is reentrant. A gateway's port map is guarded, so its
// operations may be called from any thread, though the node calls them only from the
// NAT manager's renewal thread after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/nat/upnp.h"
#include "platform/net/endpoint.h"

namespace corvex::p2p::nat {

extern const Error ErrNoNATFound;         // "no NAT found"
extern const Error ErrNoInternalAddress;  // "no internal address"
extern const Error ErrNoExternalAddress;  // "no external address"

// IP addresses are in the 16-byte form (IPv4-mapped for IPv4).
class NAT {
 public:
  virtual ~NAT() = default;
  // Maps an external port to internalPort for `lifetime`; the external port.
  virtual Expected<int> AddPortMapping(const std::string& protocol, int internalPort,
                                       const std::string& description,
                                       std::chrono::nanoseconds lifetime) = 0;
  virtual Status DeletePortMapping(const std::string& protocol, int internalPort) = 0;
  virtual Expected<std::vector<uint8_t>> GetDeviceAddress() = 0;
  virtual Expected<std::vector<uint8_t>> GetExternalAddress() = 0;
  virtual Expected<std::vector<uint8_t>> GetInternalAddress() = 0;
  virtual std::string Type() = 0;
};

// A port from 10000 to 65534, from the process-wide generator re-seeded with the time.
int randomPort();

// The port rule both kinds of gateway share: ask for the port stored for internalPort, if
// any; otherwise, or when refused, up to 3 fresh randomPorts, storing the first granted.
// tryPort asks the gateway for one external port. After 3 refusals, the last error.
Expected<int> MapWithStoredPort(std::map<int, int>& ports, int internalPort,
                                const std::function<Status(int)>& tryPort);

// A gateway's answer to the external-address question, parsed: its error, or
// ErrNoExternalAddress for a text that is no IP.
Expected<std::vector<uint8_t>> ExternalAddressOf(const Expected<std::string>& text);

// This machine's first interface address, in the system's order, whose network holds ip.
Expected<std::vector<uint8_t>> InternalAddressFor(const std::vector<uint8_t>& ip);

struct DiscoverOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  bool natpmp = true;
  // The NAT-PMP gateway's IPv4 address; the default route's gateway when unset.
  std::optional<std::string> natpmpGateway;
  // How long one NAT-PMP exchange waits for its answer.
  std::chrono::milliseconds natpmpWait{std::chrono::seconds(2)};
  // Where the UPnP searches go (moved for tests), how long each gathers answers, and
  // whether they run at all.
  bool upnp = true;
  net::Endpoint ssdp = corvex::nat::upnp::SsdpGroup();
  std::chrono::milliseconds upnpWait{std::chrono::seconds(5)};
};

// The first gateway that any search offers within the timeout, else ErrNoNATFound.
// Searches still running when it returns finish on their own; what they find is dropped.
Expected<std::unique_ptr<NAT>> DiscoverGateway(const DiscoverOptions& options = {});

// A NAT-PMP gateway at the given IPv4 address (text), when it tells its external address.
Expected<std::unique_ptr<NAT>> NewNatPmpGateway(const std::string& gatewayIP,
                                                std::chrono::milliseconds wait);

}  // namespace corvex::p2p::nat
