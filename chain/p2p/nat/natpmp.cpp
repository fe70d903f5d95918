// The NAT-PMP gateway (RFC 6886) on the suite's NAT-PMP client.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>

#include <cstring>
#include <map>
#include <mutex>

#include "chain/log/sample.h"
#include "chain/p2p/nat/nat.h"
#include "chain/p2p/nat/upnp.h"
#include "chain/p2p/netutil/upnp.h"
#include "platform/nat/gateway.h"

namespace corvex::p2p::nat {

// The header's extern declarations give these const objects external linkage; without them each
// would be private to this source file.
const Error ErrNoNATFound("no NAT found");
const Error ErrNoInternalAddress("no internal address");
const Error ErrNoExternalAddress("no external address");

// The draw lies below 55535: 0 gives port 10000 and 55534 gives 65534.
int randomPort() { return 10000 + static_cast<int>(log::ReseedAndDraw(55535)); }

// Does no locking, so the caller must guard the map for the whole call. Example: with 7001 stored
// as 12000 and the gateway refusing it, fresh ports are tried; if 30000 is granted, it replaces
// 12000 in the map.
Expected<int> MapWithStoredPort(std::map<int, int>& ports, int internalPort,
                                const std::function<Status(int)>& tryPort) {
  // A refusal of the stored port falls through to the random ones, and its error is dropped in
  // favour of theirs.
  if (auto it = ports.find(internalPort); it != ports.end() && tryPort(it->second)) {
    return it->second;
  }
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = randomPort();
    auto r = tryPort(port);
    if (r) {
      // Stored only once granted. When all three are refused the old entry stays and is tried
      // first on the next call.
      ports[internalPort] = port;
      return port;
    }
    last = r.error();
  }
  return Fail(last);
}

Expected<std::vector<uint8_t>> ExternalAddressOf(const Expected<std::string>& text) {
  if (!text) return Fail(text.error());
  auto ip = netutil::ParseIP(*text);
  if (ip.empty()) return Fail(ErrNoExternalAddress);
  return ip;
}

namespace {

// The 16-byte form of a socket address's IP; empty for other families.
std::vector<uint8_t> IPOf(const sockaddr* sa) {
  std::vector<uint8_t> out;
  // An interface may come without an address or netmask, which getifaddrs reports as null.
  if (!sa) return out;
  if (sa->sa_family == AF_INET) {
    out.assign(16, 0);
    // Builds ::ffff:a.b.c.d, the same form ParseIP yields, so that addresses can be compared byte
    // by byte.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    out.assign(a, a + 16);
  }
  return out;
}

corvex::nat::Protocol ProtocolOf(const std::string& protocol) {
  return protocol == "udp" ? corvex::nat::Protocol::kUdp : corvex::nat::Protocol::kTcp;
}

// Keeps the external port chosen for each internal port, so that a later call for the same
// internal port is a renewal.
class natpmpNAT : public NAT {
 public:
  natpmpNAT(std::unique_ptr<corvex::nat::Gateway> c, std::vector<uint8_t> gateway)
      : c_(std::move(c)), gateway_(std::move(gateway)) {}
  natpmpNAT(const natpmpNAT&) = delete;
  natpmpNAT& operator=(const natpmpNAT&) = delete;

  Expected<int> AddPortMapping(const std::string& protocol, int internalPort, const std::string&,
                               std::chrono::nanoseconds lifetime) override {
    // Cuts to whole seconds: 60.9 s becomes 60, and anything under one second becomes 0.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime);
    auto proto = ProtocolOf(protocol);
    // Expects a port that fits 16 bits; the map is keyed by the int as passed.
    auto internal = static_cast<uint16_t>(internalPort);
    // Held across up to four exchanges with the gateway, so two callers cannot choose different
    // ports for one internal port; other mapping calls and deletes wait meanwhile.
    std::lock_guard lock(mu_);
    // The port the gateway answers with is not used: a peer is told the port asked for.
    return MapWithStoredPort(ports_, internalPort, [&](int port) -> Status {
      auto r = c_->AddMapping(proto, internal, static_cast<uint16_t>(port), "", seconds);
      if (!r) return Fail(r.error());
      return {};
    });
  }

  // Only forgets the port and sends nothing, so the gateway keeps the mapping until its lifetime
  // runs out. The next mapping of this internal port draws a new random one. Succeeds also when
  // nothing was stored.
  Status DeletePortMapping(const std::string&, int internalPort) override {
    std::lock_guard lock(mu_);
    ports_.erase(internalPort);
    return {};
  }

  Expected<std::vector<uint8_t>> GetDeviceAddress() override { return gateway_; }

  Expected<std::vector<uint8_t>> GetExternalAddress() override {
    return ExternalAddressOf(c_->ExternalIp());
  }

  Expected<std::vector<uint8_t>> GetInternalAddress() override {
    return InternalAddressFor(gateway_);
  }

  std::string Type() override { return "NAT-PMP"; }

 private:
  const std::unique_ptr<corvex::nat::Gateway> c_;
  const std::vector<uint8_t> gateway_;
  std::mutex mu_;
  // Internal port to the external port last granted; guarded by mu_.
  std::map<int, int> ports_;
};

}  // namespace

Expected<std::vector<uint8_t>> InternalAddressFor(const std::vector<uint8_t>& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(ErrNoInternalAddress);
  std::vector<uint8_t> found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    auto addr = IPOf(a->ifa_addr);
    auto mask = IPOf(a->ifa_netmask);
    // Passes over interfaces of other families and those without a netmask. An ip that is not 16
    // bytes long matches nothing and ends in ErrNoInternalAddress.
    if (addr.size() != 16 || mask.size() != 16 || ip.size() != 16) continue;
    // An IPv4 netmask comes in the mapped form too: its leading bytes must not mask.
    if (a->ifa_addr->sa_family == AF_INET) std::fill(mask.begin(), mask.begin() + 12, 0xff);
    bool inside = true;
    for (size_t i = 0; i < 16; ++i) inside = inside && ((addr[i] ^ ip[i]) & mask[i]) == 0;
    if (inside) found = addr;
  }
  // found is a copy, so the list can go before the result is used.
  freeifaddrs(list);
  if (found.empty()) return Fail(ErrNoInternalAddress);
  return found;
}

Expected<std::unique_ptr<NAT>> NewNatPmpGateway(const std::string& gatewayIP,
                                                std::chrono::milliseconds wait) {
  auto ip = netutil::ParseIP(gatewayIP);
  if (ip.empty()) return Fail(Error("NAT-PMP gateway is no IP address: " + gatewayIP));
  auto c = corvex::nat::DiscoverNatPmp(wait, IPText(ip));
  if (!c) return Fail(c.error());
  // ip is moved only here, after its text form has been used for the client, and becomes the
  // device address.
  return std::unique_ptr<NAT>(std::make_unique<natpmpNAT>(std::move(*c), std::move(ip)));
}

}  // namespace corvex::p2p::nat
