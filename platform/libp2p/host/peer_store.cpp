/*
 * Keeps one entry per peer in a hash map, beside a list that orders the unconnected peers by their
 * last change. AddAddrs and Update get their entry from Touch, which moves an unconnected peer to
 * the newest end of the list, file addresses through Merge and finish with Trim. Trim may erase
 * the entry just touched, so it has to come last. A peer leaves the list when its first connection
 * opens and rejoins it when the last one closes. Reads judge lifetimes themselves under the same
 * mutex, so expired data stays hidden until a sweep removes it.
 */
#include "platform/libp2p/host/peer_store.h"

#include <algorithm>

namespace corvex::libp2p::host {

namespace {

// How often entries that have aged out are swept away.
constexpr sync::Duration kSweepInterval = 1min;

// Saturates rather than adds: kConnectedAddrTTL is Duration::max(), and now plus that would
// overflow. TimePoint::max() therefore stands for no expiry, which ConnClosed looks for.
sync::TimePoint Expiry(sync::TimePoint now, sync::Duration ttl) {
  if (ttl >= sync::TimePoint::max() - now) return sync::TimePoint::max();
  return now + ttl;
}

}  // namespace

PeerStore::PeerStore(PeerStoreOptions options) : opts_(std::move(options)) {}

bool PeerStore::Alive(const Entry& e, sync::TimePoint now) const {
  if (e.conns > 0 || now < e.kept_until) return true;
  return std::any_of(e.addrs.begin(), e.addrs.end(),
                     [&](const Addr& a) { return a.expires > now; });
}

std::optional<PeerInfo> PeerStore::Get(const PeerId& id) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  // A clock given in the options runs with mu_ held, so it must not call back into the store.
  auto now = Now();
  if (it == peers_.end() || !Alive(it->second, now)) return std::nullopt;
  PeerInfo out = it->second.info;
  for (const auto& a : it->second.addrs) {
    if (a.expires > now) out.addrs.push_back(a.addr);
  }
  return out;
}

PeerStore::Entry& PeerStore::Touch(const PeerId& id) {
  auto [it, fresh] = peers_.try_emplace(id);
  Entry& e = it->second;
  if (fresh) {
    // Not later than now, so a new entry lives only through an address or connection added next.
    e.kept_until = Now();
    e.lru = lru_.insert(lru_.end(), id);
  } else if (e.lru) {
    // Moving the node by splice leaves the iterator kept in the entry valid.
    lru_.splice(lru_.end(), lru_, *e.lru);
  }
  return e;
}

void PeerStore::Merge(Entry& e, const Multiaddr& a, sync::TimePoint expires) {
  auto t = a.WithoutPeerIdSuffix();
  for (auto& known : e.addrs) {
    if (known.addr == t) {
      known.expires = std::max(known.expires, expires);
      return;
    }
  }
  if (e.addrs.size() < opts_.max_addrs_per_peer) {
    e.addrs.push_back({std::move(t), expires});
    return;
  }
  auto first = std::min_element(e.addrs.begin(), e.addrs.end(),
                                [](const Addr& x, const Addr& y) { return x.expires < y.expires; });
  // Only a strictly later expiry displaces the soonest one. With a limit of zero there is no
  // element to replace, hence the check against end.
  if (first != e.addrs.end() && first->expires < expires) *first = {std::move(t), expires};
}

void PeerStore::AddAddrs(const PeerId& id, const std::vector<Multiaddr>& addrs,
                         sync::Duration ttl) {
  if (addrs.empty()) return;
  std::lock_guard lock(mu_);
  auto now = Now();
  Entry& e = Touch(id);
  // Lasting as long as the connection means nothing once none is open.
  if (ttl == kConnectedAddrTTL && e.conns == 0) ttl = kRecentlyConnectedAddrTTL;
  auto expires = Expiry(now, ttl);
  for (const auto& a : addrs) Merge(e, a, expires);
  Trim(now);
}

void PeerStore::Update(const PeerId& id, PeerInfo info) {
  std::lock_guard lock(mu_);
  auto now = Now();
  Entry& e = Touch(id);
  auto expires = e.conns > 0 ? sync::TimePoint::max() : Expiry(now, kRecentlyConnectedAddrTTL);
  // Get appends the live addresses to a copy of info, so any left in there would come out twice.
  auto addrs = std::move(info.addrs);
  info.addrs.clear();
  e.info = std::move(info);
  e.addrs.clear();
  for (const auto& a : addrs) Merge(e, a, expires);
  Trim(now);
}

bool PeerStore::Supports(const PeerId& id, std::string_view protocol) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end() || !Alive(it->second, Now())) return false;
  const auto& ps = it->second.info.protocols;
  return std::find(ps.begin(), ps.end(), protocol) != ps.end();
}

std::vector<PeerId> PeerStore::Peers() const {
  std::lock_guard lock(mu_);
  auto now = Now();
  std::vector<PeerId> out;
  for (const auto& [id, e] : peers_) {
    if (Alive(e, now)) out.push_back(id);
  }
  return out;
}

void PeerStore::ConnOpened(const PeerId& id) {
  std::lock_guard lock(mu_);
  Entry& e = Touch(id);
  if (e.conns++ == 0 && e.lru) {
    lru_.erase(*e.lru);
    e.lru.reset();
  }
}

void PeerStore::ConnClosed(const PeerId& id) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end() || it->second.conns == 0) return;
  Entry& e = it->second;
  if (--e.conns > 0) return;
  auto now = Now();
  auto recent = Expiry(now, kRecentlyConnectedAddrTTL);
  // Addresses with a finite lifetime keep it, whether shorter or longer than the 15 minutes.
  for (auto& a : e.addrs) {
    if (a.expires == sync::TimePoint::max()) a.expires = recent;
  }
  e.kept_until = std::max(e.kept_until, recent);
  e.lru = lru_.insert(lru_.end(), id);
  Trim(now);
}

size_t PeerStore::size() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

void PeerStore::Trim(sync::TimePoint now) {
  if (now >= next_sweep_) {
    next_sweep_ = Expiry(now, kSweepInterval);
    // Every listed id has a map entry, as the two are added and erased together, so the find below
    // cannot miss.
    for (auto it = lru_.begin(); it != lru_.end();) {
      auto e = peers_.find(*it);
      if (Alive(e->second, now)) {
        ++it;
        continue;
      }
      peers_.erase(e);
      it = lru_.erase(it);
    }
  }
  while (lru_.size() > opts_.max_peers) {
    // The map entry goes first because the key passed is a reference into the list node.
    peers_.erase(lru_.front());
    lru_.pop_front();
  }
}

}  // namespace corvex::libp2p::host
