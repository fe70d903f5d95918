/*
 * Keeps known peers in 256 buckets chosen by how many leading bits a peer's key shares with our
 * own. Each operation derives the key first, then takes mu_ and works on that one bucket;
 * NearestPeers and the listing calls walk all of them. Entries carry two times that matter later:
 * last_useful decides who may be replaced in a full bucket, last_answer decides who is stale. The
 * refresh times live apart in refreshed_, under the same index, and do not depend on the members.
 */
#include "platform/libp2p/kaddht/routing_table.h"

#include <algorithm>

namespace corvex::libp2p::kaddht {

// The empty optionals in refreshed_ mean "never refreshed", which makes those buckets due at once.
RoutingTable::RoutingTable(const PeerId& self, RoutingTableOptions options)
    : self_id_(self),
      self_(KeyFor(self)),
      opts_(std::move(options)),
      buckets_(256),
      refreshed_(256) {}

sync::TimePoint RoutingTable::Now() const { return opts_.now ? opts_.now() : sync::Clock::now(); }

AddResult RoutingTable::TryAdd(const PeerId& peer, bool query_peer) {
  if (peer == self_id_) return AddResult::kSelf;
  KadKey k = KeyFor(peer);
  auto now = Now();
  std::lock_guard lock(mu_);
  // The cap keeps a prefix length above 255 inside the vector; every lookup must use the same cap
  // to find the entry again.
  auto& bucket = buckets_[std::min(CplOf(k), 255)];
  for (auto& e : bucket) {
    if (e.id == peer) {
      // Merely hearing of a peer again changes nothing, so others cannot keep a silent peer fresh
      // by mentioning it.
      if (query_peer) e.last_answer = e.last_useful = now;
      return AddResult::kPresent;
    }
  }
  // All three times start now, even for a peer that has not answered us, so a newcomer gets the
  // full grace period before it can be replaced.
  Entry fresh{peer, k, now, now, now};
  if (bucket.size() < opts_.bucket_size) {
    bucket.push_back(std::move(fresh));
    return AddResult::kAdded;
  }
  // Reached only with a full bucket, so there is a minimum to find as long as bucket_size is at
  // least 1.
  auto least = std::min_element(bucket.begin(), bucket.end(), [](const Entry& a, const Entry& b) {
    return a.last_useful < b.last_useful;
  });
  // Strictly longer: with the default grace, a member useful exactly one hour ago keeps its place.
  if (now - least->last_useful > opts_.usefulness_grace) {
    *least = std::move(fresh);
    return AddResult::kReplaced;
  }
  return AddResult::kFull;
}

bool RoutingTable::Remove(const PeerId& peer) {
  KadKey k = KeyFor(peer);
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[std::min(CplOf(k), 255)];
  auto it =
      std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
  if (it == bucket.end()) return false;
  bucket.erase(it);
  return true;
}

void RoutingTable::MarkUseful(const PeerId& peer) {
  KadKey k = KeyFor(peer);
  auto now = Now();
  std::lock_guard lock(mu_);
  // A peer that is not in the table is ignored, not added.
  for (auto& e : buckets_[std::min(CplOf(k), 255)]) {
    if (e.id == peer) e.last_useful = e.last_answer = now;
  }
}

bool RoutingTable::Contains(const PeerId& peer) const {
  KadKey k = KeyFor(peer);
  std::lock_guard lock(mu_);
  const auto& bucket = buckets_[std::min(CplOf(k), 255)];
  return std::any_of(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
}

std::vector<PeerId> RoutingTable::NearestPeers(const KadKey& target, size_t count) const {
  // Members are copied under the lock and sorted after it is released, so a large sort does not
  // hold up other callers.
  std::vector<std::pair<KadKey, PeerId>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& b : buckets_) {
      for (const auto& e : b) all.emplace_back(e.key, e.id);
    }
  }
  size_t n = std::min(count, all.size());
  // Only the first n places are put in order, which is all that is returned.
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(),
                    [&](const auto& a, const auto& b) { return Closer(a.first, b.first, target); });
  std::vector<PeerId> out;
  for (size_t i = 0; i < n; i++) out.push_back(all[i].second);
  return out;
}

std::vector<PeerId> RoutingTable::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& b : buckets_) {
    for (const auto& e : b) out.push_back(e.id);
  }
  return out;
}

size_t RoutingTable::Size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

size_t RoutingTable::BucketSize(int cpl) const {
  std::lock_guard lock(mu_);
  return buckets_[std::clamp(cpl, 0, 255)].size();
}

std::vector<int> RoutingTable::CplsDueForRefresh() const {
  auto now = Now();
  std::lock_guard lock(mu_);
  // The -1 makes an empty table yield bucket 0 alone, since last becomes 0.
  int deepest = -1;
  for (int i = 0; i < 256; i++) {
    if (!buckets_[i].empty()) deepest = i;
  }
  // With the deepest member in bucket 3 this gives 0..4; with it in bucket 20 the default cap
  // gives 0..15. The cap must stay below 256, because refreshed_ is indexed up to it.
  int last = std::min(deepest + 1, opts_.max_refresh_cpl);
  std::vector<int> out;
  for (int i = 0; i <= last; i++) {
    if (!refreshed_[i] || now - *refreshed_[i] >= opts_.refresh_interval) out.push_back(i);
  }
  return out;
}

void RoutingTable::MarkRefreshed(const KadKey& key) { MarkCplRefreshed(CplOf(key)); }

void RoutingTable::MarkCplRefreshed(int cpl) {
  auto now = Now();
  std::lock_guard lock(mu_);
  refreshed_[std::clamp(cpl, 0, 255)] = now;
}

std::vector<PeerId> RoutingTable::StalePeers() const {
  auto now = Now();
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& b : buckets_) {
    for (const auto& e : b) {
      // A peer added without having answered counts from the time it was added. Stale peers are
      // only reported here; removing them is up to the caller.
      if (now - e.last_answer > opts_.stale_after) out.push_back(e.id);
    }
  }
  return out;
}

}  // namespace corvex::libp2p::kaddht
