#include "platform/libp2p/host/peer_store.h"

#include <algorithm>

namespace corvex::libp2p::host {

std::optional<PeerInfo> PeerStore::Get(const PeerId& id) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

void PeerStore::AddAddrs(const PeerId& id, const std::vector<Multiaddr>& addrs) {
  std::lock_guard lock(mu_);
  auto& p = peers_[id];
  for (const auto& a : addrs) {
    auto t = a.WithoutPeerIdSuffix();
    if (std::find(p.addrs.begin(), p.addrs.end(), t) == p.addrs.end()) p.addrs.push_back(t);
  }
}

void PeerStore::Update(const PeerId& id, PeerInfo info) {
  std::lock_guard lock(mu_);
  peers_[id] = std::move(info);
}

bool PeerStore::Supports(const PeerId& id, std::string_view protocol) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return false;
  const auto& ps = it->second.protocols;
  return std::find(ps.begin(), ps.end(), protocol) != ps.end();
}

std::vector<PeerId> PeerStore::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [id, _] : peers_) out.push_back(id);
  return out;
}

}  // namespace corvex::libp2p::host
