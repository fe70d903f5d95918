/*
 * Keeps a recency list, which owns the entries, and a map from each IP to its list node; both
 * change together under the mutex.
 */
#include "chain/p2p/messenger/cool_off_pool.h"

namespace corvex::p2p::messenger {

CoolOffPool::CoolOffPool(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void CoolOffPool::Add(const std::string& ip, Clock::time_point until) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(ip); it != index_.end()) {
    it->second->second = until;
    // splice relinks the node without copying it, so the iterator held in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(ip, until);
  index_[ip] = order_.begin();
  if (order_.size() > capacity_) {
    // The key is read from the last node, so the index entry goes before pop_back destroys it.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

std::optional<CoolOffPool::Clock::time_point> CoolOffPool::Get(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = index_.find(ip);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

bool CoolOffPool::Refuses(const std::string& ip, Clock::time_point now) {
  auto until = Get(ip);
  return until && *until > now;
}

size_t CoolOffPool::Len() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace corvex::p2p::messenger
