// The UPnP IGD gateways: SSDP searches for version-1 and version-2 connection devices and
// for any gateway, the services of each device found, and the port mapping through the
// qualifying service's SOAP client.
#include "chain/p2p/nat/upnp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "chain/p2p/nat/nat.h"
#include "chain/p2p/netutil/gateway_http.h"
#include "chain/p2p/netutil/upnp.h"
#include "platform/net/udp.h"

namespace corvex::p2p::nat {

namespace {

// The value of a header of an SSDP answer (names in any letter case); empty when missing.
std::string HeaderOf(std::string_view answer, std::string_view name) {
  std::string lower = netutil::AsciiLower(answer);
  std::string key = "\r\n" + netutil::AsciiLower(name) + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  std::string_view rest = answer.substr(at + key.size());
  return std::string(netutil::TrimSpace(rest.substr(0, rest.find("\r\n"))));
}

// The control URL of a service: absolute as given, or on the description's host.
std::string ResolveURL(const std::string& descURL, const std::string& controlURL) {
  if (netutil::AsciiLower(controlURL.substr(0, 7)) == "http://") return controlURL;
  size_t scheme = descURL.find("://");
  size_t slash = descURL.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string base = slash == std::string::npos ? descURL : descURL.substr(0, slash);
  return base + (controlURL.empty() || controlURL[0] != '/' ? "/" : "") + controlURL;
}

void VisitServices(const netutil::Device& d,
                   const std::function<bool(const netutil::UPNPService&)>& visit, bool& stop) {
  for (const auto& s : d.serviceList.service) {
    if (stop) return;
    stop = visit(s);
  }
  for (const auto& c : d.deviceList.device) {
    if (stop) return;
    VisitServices(c, visit, stop);
  }
}

Expected<std::vector<uint8_t>> ResolveHostV4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    return Fail(Error("cannot resolve gateway host " + host));
  }
  auto ip =
      netutil::ParseIP(inet_ntoa(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr));
  freeaddrinfo(res);
  return ip;
}

class UpnpNat : public NAT {
 public:
  UpnpNat(std::unique_ptr<UpnpNatClient> c, std::string typ, std::string rootURL)
      : c_(std::move(c)), typ_(std::move(typ)), rootURL_(std::move(rootURL)) {}
  UpnpNat(const UpnpNat&) = delete;
  UpnpNat& operator=(const UpnpNat&) = delete;

  Expected<int> AddPortMapping(const std::string& protocol, int internalPort,
                               const std::string& description,
                               std::chrono::nanoseconds lifetime) override {
    auto ip = GetInternalAddress();
    if (!ip) return Fail(ip.error());
    std::string proto;
    if (protocol == "tcp") {
      proto = "TCP";
    } else if (protocol == "udp") {
      proto = "UDP";
    } else {
      return Fail(Error("invalid protocol: " + protocol));
    }
    std::string client = IPText(*ip);
    auto seconds =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
    auto internal = static_cast<uint16_t>(internalPort);
    std::lock_guard lock(mu_);
    return MapWithStoredPort(ports_, internalPort, [&](int port) {
      return c_->AddPortMapping("", static_cast<uint16_t>(port), proto, internal, client, true,
                                description, seconds);
    });
  }

  Status DeletePortMapping(const std::string& protocol, int internalPort) override {
    int port = 0;
    {
      std::lock_guard lock(mu_);
      auto it = ports_.find(internalPort);
      if (it == ports_.end()) return {};
      port = it->second;
      ports_.erase(it);
    }
    return c_->DeletePortMapping("", static_cast<uint16_t>(port), protocol);
  }

  Expected<std::vector<uint8_t>> GetExternalAddress() override {
    auto text = c_->GetExternalIPAddress();
    if (!text) return Fail(text.error());
    auto ip = netutil::ParseIP(*text);
    if (ip.empty()) return Fail(ErrNoExternalAddress);
    return ip;
  }

  Expected<std::vector<uint8_t>> GetDeviceAddress() override {
    auto url = netutil::ParseHttpUrl(rootURL_);
    if (!url) return Fail(url.error());
    return ResolveHostV4(url->host);
  }

  Expected<std::vector<uint8_t>> GetInternalAddress() override {
    auto device = GetDeviceAddress();
    if (!device) return Fail(device.error());
    return InternalAddressFor(*device);
  }

  std::string Type() override { return typ_; }

 private:
  const std::unique_ptr<UpnpNatClient> c_;
  const std::string typ_;
  const std::string rootURL_;
  std::mutex mu_;
  std::map<int, int> ports_;
};

}  // namespace

std::string IPText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  } else if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  }
  return buf;
}

ServiceClient::ServiceClient(std::string controlURL, std::string serviceType)
    : controlURL_(std::move(controlURL)), serviceType_(std::move(serviceType)) {}

Status ServiceClient::AddPortMapping(const std::string& remoteHost, uint16_t externalPort,
                                     const std::string& protocol, uint16_t internalPort,
                                     const std::string& internalClient, bool enabled,
                                     const std::string& description, uint32_t leaseDuration) {
  auto r = netutil::ServiceCall(controlURL_, serviceType_, "AddPortMapping",
                                {{"NewRemoteHost", remoteHost},
                                 {"NewExternalPort", std::to_string(externalPort)},
                                 {"NewProtocol", protocol},
                                 {"NewInternalPort", std::to_string(internalPort)},
                                 {"NewInternalClient", internalClient},
                                 {"NewEnabled", enabled ? "1" : "0"},
                                 {"NewPortMappingDescription", description},
                                 {"NewLeaseDuration", std::to_string(leaseDuration)}});
  if (!r) return Fail(r.error());
  return {};
}

Status ServiceClient::DeletePortMapping(const std::string& remoteHost, uint16_t externalPort,
                                        const std::string& protocol) {
  auto r = netutil::ServiceCall(controlURL_, serviceType_, "DeletePortMapping",
                                {{"NewRemoteHost", remoteHost},
                                 {"NewExternalPort", std::to_string(externalPort)},
                                 {"NewProtocol", protocol}});
  if (!r) return Fail(r.error());
  return {};
}

Expected<std::string> ServiceClient::GetExternalIPAddress() {
  auto r = netutil::ServiceCall(controlURL_, serviceType_, "GetExternalIPAddress", {});
  if (!r) return Fail(r.error());
  return netutil::ReplyArgument(*r, "GetExternalIPAddress", "NewExternalIPAddress");
}

Expected<bool> ServiceClient::NATEnabled() {
  auto r = netutil::ServiceCall(controlURL_, serviceType_, "GetNATRSIPStatus", {});
  if (!r) return Fail(r.error());
  auto v = netutil::ReplyArgument(*r, "GetNATRSIPStatus", "NewNATEnabled");
  if (!v) return Fail(v.error());
  return *v == "1" || netutil::AsciiLower(*v) == "true" || netutil::AsciiLower(*v) == "yes";
}

Expected<std::vector<SsdpAnswer>> SsdpSearch(const net::Endpoint& to, const std::string& st,
                                             std::chrono::milliseconds wait) {
  auto sock = net::UdpSocket::Bind(net::Endpoint{"0.0.0.0", 0});
  if (!sock) return Fail(sock.error());
  std::string search = fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\n"
      "MAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n",
      st);
  if (auto s = (*sock)->SendTo(
          to, std::span(reinterpret_cast<const uint8_t*>(search.data()), search.size()));
      !s) {
    return Fail(s.error());
  }
  (*sock)->SetReadDeadline(net::Clock::now() + wait);
  std::vector<SsdpAnswer> out;
  uint8_t buf[2048];
  while (out.size() < 64) {
    auto got = (*sock)->ReceiveFrom(buf);
    if (!got) break;
    std::string_view text(reinterpret_cast<const char*>(buf), got->first);
    SsdpAnswer a{HeaderOf(text, "ST"), HeaderOf(text, "Location")};
    if (!a.location.empty()) out.push_back(std::move(a));
  }
  return out;
}

Expected<std::unique_ptr<NAT>> SearchIGD(const net::Endpoint& ssdp, const std::string& st,
                                         bool anyGateway, const std::vector<IGDService>& services,
                                         std::chrono::milliseconds wait) {
  auto answers = SsdpSearch(ssdp, st, wait);
  if (!answers) return Fail(answers.error());
  for (const auto& a : *answers) {
    if (anyGateway && a.st.find("InternetGatewayDevice") == std::string::npos) continue;
    auto url = netutil::ParseHttpUrl(a.location);
    if (!url) continue;
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                      url->target, url->HostHeader());
    auto reply = netutil::HttpExchange(*url, request);
    if (!reply || reply->status >= 400) continue;
    auto root = netutil::ParseDescription(reply->body);
    if (!root) continue;
    std::unique_ptr<NAT> found;
    bool stop = false;
    VisitServices(
        root->device,
        [&](const netutil::UPNPService& s) {
          for (const auto& want : services) {
            if (s.serviceType != want.serviceType) continue;
            auto c = std::make_unique<ServiceClient>(ResolveURL(a.location, s.controlURL),
                                                     s.serviceType);
            auto enabled = c->NATEnabled();
            if (!enabled || !*enabled) return false;
            found = std::make_unique<UpnpNat>(std::move(c), want.typ, a.location);
            return true;
          }
          return false;
        },
        stop);
    if (found) return found;
    if (anyGateway) break;  // only the first gateway's answer is looked at
  }
  return Fail(ErrNoNATFound);
}

const std::vector<IGDService>& IGD1Services() {
  static const std::vector<IGDService> v{
      {"urn:schemas-upnp-org:service:WANIPConnection:1", "UPNP (IG1-IP1)"},
      {"urn:schemas-upnp-org:service:WANPPPConnection:1", "UPNP (IG1-PPP1)"}};
  return v;
}

const std::vector<IGDService>& IGD2Services() {
  static const std::vector<IGDService> v{
      {"urn:schemas-upnp-org:service:WANIPConnection:1", "UPNP (IG2-IP1)"},
      {"urn:schemas-upnp-org:service:WANIPConnection:2", "UPNP (IG2-IP2)"},
      {"urn:schemas-upnp-org:service:WANPPPConnection:1", "UPNP (IG2-PPP1)"}};
  return v;
}

}  // namespace corvex::p2p::nat
