/*
 * Keeps the IDs twice, in a hash set for lookup and in a queue ordered by insertion time for
 * expiry; Add changes both together.
 */
#include "relay/network/pubsub/time_cache.h"

namespace corvex::relay::network::pubsub {

TimeCache::TimeCache(sync::Duration span, NowFunction now) : span_(span), now_(std::move(now)) {
  if (!now_) now_ = [] { return sync::Clock::now(); };
}

bool TimeCache::Has(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.count(id) > 0;
}

bool TimeCache::Add(const std::string& id) {
  std::lock_guard lock(mu_);
  // A repeated ID returns before the sweep and keeps its first timestamp, so resending never
  // prolongs its stay.
  if (ids_.count(id)) return false;
  auto now = now_();
  while (!order_.empty() && now - order_.front().added > span_) {
    ids_.erase(order_.front().id);
    order_.pop_front();
  }
  ids_.insert(id);
  order_.push_back({id, now});
  return true;
}

size_t TimeCache::Size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

}  // namespace corvex::relay::network::pubsub
