// The UPnP gateway client of the chain node: finds an Internet gateway device on the LAN
// by an SSDP search, reads its device description and speaks SOAP to its WAN IP
// connection service. The inbound listener uses it once, at creation, to learn the
// external IP and to map its port with no lease expiry.
//
// The SSDP search, the description fetch and the SOAP actions are those of the suite's
// UPnP client (platform/nat/upnp.h), which bounds and checks what the gateway answers; this
// package keeps the chain node's own rules: which answer and which service it takes, and
// how it makes the control URL.
//
// Thread safety: Discover is reentrant; a upnpNAT may be used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/nat/upnp.h"
#include "platform/net/endpoint.h"

namespace corvex::p2p::netutil {

// A gateway that maps ports.
class NAT {
 public:
  virtual ~NAT() = default;
  // Maps externalPort to internalPort of this machine; the mapped external port.
  virtual Expected<int> AddPortMapping(const std::string& protocol, int externalPort,
                                       int internalPort, const std::string& description,
                                       int timeout) = 0;
  virtual Status DeletePortMapping(const std::string& protocol, int externalPort,
                                   int internalPort) = 0;
  // The gateway's external IP (16-byte form for IPv4); empty when its text is no IP.
  virtual Expected<std::vector<uint8_t>> GetExternalAddress() = 0;
};

// The device description, as far as it is read here (platform/nat/upnp.h).
using UPNPService = corvex::nat::upnp::Service;
using ServiceList = corvex::nat::upnp::ServiceList;
using DeviceList = corvex::nat::upnp::DeviceList;
using Device = corvex::nat::upnp::Device;
using Root = corvex::nat::upnp::Root;

inline const net::Endpoint kSsdpEndpoint = corvex::nat::upnp::SsdpGroup();

// Decodes a device description. The root element may have any name; elements not read
// here are skipped. Nesting deeper than 32 elements or more than 10000 elements is
// refused.
using corvex::nat::upnp::ParseDescription;

struct ServiceURL {
  std::string controlURL;
  std::string urnDomain;
};
// The WAN IP connection service of a decoded description fetched from descURL.
Expected<ServiceURL> ServiceURLOf(const Root& root, std::string_view descURL);
// Fetches and reads the description at descURL.
Expected<ServiceURL> GetServiceURL(const std::string& descURL);

// The NewExternalIPAddress text of a GetExternalIPAddress reply.
Expected<std::string> ParseExternalIPReply(std::string_view xml);

class upnpNAT : public NAT {
 public:
  upnpNAT(std::string serviceURL, std::string ourIP, std::string urnDomain)
      : serviceURL_(std::move(serviceURL)),
        ourIP_(std::move(ourIP)),
        urnDomain_(std::move(urnDomain)) {}
  upnpNAT(const upnpNAT&) = delete;
  upnpNAT& operator=(const upnpNAT&) = delete;

  Expected<int> AddPortMapping(const std::string& protocol, int externalPort, int internalPort,
                               const std::string& description, int timeout) override;
  Status DeletePortMapping(const std::string& protocol, int externalPort,
                           int internalPort) override;
  Expected<std::vector<uint8_t>> GetExternalAddress() override;

  const std::string& serviceURL() const { return serviceURL_; }
  const std::string& ourIP() const { return ourIP_; }
  const std::string& urnDomain() const { return urnDomain_; }

 private:
  // Sends the action of the WAN IP connection service; the reply body.
  Expected<std::string> SoapRequest(const std::string& action,
                                    const corvex::nat::upnp::Arguments& args);

  const std::string serviceURL_;
  const std::string ourIP_;
  const std::string urnDomain_;
};

// Searches the LAN (the SSDP endpoint may be moved for tests) for 3 seconds at most.
Expected<std::unique_ptr<NAT>> Discover(const net::Endpoint& ssdp = kSsdpEndpoint);

// This machine's first IPv4 address, in the system's order, outside 127/8.
Expected<std::string> LocalIPv4();

// An IP text in the 16-byte form (IPv4-mapped for IPv4); empty when it is no IP.
std::vector<uint8_t> ParseIP(std::string_view text);

}  // namespace corvex::p2p::netutil
