// The UPnP IGD client on miniupnpc.
#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <mutex>
#include <string>

#include "platform/nat/gateway.h"
#include "platform/net/interfaces.h"

namespace corvex::nat {

namespace {

const char* ProtoName(Protocol p) { return p == Protocol::kTcp ? "TCP" : "UDP"; }

// Owns the strings that urls_ points to: the constructor takes over the pointers by a plain struct
// copy and the destructor frees them, so a copied gateway would free them twice.
class UpnpGateway : public Gateway {
 public:
  UpnpGateway(UPNPUrls urls, IGDdatas data, std::string lan)
      : urls_(urls), data_(data), lan_(std::move(lan)) {}
  ~UpnpGateway() override { FreeUPNPUrls(&urls_); }
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  std::string Type() const override { return "UPnP"; }

  Expected<std::string> ExternalIp() override {
    std::lock_guard lock(mu_);
    char ip[40] = {0};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    // An empty address counts as a failure even when the call reports success.
    if (r != UPNPCOMMAND_SUCCESS || ip[0] == 0) {
      return Fail(Error(fmt::format("nat: UPnP external address: {}", strupnperror(r))));
    }
    return std::string(ip);
  }

  Expected<uint16_t> AddMapping(Protocol p, uint16_t internal_port, uint16_t external_port,
                                const std::string& description,
                                std::chrono::seconds lifetime) override {
    std::lock_guard lock(mu_);
    // External port 0 asks for the internal number: 0 with internal port 4001 maps 4001 to 4001.
    // The gateway takes the named port or refuses it, so ext is also the answer.
    uint16_t ext = external_port ? external_port : internal_port;
    // Named variables keep the text alive while the library reads it through c_str().
    auto e = std::to_string(ext), i = std::to_string(internal_port),
         lease = std::to_string(lifetime.count());
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, e.c_str(), i.c_str(),
                                lan_.c_str(), description.c_str(), ProtoName(p), nullptr,
                                lease.c_str());
    if (r != UPNPCOMMAND_SUCCESS) {
      return Fail(Error(fmt::format("nat: UPnP mapping of port {}: {}", ext, strupnperror(r))));
    }
    return ext;
  }

  Status DeleteMapping(Protocol p, uint16_t, uint16_t external_port) override {
    std::lock_guard lock(mu_);
    auto e = std::to_string(external_port);
    // UPnP names a mapping by external port and protocol, so callers pass the port AddMapping
    // returned. A 0 is not replaced by the internal port here.
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, e.c_str(),
                                   ProtoName(p), nullptr);
    if (r != UPNPCOMMAND_SUCCESS) {
      return Fail(
          Error(fmt::format("nat: UPnP removal of port {}: {}", external_port, strupnperror(r))));
    }
    return {};
  }

 private:
  // Held over the whole request to the gateway, so calls on one object run one after another.
  std::mutex mu_;
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_;  // our address on the gateway's side
};

}  // namespace

Expected<std::unique_ptr<Gateway>> DiscoverUpnp(std::chrono::milliseconds wait) {
  // Without a route to the search's multicast group the library would write one line of
  // its own to standard error per device type it searches for.
  if (!net::HasRouteTo(net::Endpoint{"239.255.255.250", 1900})) {
    return Fail(Error::Wrap(kErrNoGateway, "nat: no route to the UPnP search group"));
  }
  int error = 0;
  // The nulls and the first 0 leave the interface, the minissdpd socket and the source port to the
  // library; the second 0 selects IPv4, and 2 is the TTL of the search.
  UPNPDev* devs = upnpDiscover(static_cast<int>(wait.count()), nullptr, nullptr, 0, 0, 2, &error);
  if (!devs) return Fail(Error::Wrap(kErrNoGateway, "nat: no UPnP device answered"));
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {0};
  int r = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
  // Must follow UPNP_GetValidIGD, which reads the list. urls and data hold their own copies, so
  // the list can go now.
  freeUPNPDevlist(devs);
  // 1 means a connected gateway. Other nonzero results can leave strings in urls, which have to be
  // freed here because no UpnpGateway takes them over.
  if (r != 1) {
    if (r != 0) FreeUPNPUrls(&urls);
    return Fail(Error::Wrap(kErrNoGateway, "nat: no connected UPnP gateway"));
  }
  return std::unique_ptr<Gateway>(new UpnpGateway(urls, data, lan));
}

}  // namespace corvex::nat
