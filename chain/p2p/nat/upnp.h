// The UPnP IGD side of gateway discovery: the SOAP client of one WAN connection
// service, and one IGD search that yields a gateway whose service reports NAT as enabled,
// on the suite's UPnP client (platform/nat/upnp.h).
//
// Thread safety: free functions are reentrant; a client is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/p2p/nat/nat.h"
#include "platform/error/error.h"
#include "platform/net/endpoint.h"

namespace corvex::p2p::nat {

// A WAN connection service, as the UPnP gateways use it.
class UpnpNatClient {
 public:
  virtual ~UpnpNatClient() = default;
  virtual Status AddPortMapping(const std::string& remoteHost, uint16_t externalPort,
                                const std::string& protocol, uint16_t internalPort,
                                const std::string& internalClient, bool enabled,
                                const std::string& description, uint32_t leaseDuration) = 0;
  virtual Status DeletePortMapping(const std::string& remoteHost, uint16_t externalPort,
                                   const std::string& protocol) = 0;
  virtual Expected<std::string> GetExternalIPAddress() = 0;
};

// The SOAP client of a service at its control URL.
class ServiceClient : public UpnpNatClient {
 public:
  ServiceClient(std::string controlURL, std::string serviceType);
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;
  Status AddPortMapping(const std::string& remoteHost, uint16_t externalPort,
                        const std::string& protocol, uint16_t internalPort,
                        const std::string& internalClient, bool enabled,
                        const std::string& description, uint32_t leaseDuration) override;
  Status DeletePortMapping(const std::string& remoteHost, uint16_t externalPort,
                           const std::string& protocol) override;
  Expected<std::string> GetExternalIPAddress() override;
  // GetNATRSIPStatus: whether the gateway reports NAT as enabled.
  Expected<bool> NATEnabled();

 private:
  const std::string controlURL_;
  const std::string serviceType_;
};

struct IGDService {
  std::string serviceType;  // exact
  std::string typ;          // the gateway's type name
};
const std::vector<IGDService>& IGD1Services();
const std::vector<IGDService>& IGD2Services();

// Searches for st and visits the services of each device found, in document order; the
// first service of a listed type that reports NAT enabled becomes the gateway. With
// anyGateway only the first answer whose type names an InternetGatewayDevice is used.
Expected<std::unique_ptr<NAT>> SearchIGD(const net::Endpoint& ssdp, const std::string& st,
                                         bool anyGateway, const std::vector<IGDService>& services,
                                         std::chrono::milliseconds wait);

// An IP in its usual text form.
std::string IPText(const std::vector<uint8_t>& ip);

}  // namespace corvex::p2p::nat
