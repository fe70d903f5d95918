// PeerStore: what the host knows of other peers: addresses, the protocols they accept, their
// keys and what they call themselves. Filled by identify and by dialing.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/multiaddr.h"
#include "platform/libp2p/peer_id.h"

namespace corvex::libp2p::host {

struct PeerInfo {
  std::vector<Multiaddr> addrs;           // transport addresses, without /p2p/
  bool certified_addrs = false;           // taken from a verified signed peer record
  uint64_t record_seq = 0;
  std::vector<std::string> protocols;     // what the peer accepts inbound
  std::optional<crypto::PublicKey> public_key;
  std::string agent_version, protocol_version;
  std::optional<Multiaddr> observed_addr;  // how the peer saw us
};

class PeerStore {
 public:
  std::optional<PeerInfo> Get(const PeerId& id) const;
  void AddAddrs(const PeerId& id, const std::vector<Multiaddr>& addrs);
  // Replaces what identify tells (protocols, addresses, key, versions).
  void Update(const PeerId& id, PeerInfo info);
  bool Supports(const PeerId& id, std::string_view protocol) const;
  std::vector<PeerId> Peers() const;

 private:
  mutable std::mutex mu_;
  std::map<PeerId, PeerInfo> peers_;
};

}  // namespace corvex::libp2p::host
