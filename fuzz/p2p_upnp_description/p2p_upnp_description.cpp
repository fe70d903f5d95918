// What a LAN gateway answers: a device description (decoded, then searched for the WAN IP
// connection service by the chain node's rule and visited as the gateways do), a SOAP reply
// to GetExternalIPAddress, and an SSDP answer's headers. Nothing may crash or recurse
// without bound; a found service's control URL starts with the description URL's scheme
// and host.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/p2p/netutil/upnp.h"
#include "platform/nat/upnp.h"

using namespace corvex::p2p::netutil;
namespace upnp = corvex::nat::upnp;

namespace {
constexpr std::string_view kUrl = "http://10.0.0.1:5000/rootDesc.xml";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto root = ParseDescription(in)) {
    if (auto svc = ServiceURLOf(*root, kUrl)) {
      if (svc->controlURL.rfind("http://10.0.0.1:5000", 0) != 0) std::abort();
    }
    upnp::VisitServices(root->device, [](const upnp::Service& s) {
      // An absolute URL stands as given; anything else goes on the description's host.
      auto url = upnp::ControlUrl(kUrl, s.controlURL, upnp::ControlUrlJoin::kResolve);
      if (url != s.controlURL && url.rfind("http://10.0.0.1:5000/", 0) != 0) std::abort();
      return false;
    });
  }
  (void)ParseExternalIPReply(in);
  if (auto location = upnp::HeaderValue(in, "location")) {
    if (location->size() > size) std::abort();
  }
  return 0;
}
