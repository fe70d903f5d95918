/*
 * Prints a peer with its addresses, and builds one from a multiaddr by cutting the peer ID off its
 * end.
 */
#include "platform/libp2p/addr_info.h"

namespace corvex::libp2p {

std::string AddrInfo::ToString() const {
  std::string out = "{" + id.ToString() + ": [";
  for (size_t i = 0; i < addrs.size(); i++) {
    if (i) out += " ";
    out += addrs[i].ToString();
  }
  return out + "]}";
}

Expected<AddrInfo> AddrInfo::FromP2pAddr(const Multiaddr& addr) {
  auto id = addr.PeerIdSuffix();
  if (!id) return Fail(Error("peer: address " + addr.ToString() + " names no peer ID"));
  AddrInfo info{*id, {}};
  auto rest = addr.WithoutPeerIdSuffix();
  // An address that holds nothing but the peer ID leaves no bytes, so the list stays empty.
  if (!rest.bytes().empty()) info.addrs.push_back(std::move(rest));
  return info;
}

}  // namespace corvex::libp2p
