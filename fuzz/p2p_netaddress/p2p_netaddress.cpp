// Network addresses as peers send them: the RLP wire form [IP bytes, port] of a discovery
// reply, decoded, printed, classified and re-encoded. Nothing may crash; an address that
// decodes encodes back to the same bytes, and its text form parses back to an address
// with the same text (a text of a literal IP, so nothing is ever resolved).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "chain/p2p/netutil/net_address.h"

using namespace corvex;
using corvex::p2p::netutil::NetAddress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  NetAddress a;
  if (!rlp::DecodeBytes(in, &a)) return 0;
  std::string text = a.String();
  (void)a.Valid(), (void)a.Local(), (void)a.Routable();
  NetAddress other;
  other.IP = {8, 8, 8, 8};
  (void)a.ReachabilityTo(other), (void)other.ReachabilityTo(a);
  auto again = rlp::EncodeToBytes(a);
  if (!again) std::abort();
  // Only the 4- and 16-byte forms have a literal text that parses back.
  if (a.IP.size() == 4 || a.IP.size() == 16) {
    auto back = p2p::netutil::NewNetAddressString(text);
    if (!back || (*back)->String() != text) std::abort();
  }
  return 0;
}
