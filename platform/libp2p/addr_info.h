// AddrInfo: a peer ID with the addresses it may be reached at (without /p2p/), the unit
// that routing, discovery and bootstrap lists hand around.
//
// Thread safety: a value; const methods may be called from any number of threads.
#pragma once

#include <string>
#include <vector>

#include "platform/libp2p/multiaddr.h"
#include "platform/libp2p/peer_id.h"

namespace corvex::libp2p {

struct AddrInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;

  // "{<id>: [<addr> <addr>]}", the form logs show.
  std::string ToString() const;
  // A multiaddr that ends in /p2p/<id> split into its peer and the rest.
  static Expected<AddrInfo> FromP2pAddr(const Multiaddr& addr);

  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

}  // namespace corvex::libp2p
