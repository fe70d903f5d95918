#include "chain/p2p/netutil/upnp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <pugixml.hpp>
#include <utility>

#include "chain/p2p/netutil/gateway_http.h"
#include "platform/net/interfaces.h"
#include "platform/net/udp.h"

namespace corvex::p2p::netutil {

namespace {

constexpr size_t kMaxDepth = 32;
constexpr size_t kMaxElements = 10000;
constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace an element's prefix (or the default namespace) stands for.
std::string_view NamespaceOf(pugi::xml_node n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  std::string attr =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (; n; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  return {};
}

// The character data directly inside an element.
std::string TextOf(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

pugi::xml_node FirstChild(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

// Refuses documents deeper or larger than the limits, walking without recursion.
Status CheckShape(const pugi::xml_document& doc) {
  size_t count = 0;
  std::vector<std::pair<pugi::xml_node, size_t>> stack{{doc, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxDepth) return Fail(Error("XML nested too deeply"));
    for (auto c : n.children()) {
      if (c.type() != pugi::node_element) continue;
      if (++count > kMaxElements) return Fail(Error("XML document too large"));
      stack.emplace_back(c, depth + 1);
    }
  }
  return {};
}

Expected<pugi::xml_document*> Load(pugi::xml_document& doc, std::string_view xml) {
  auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return Fail(Error(fmt::format("XML syntax error: {}", r.description())));
  if (auto s = CheckShape(doc); !s) return Fail(s.error());
  return &doc;
}

void ReadDevice(const pugi::xml_node& n, Device& d) {
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "deviceType") {
      d.deviceType = TextOf(c);
    } else if (name == "deviceList") {
      for (auto dev : c.children()) {
        if (dev.type() != pugi::node_element || LocalName(dev) != "device") continue;
        d.deviceList.device.emplace_back();
        ReadDevice(dev, d.deviceList.device.back());  // depth bounded by CheckShape
      }
    } else if (name == "serviceList") {
      for (auto svc : c.children()) {
        if (svc.type() != pugi::node_element || LocalName(svc) != "service") continue;
        UPNPService s;
        if (auto t = FirstChild(svc, "serviceType")) s.serviceType = TextOf(t);
        if (auto u = FirstChild(svc, "controlURL")) s.controlURL = TextOf(u);
        d.serviceList.service.push_back(std::move(s));
      }
    }
  }
}

std::string WanIpService(const std::string& urnDomain) {
  return "urn:" + urnDomain + ":service:WANIPConnection:1";
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

const Device* ChildDevice(const Device& d, std::string_view type) {
  for (const auto& c : d.deviceList.device) {
    if (Contains(c.deviceType, type)) return &c;
  }
  return nullptr;
}

const UPNPService* IpService(const Device& d) {
  for (const auto& s : d.serviceList.service) {
    if (Contains(s.serviceType, "WANIPConnection:1")) return &s;
  }
  return nullptr;
}

}  // namespace

Expected<Root> ParseDescription(std::string_view xml) {
  pugi::xml_document doc;
  if (auto l = Load(doc, xml); !l) return Fail(l.error());
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail(Error("XML syntax error: no root element"));
  Root out;
  if (auto dev = FirstChild(root, "device")) ReadDevice(dev, out.device);
  return out;
}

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
  if (!svc) svc = IpService(*wan);
  if (!svc) return Fail(Error("No WANIPConnection"));

  ServiceURL out;
  // The second ":"-field of "urn:<domain>:service:WANIPConnection:1".
  std::string_view type = svc->serviceType;
  size_t first = type.find(':');
  if (first != std::string_view::npos) {
    std::string_view rest = type.substr(first + 1);
    out.urnDomain = std::string(rest.substr(0, rest.find(':')));
  }
  size_t scheme = descURL.find("://");
  size_t slash =
      scheme == std::string_view::npos ? descURL.find('/') : descURL.find('/', scheme + 3);
  std::string_view base = slash == std::string_view::npos ? descURL : descURL.substr(0, slash);
  out.controlURL = std::string(base) + svc->controlURL;
  return out;
}

Expected<ServiceURL> GetServiceURL(const std::string& descURL) {
  auto url = ParseHttpUrl(descURL);
  if (!url) return Fail(url.error());
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                    url->target, url->HostHeader());
  auto reply = HttpExchange(*url, request);
  if (!reply) return Fail(reply.error());
  if (reply->status >= 400) return Fail(Error(std::to_string(reply->status)));
  auto root = ParseDescription(reply->body);
  if (!root) return Fail(root.error());
  return ServiceURLOf(*root, descURL);
}

std::string ServiceActionElement(const std::string& action, const std::string& serviceType,
                                 const std::vector<std::pair<std::string, std::string>>& args) {
  std::string out = fmt::format("<u:{} xmlns:u=\"{}\">\r\n", action, serviceType);
  for (const auto& [name, value] : args) out += fmt::format("<{0}>{1}</{0}>", name, value);
  out += fmt::format("</u:{}>", action);
  return out;
}

std::string ActionElement(const std::string& action, const std::string& urnDomain,
                          const std::vector<std::pair<std::string, std::string>>& args) {
  return ServiceActionElement(action, WanIpService(urnDomain), args);
}

Expected<std::string> BuildServiceRequest(const std::string& controlURL,
                                          const std::string& serviceType, const std::string& action,
                                          const std::string& actionElement) {
  auto url = ParseHttpUrl(controlURL);
  if (!url) return Fail(url.error());
  std::string body = fmt::format(
      "<?xml version=\"1.0\" ?><s:Envelope xmlns:s=\"{}\" s:encodingStyle=\"{}\">\r\n<s:Body>{}"
      "</s:Body></s:Envelope>",
      kSoapEnvelopeNs, kSoapEncodingNs, actionElement);
  return fmt::format(
      "POST {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Content-Type: text/xml ; charset=\"utf-8\"\r\n"
      "User-Agent: Darwin/10.0.0, UPnP/1.0, MiniUPnPc/1.3\r\n"
      "SOAPAction: \"{}#{}\"\r\n"
      "Connection: Close\r\n"
      "Cache-Control: no-cache\r\n"
      "Pragma: no-cache\r\n"
      "Content-Length: {}\r\n"
      "\r\n{}",
      url->target, url->HostHeader(), serviceType, action, body.size(), body);
}

Expected<std::string> BuildSoapRequest(const std::string& controlURL, const std::string& action,
                                       const std::string& actionElement,
                                       const std::string& urnDomain) {
  return BuildServiceRequest(controlURL, WanIpService(urnDomain), action, actionElement);
}

namespace {

Expected<std::string> Post(const std::string& controlURL, const std::string& action,
                           const Expected<std::string>& request) {
  if (!request) return Fail(request.error());
  auto url = ParseHttpUrl(controlURL);
  if (!url) return Fail(url.error());
  auto reply = HttpExchange(*url, *request);
  if (!reply) return Fail(reply.error());
  if (reply->status >= 400) {
    return Fail(Error(fmt::format("Error {} for {}", reply->status, action)));
  }
  return std::move(reply->body);
}

}  // namespace

Expected<std::string> ServiceCall(const std::string& controlURL, const std::string& serviceType,
                                  const std::string& action,
                                  const std::vector<std::pair<std::string, std::string>>& args) {
  return Post(controlURL, action,
              BuildServiceRequest(controlURL, serviceType, action,
                                  ServiceActionElement(action, serviceType, args)));
}

Expected<std::string> ReplyArgument(std::string_view xml, const std::string& action,
                                    const std::string& argument) {
  pugi::xml_document doc;
  if (auto l = Load(doc, xml); !l) return Fail(l.error());
  pugi::xml_node env = doc.document_element();
  const Error missing(fmt::format("no {} in the {} reply", argument, action));
  if (LocalName(env) != "Envelope" || NamespaceOf(env) != kSoapEnvelopeNs) return Fail(missing);
  pugi::xml_node body = FirstChild(env, "Body");
  if (!body || NamespaceOf(body) != kSoapEnvelopeNs) return Fail(missing);
  pugi::xml_node resp = FirstChild(body, action + "Response");
  if (!resp) return Fail(missing);
  pugi::xml_node arg = FirstChild(resp, argument);
  if (!arg) return Fail(missing);
  return TextOf(arg);
}

Expected<std::string> ParseExternalIPReply(std::string_view xml) {
  return ReplyArgument(xml, "GetExternalIPAddress", "NewExternalIPAddress");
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

Expected<std::string> upnpNAT::SoapRequest(const std::string& action, const std::string& element) {
  return Post(serviceURL_, action, BuildSoapRequest(serviceURL_, action, element, urnDomain_));
}

Expected<int> upnpNAT::AddPortMapping(const std::string& protocol, int externalPort,
                                      int internalPort, const std::string& description,
                                      int timeout) {
  const std::string action = "AddPortMapping";
  auto element = ActionElement(action, urnDomain_,
                               {{"NewRemoteHost", ""},
                                {"NewExternalPort", std::to_string(externalPort)},
                                {"NewProtocol", protocol},
                                {"NewInternalPort", std::to_string(internalPort)},
                                {"NewInternalClient", ourIP_},
                                {"NewEnabled", "1"},
                                {"NewPortMappingDescription", description},
                                {"NewLeaseDuration", std::to_string(timeout)}});
  if (auto r = SoapRequest(action, element); !r) return Fail(r.error());
  return externalPort;
}

Status upnpNAT::DeletePortMapping(const std::string& protocol, int externalPort, int) {
  const std::string action = "DeletePortMapping";
  auto element = ActionElement(action, urnDomain_,
                               {{"NewRemoteHost", ""},
                                {"NewExternalPort", std::to_string(externalPort)},
                                {"NewProtocol", protocol}});
  if (auto r = SoapRequest(action, element); !r) return Fail(r.error());
  return {};
}

Expected<std::vector<uint8_t>> upnpNAT::GetExternalAddress() {
  const std::string action = "GetExternalIPAddress";
  auto reply = SoapRequest(action, ActionElement(action, urnDomain_, {}));
  if (!reply) return Fail(reply.error());
  auto text = ParseExternalIPReply(*reply);
  if (!text) return Fail(text.error());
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
  auto sock = net::UdpSocket::Bind(net::Endpoint{"0.0.0.0", 0});
  if (!sock) return Fail(sock.error());
  // One deadline for the whole exchange.
  (*sock)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
  std::span<const uint8_t> search(reinterpret_cast<const uint8_t*>(kSsdpSearch.data()),
                                  kSsdpSearch.size());
  uint8_t buf[1024];
  for (int pass = 0; pass < 3; ++pass) {
    if (auto s = (*sock)->SendTo(ssdp, search); !s) return Fail(s.error());
    // The first datagram after a search is dropped unread, whatever it holds.
    (void)(*sock)->ReceiveFrom(buf);
    while (true) {
      auto got = (*sock)->ReceiveFrom(buf);
      if (!got) break;
      std::string_view text(reinterpret_cast<const char*>(buf), got->first);
      if (!Contains(text, "InternetGatewayDevice:1")) continue;
      std::string lower = AsciiLower(text);
      size_t at = lower.find("\r\nlocation:");
      if (at == std::string::npos) continue;
      std::string_view rest = std::string_view(lower).substr(at + 11);
      size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) continue;
      std::string descURL(TrimSpace(rest.substr(0, eol)));
      auto service = GetServiceURL(descURL);
      if (!service) return Fail(service.error());
      auto ourIP = LocalIPv4();
      if (!ourIP) return Fail(ourIP.error());
      return std::unique_ptr<NAT>(
          std::make_unique<upnpNAT>(service->controlURL, *ourIP, service->urnDomain));
    }
  }
  return Fail(Error("UPnP port discovery failed."));
}

}  // namespace corvex::p2p::netutil
