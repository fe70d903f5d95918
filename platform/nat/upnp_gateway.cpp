// The UPnP gateway: an SSDP search for Internet gateway devices, their descriptions in the
// order they answered, and the first WAN connection service that tells an external address
// (a gateway that is connected); mappings go to that service.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>

#include "platform/http/url.h"
#include "platform/nat/gateway.h"
#include "platform/nat/upnp.h"
#include "platform/net/udp.h"

namespace corvex::nat {

namespace {

const char* ProtoName(Protocol p) { return p == Protocol::kTcp ? "TCP" : "UDP"; }

constexpr std::string_view kConnectionServices[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

class UpnpGateway : public Gateway {
 public:
  UpnpGateway(std::string control, std::string service, std::string lan)
      : control_(std::move(control)), service_(std::move(service)), lan_(std::move(lan)) {}

  std::string Type() const override { return "UPnP"; }

  Expected<std::string> ExternalIp() override {
    std::lock_guard lock(mu_);
    auto ip = ExternalIpLocked();
    if (!ip) return Fail(Error(fmt::format("nat: UPnP external address: {}", ip.error().message())));
    return ip;
  }

  Expected<uint16_t> AddMapping(Protocol p, uint16_t internal_port, uint16_t external_port,
                                const std::string& description,
                                std::chrono::seconds lifetime) override {
    std::lock_guard lock(mu_);
    uint16_t ext = external_port ? external_port : internal_port;
    auto r = upnp::Call(control_, service_, "AddPortMapping",
                        {{"NewRemoteHost", ""},
                         {"NewExternalPort", std::to_string(ext)},
                         {"NewProtocol", ProtoName(p)},
                         {"NewInternalPort", std::to_string(internal_port)},
                         {"NewInternalClient", lan_},
                         {"NewEnabled", "1"},
                         {"NewPortMappingDescription", description},
                         {"NewLeaseDuration", std::to_string(lifetime.count())}});
    if (!r) {
      return Fail(Error(fmt::format("nat: UPnP mapping of port {}: {}", ext, r.error().message())));
    }
    return ext;
  }

  Status DeleteMapping(Protocol p, uint16_t, uint16_t external_port) override {
    std::lock_guard lock(mu_);
    auto r = upnp::Call(control_, service_, "DeletePortMapping",
                        {{"NewRemoteHost", ""},
                         {"NewExternalPort", std::to_string(external_port)},
                         {"NewProtocol", ProtoName(p)}});
    if (!r) {
      return Fail(Error(
          fmt::format("nat: UPnP removal of port {}: {}", external_port, r.error().message())));
    }
    return {};
  }

  // The service's external address; an empty one (a gateway not connected) is an error.
  Expected<std::string> ExternalIpLocked() {
    auto r = upnp::Call(control_, service_, "GetExternalIPAddress", {});
    if (!r) return Fail(r.error());
    auto ip = upnp::ReplyArgument(*r, "GetExternalIPAddress", "NewExternalIPAddress");
    if (!ip) return Fail(ip.error());
    if (ip->empty()) return Fail(Error("no external address"));
    return ip;
  }

 private:
  std::mutex mu_;
  const std::string control_;
  const std::string service_;
  const std::string lan_;  // our address on the gateway's side
};

// Our address on the way to the control URL's host (no datagram is sent).
Expected<std::string> LocalAddressToward(const std::string& control) {
  auto u = http::ParseUrl(control);
  if (!u) return Fail(u.error());
  uint16_t port = 0;
  std::from_chars(u->port.data(), u->port.data() + u->port.size(), port);
  auto sock = net::UdpSocket::Connect(net::Endpoint{u->host, port});
  if (!sock) return Fail(sock.error());
  return (*sock)->addr().ip;
}

}  // namespace

Expected<std::unique_ptr<Gateway>> DiscoverUpnp(std::chrono::milliseconds wait,
                                                const std::optional<net::Endpoint>& ssdp) {
  upnp::SearchOptions o;
  if (ssdp) o.to = *ssdp;
  o.st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  o.wait = wait;
  std::vector<std::string> locations;
  auto searched = upnp::Search(o, [&](std::string_view answer) {
    auto loc = upnp::HeaderValue(answer, "location");
    if (loc && std::find(locations.begin(), locations.end(), *loc) == locations.end()) {
      locations.push_back(std::move(*loc));
    }
    return false;
  });
  // Without a route to the search's group the send fails: there is no gateway to find.
  if (!searched) {
    return Fail(Error::Wrap(kErrNoGateway,
                            fmt::format("nat: UPnP search: {}", searched.error().message())));
  }
  if (locations.empty()) return Fail(Error::Wrap(kErrNoGateway, "nat: no UPnP device answered"));
  for (const auto& loc : locations) {
    auto reply = upnp::Fetch(loc);
    if (!reply || reply->status >= 400) continue;
    auto root = upnp::ParseDescription(reply->body);
    if (!root) continue;
    std::unique_ptr<UpnpGateway> found;
    upnp::VisitServices(root->device, [&](const upnp::Service& s) {
      if (std::find(std::begin(kConnectionServices), std::end(kConnectionServices),
                    s.serviceType) == std::end(kConnectionServices)) {
        return false;
      }
      auto control = upnp::ControlUrl(loc, s.controlURL, upnp::ControlUrlJoin::kResolve);
      auto lan = LocalAddressToward(control);
      if (!lan) return false;
      auto g = std::make_unique<UpnpGateway>(control, s.serviceType, *lan);
      if (!g->ExternalIpLocked()) return false;
      found = std::move(g);
      return true;
    });
    if (found) return std::unique_ptr<Gateway>(std::move(found));
  }
  return Fail(Error::Wrap(kErrNoGateway, "nat: no connected UPnP gateway"));
}

}  // namespace corvex::nat
