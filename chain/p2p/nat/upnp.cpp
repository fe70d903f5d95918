// The UPnP IGD gateways: SSDP searches for version-1 and version-2 connection devices and
// for any gateway, the services of each device found, and the port mapping through the
// qualifying service's SOAP client.
#include "chain/p2p/nat/upnp.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "chain/p2p/nat/nat.h"
#include "chain/p2p/netutil/upnp.h"
#include "platform/http/url.h"
#include "platform/nat/upnp.h"
#include "platform/net/resolve.h"

namespace corvex::p2p::nat {

namespace upnp = corvex::nat::upnp;

namespace {

// Restricted to AF_INET because the callers work out the node's own IPv4 address from the result.
// Of several addresses the first one wins, and an empty answer is treated like a failed lookup, so
// front() is reached only on a non-empty list.
Expected<std::vector<uint8_t>> ResolveHostV4(const std::string& host) {
  auto found = net::SystemLookup(host, 0, AF_INET);
  if (!found || found->empty()) return Fail(Error("cannot resolve gateway host " + host));
  return netutil::ParseIP(found->front().ip);
}

// A gateway bound to one service. SearchIGD builds it from a client whose service has just
// reported NAT enabled, the type name of the matching list entry and the Location URL of the
// answer. The object owns the client, and mu_ guards only the record of mapped ports.
class UpnpNat : public NAT {
 public:
  UpnpNat(std::unique_ptr<UpnpNatClient> c, std::string typ, std::string rootURL)
      : c_(std::move(c)), typ_(std::move(typ)), rootURL_(std::move(rootURL)) {}
  UpnpNat(const UpnpNat&) = delete;
  UpnpNat& operator=(const UpnpNat&) = delete;

  Expected<int> AddPortMapping(const std::string& protocol, int internalPort,
                               const std::string& description,
                               std::chrono::nanoseconds lifetime) override {
    // The address is worked out afresh for each mapping, so a mapping made after the host moved to
    // another local address points at the current one.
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
    // The lease travels in whole seconds and the cast drops the fraction: a lifetime of 90.5 s is
    // sent as 90.
    auto seconds =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
    auto internal = static_cast<uint16_t>(internalPort);
    std::lock_guard lock(mu_);
    // The lambda makes one attempt with the external port it is handed, while the internal port
    // and client stay the same. The lock is held for the whole call, SOAP exchange included,
    // because ports_ is passed in by reference.
    return MapWithStoredPort(ports_, internalPort, [&](int port) {
      return c_->AddPortMapping("", static_cast<uint16_t>(port), proto, internal, client, true,
                                description, seconds);
    });
  }

  // The caller knows only the internal port, so the external one is looked up in ports_. A port
  // with no entry counts as success and sends nothing. The number is copied out and the entry
  // erased under the lock, which is released before the network call so that a slow gateway
  // doesn't block other users of the map.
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
    return ExternalAddressOf(c_->GetExternalIPAddress());
  }

  // Takes the host from the description URL the device announced over SSDP, so no further query to
  // the gateway is needed. A host name there goes through the system resolver.
  Expected<std::vector<uint8_t>> GetDeviceAddress() override {
    auto url = http::ParseUrl(rootURL_);
    if (!url) return Fail(url.error());
    return ResolveHostV4(url->host);
  }

  // Starts from the gateway's address, since a machine with several interfaces has several
  // addresses and the mapping needs the one that belongs with this gateway.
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
  // Internal port to the external port mapped for it; touched only with mu_ held.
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

// UPnP expects the arguments of an action in the order its service description declares them, so
// the list must not be reordered. Numbers go out as decimal text and the flag as "1" or "0". An
// empty remote host is the wildcard that admits any sender. Nothing is read from a successful
// reply.
Status ServiceClient::AddPortMapping(const std::string& remoteHost, uint16_t externalPort,
                                     const std::string& protocol, uint16_t internalPort,
                                     const std::string& internalClient, bool enabled,
                                     const std::string& description, uint32_t leaseDuration) {
  auto r = upnp::Call(controlURL_, serviceType_, "AddPortMapping",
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

// A mapping is identified by remote host, external port and protocol together, so the remote host
// must be the one given when it was added; UpnpNat passes an empty one in both calls.
Status ServiceClient::DeletePortMapping(const std::string& remoteHost, uint16_t externalPort,
                                        const std::string& protocol) {
  auto r = upnp::Call(controlURL_, serviceType_, "DeletePortMapping",
                                {{"NewRemoteHost", remoteHost},
                                 {"NewExternalPort", std::to_string(externalPort)},
                                 {"NewProtocol", protocol}});
  if (!r) return Fail(r.error());
  return {};
}

Expected<std::string> ServiceClient::GetExternalIPAddress() {
  auto r = upnp::Call(controlURL_, serviceType_, "GetExternalIPAddress", {});
  if (!r) return Fail(r.error());
  return upnp::ReplyArgument(*r, "GetExternalIPAddress", "NewExternalIPAddress");
}

// Fails when the call fails or the reply lacks the argument, which keeps "could not ask" apart
// from "NAT is off". SearchIGD passes over the service in both cases.
Expected<bool> ServiceClient::NATEnabled() {
  auto r = upnp::Call(controlURL_, serviceType_, "GetNATRSIPStatus", {});
  if (!r) return Fail(r.error());
  auto v = upnp::ReplyArgument(*r, "GetNATRSIPStatus", "NewNATEnabled");
  if (!v) return Fail(v.error());
  std::string lower = *v;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The spellings UPnP allows for a true boolean, compared in lower case; every other text, the
  // empty one included, counts as false.
  return lower == "1" || lower == "true" || lower == "yes";
}

// Works in two stages: the SSDP search gathers answers, then their descriptions are fetched one by
// one in order of arrival until a service qualifies. Only a failed search is passed on as its own
// error; devices that can't be fetched or parsed are skipped, and running out of answers gives
// ErrNoNATFound.
Expected<std::unique_ptr<NAT>> SearchIGD(const net::Endpoint& ssdp, const std::string& st,
                                         bool anyGateway, const std::vector<IGDService>& services,
                                         std::chrono::milliseconds wait) {
  struct Answer {
    std::string st, location;
  };
  std::vector<Answer> answers;
  upnp::SearchOptions o;
  o.to = ssdp;
  o.st = st;
  o.wait = wait;
  // The answer text is only a view, so the two headers are copied into strings. An answer without
  // a Location has no description to fetch and is dropped, while a missing ST is kept as an empty
  // string.
  auto searched = upnp::Search(o, [&](std::string_view text) {
    auto location = upnp::HeaderValue(text, "Location");
    if (location && !location->empty()) {
      answers.push_back({upnp::HeaderValue(text, "ST").value_or(""), std::move(*location)});
    }
    return false;
  });
  if (!searched) return Fail(searched.error());
  std::vector<std::string> fetched;  // a device that answers again is not asked again
  for (const auto& a : answers) {
    // A search for any gateway can draw answers from other kinds of device, so the type is checked
    // before anything is fetched. An empty ST never passes here.
    if (anyGateway && a.st.find("InternetGatewayDevice") == std::string::npos) continue;
    if (std::find(fetched.begin(), fetched.end(), a.location) != fetched.end()) continue;
    fetched.push_back(a.location);
    auto reply = upnp::Fetch(a.location);
    if (!reply || reply->status >= 400) continue;
    auto root = upnp::ParseDescription(reply->body);
    if (!root) continue;
    std::unique_ptr<NAT> found;
    upnp::VisitServices(root->device, [&](const upnp::Service& s) {
      for (const auto& want : services) {
        if (s.serviceType != want.serviceType) continue;
        // The control URL in a description may be relative, so it is resolved against the URL the
        // description came from.
        auto c = std::make_unique<ServiceClient>(
            upnp::ControlUrl(a.location, s.controlURL, upnp::ControlUrlJoin::kResolve),
            s.serviceType);
        auto enabled = c->NATEnabled();
        // A service that gives no usable answer or reports NAT off is passed over, and the visit
        // goes on to the device's other services.
        if (!enabled || !*enabled) return false;
        found = std::make_unique<UpnpNat>(std::move(c), want.typ, a.location);
        return true;
      }
      return false;
    });
    if (found) return found;
    // Reached only after a description was fetched and parsed without a qualifying service; the
    // skips above continue with the next answer instead.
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

// A version-2 device may still offer version-1 services, so those types appear here too. The type
// name tells which search found the gateway: WANIPConnection:1 is "UPNP (IG1-IP1)" from the other
// list and "UPNP (IG2-IP1)" from this one.
const std::vector<IGDService>& IGD2Services() {
  static const std::vector<IGDService> v{
      {"urn:schemas-upnp-org:service:WANIPConnection:1", "UPNP (IG2-IP1)"},
      {"urn:schemas-upnp-org:service:WANIPConnection:2", "UPNP (IG2-IP2)"},
      {"urn:schemas-upnp-org:service:WANPPPConnection:1", "UPNP (IG2-PPP1)"}};
  return v;
}

}  // namespace corvex::p2p::nat
