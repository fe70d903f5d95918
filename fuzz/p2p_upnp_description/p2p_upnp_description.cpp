// What a LAN gateway answers: a device description (decoded, then searched for the WAN IP
// connection service), a SOAP reply to GetExternalIPAddress, and the HTTP reply around
// them. Nothing may crash or recurse without bound; a found service's control URL starts
// with the description URL's scheme and host.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/p2p/netutil/gateway_http.h"
#include "chain/p2p/netutil/upnp.h"

using namespace corvex::p2p::netutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kUrl = "http://10.0.0.1:5000/rootDesc.xml";
  if (auto root = ParseDescription(in)) {
    if (auto svc = ServiceURLOf(*root, kUrl)) {
      if (svc->controlURL.rfind("http://10.0.0.1:5000", 0) != 0) std::abort();
    }
  }
  (void)ParseExternalIPReply(in);
  if (auto reply = ParseHttpReply(in)) {
    if (reply->body.size() > size) std::abort();
  }
  return 0;
}
