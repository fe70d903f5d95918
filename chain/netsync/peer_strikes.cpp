/*
 * Counts strikes per peer, with counts_ and order_ holding the same peers so that the oldest can
 * be dropped when the table is full.
 */
#include "chain/netsync/peer_strikes.h"

namespace corvex::netsync {

uint64_t PeerStrikes::Add(const std::string& peerID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(peerID);
  if (it == counts_.end()) {
    // Evicting before the insert keeps the size within maxPeers_, which is at least 1, so order_
    // is not empty here.
    if (order_.size() >= maxPeers_) {
      counts_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(peerID);
    it = counts_.emplace(peerID, 0).first;
  }
  return ++it->second;
}

uint64_t PeerStrikes::Count(const std::string& peerID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(peerID);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace corvex::netsync
