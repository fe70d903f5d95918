/*
 * Turns an SSDP answer from a gateway into a upnpNAT that can map ports. Discover takes the
 * description URL from the answer, GetServiceURL fetches and decodes the description, and
 * ServiceURLOf walks the device tree down to the WAN IP connection service. The control URL and
 * URN domain found there, with this machine's own IPv4 address, are fixed in the upnpNAT, and its
 * SOAP actions are built from them. Failures travel back as Expected errors, and the first usable
 * gateway answer decides the outcome of the search.
 */
#include "chain/p2p/netutil/upnp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "platform/net/interfaces.h"

namespace corvex::p2p::netutil {

namespace upnp = corvex::nat::upnp;

namespace {

// The inverse of the domain extraction in ServiceURLOf: "schemas-upnp-org" becomes
// "urn:schemas-upnp-org:service:WANIPConnection:1", so a gateway with another domain is addressed
// by its own.
std::string WanIpService(const std::string& urnDomain) {
  return "urn:" + urnDomain + ":service:WANIPConnection:1";
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Looks at direct children only. The pointer refers into d, so it is valid only while the
// description lives unchanged.
const Device* ChildDevice(const Device& d, std::string_view type) {
  for (const auto& c : d.deviceList.device) {
    if (Contains(c.deviceType, type)) return &c;
  }
  return nullptr;
}

// Matches by substring so that the domain part of the URN may vary; a WANPPPConnection service
// does not match.
const UPNPService* IpService(const Device& d) {
  for (const auto& s : d.serviceList.service) {
    if (Contains(s.serviceType, "WANIPConnection:1")) return &s;
  }
  return nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so each character is taken as
  // unsigned char first.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Expected<ServiceURL> ServiceURLOf(const Root& root, std::string_view descURL) {
  const Device& igd = root.device;
  if (!Contains(igd.deviceType, "InternetGatewayDevice:1")) {
    return Fail(Error("No InternetGatewayDevice"));
  }
  const Device* wan = ChildDevice(igd, "WANDevice:1");
  if (!wan) return Fail(Error("No WANDevice"));
  const Device* conn = ChildDevice(*wan, "WANConnectionDevice:1");
  if (!conn) return Fail(Error("No WANConnectionDevice"));
  const UPNPService* svc = IpService(*conn);
  // The connection device is preferred; a service listed directly on the WAN device is accepted as
  // a fallback.
  if (!svc) svc = IpService(*wan);
  if (!svc) return Fail(Error("No WANIPConnection"));

  ServiceURL out;
  // The second ":"-field of "urn:<domain>:service:WANIPConnection:1".
  std::string_view type = svc->serviceType;
  // For "urn:other-domain:service:WANIPConnection:1" the first colon is at 3, and the text up to
  // the next colon is "other-domain". Without a second colon the whole rest is taken; without any
  // colon the domain stays empty.
  size_t first = type.find(':');
  if (first != std::string_view::npos) {
    std::string_view rest = type.substr(first + 1);
    out.urnDomain = std::string(rest.substr(0, rest.find(':')));
  }
  out.controlURL = upnp::ControlUrl(descURL, svc->controlURL, upnp::ControlUrlJoin::kAppend);
  return out;
}

Expected<ServiceURL> GetServiceURL(const std::string& descURL) {
  auto reply = upnp::Fetch(descURL);
  if (!reply) return Fail(reply.error());
  // The error text is the bare status number, such as "404".
  if (reply->status >= 400) return Fail(Error(std::to_string(reply->status)));
  auto root = ParseDescription(reply->body);
  if (!root) return Fail(root.error());
  return ServiceURLOf(*root, descURL);
}

Expected<std::string> ParseExternalIPReply(std::string_view xml) {
  return upnp::ReplyArgument(xml, "GetExternalIPAddress", "NewExternalIPAddress");
}

std::vector<uint8_t> ParseIP(std::string_view text) {
  std::string s(text);
  in6_addr a6{};
  in_addr a4{};
  std::vector<uint8_t> out;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out.assign(16, 0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
  } else if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    out.assign(a6.s6_addr, a6.s6_addr + 16);
  }
  return out;
}

Expected<std::string> upnpNAT::SoapRequest(const std::string& action,
                                           const upnp::Arguments& args) {
  return upnp::Call(serviceURL_, WanIpService(urnDomain_), action, args);
}

Expected<int> upnpNAT::AddPortMapping(const std::string& protocol, int externalPort,
                                      int internalPort, const std::string& description,
                                      int timeout) {
  auto r = SoapRequest("AddPortMapping", {{"NewRemoteHost", ""},
                                          {"NewExternalPort", std::to_string(externalPort)},
                                          {"NewProtocol", protocol},
                                          {"NewInternalPort", std::to_string(internalPort)},
                                          {"NewInternalClient", ourIP_},
                                          {"NewEnabled", "1"},
                                          {"NewPortMappingDescription", description},
                                          {"NewLeaseDuration", std::to_string(timeout)}});
  if (!r) return Fail(r.error());
  // The reply body is not read: success means the call was accepted, and the requested port is
  // handed back.
  return externalPort;
}

// The internal port is ignored, as the request names a mapping by remote host, external port and
// protocol.
Status upnpNAT::DeletePortMapping(const std::string& protocol, int externalPort, int) {
  auto r = SoapRequest("DeletePortMapping", {{"NewRemoteHost", ""},
                                             {"NewExternalPort", std::to_string(externalPort)},
                                             {"NewProtocol", protocol}});
  if (!r) return Fail(r.error());
  return {};
}

Expected<std::vector<uint8_t>> upnpNAT::GetExternalAddress() {
  auto reply = SoapRequest("GetExternalIPAddress", {});
  if (!reply) return Fail(reply.error());
  auto text = ParseExternalIPReply(*reply);
  if (!text) return Fail(text.error());
  // Text that is no IP gives a successful but empty result, so callers must check the size as well
  // as the error.
  return ParseIP(*text);
}

Expected<std::string> LocalIPv4() {
  auto ips = net::InterfaceIPs(net::IpFamily::kV4);
  if (!ips) return Fail(ips.error());
  for (const auto& ip : *ips) {
    if (ip.rfind("127.", 0) != 0) return ip;
  }
  return Fail(Error("cannot find local IP address"));
}

Expected<std::unique_ptr<NAT>> Discover(const net::Endpoint& ssdp) {
  upnp::SearchOptions o;
  o.to = ssdp;
  o.st = "ssdp:all";
  o.passes = 3;
  o.wait = std::chrono::seconds(3);  // one deadline for the whole exchange
  o.skip_first = true;
  o.datagram_size = 1024;
  o.max_answers = 1000;
  // Stands as the result if the search ends without an answer the callback accepts.
  Expected<std::unique_ptr<NAT>> out = Fail(Error("UPnP port discovery failed."));
  // Returning false moves on to the next answer and true ends the search. Once an answer has a
  // gateway type and a location, a failed fetch, an unfit description or a missing local address
  // is final: later answers are not tried.
  auto searched = upnp::Search(o, [&](std::string_view answer) {
    // The type is matched with its case, before the answer is lowered for the location header.
    if (!Contains(answer, "InternetGatewayDevice:1")) return false;
    // The description URL is used in lower case, as the whole answer is read.
    auto location = upnp::HeaderValue(Lower(answer), "location");
    if (!location) return false;
    auto service = GetServiceURL(*location);
    if (!service) {
      out = Fail(service.error());
      return true;
    }
    auto ourIP = LocalIPv4();
    if (!ourIP) {
      out = Fail(ourIP.error());
      return true;
    }
    out = std::unique_ptr<NAT>(
        std::make_unique<upnpNAT>(service->controlURL, *ourIP, service->urnDomain));
    return true;
  });
  if (!searched) return Fail(searched.error());
  return out;
}

}  // namespace corvex::p2p::netutil
