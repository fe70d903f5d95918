/*
 * Keeps tags and protections per peer and uses them to choose which connections to give up. All
 * marks live in one map guarded by mu_; MarksFor and Tidy take no lock and rely on their callers
 * holding it. Entries appear with the first mark and go with the last. SelectTrim only returns
 * indexes into the caller's list and closes nothing itself.
 */
#include "platform/libp2p/host/conn_manager.h"

#include <algorithm>

namespace corvex::libp2p::host {

// The flag turns true once the result falls below 1: with amount 5, a value of 6 gives 1 and
// false, and 5 gives 0 and true.
DecayFn DecayFixed(int amount) {
  return [amount](int value) {
    int v = value - amount;
    return std::pair<int, bool>(v, v < 1);
  };
}

// Needs min <= max, as std::clamp does. With bounds 0 and 10, 8 plus 5 gives 10.
BumpFn BumpSumBounded(int min, int max) {
  return [min, max](int value, int delta) { return std::clamp(value + delta, min, max); };
}

BasicConnManager::Marks* BasicConnManager::MarksFor(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end()) return &it->second;
  // At max_peers a new peer gets no entry, so TagPeer and Protect do nothing for it; peers already
  // in the map can still gain marks.
  if (peers_.size() >= opts_.max_peers) return nullptr;
  return &peers_[peer];
}

void BasicConnManager::Tidy(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.tags.empty() && it->second.protections.empty()) {
    peers_.erase(it);
  }
}

void BasicConnManager::TagPeer(const PeerId& peer, const std::string& tag, int value) {
  std::lock_guard lock(mu_);
  if (Marks* m = MarksFor(peer)) m->tags[tag] = value;
}

void BasicConnManager::UntagPeer(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second.tags.erase(tag);
  Tidy(peer);
}

void BasicConnManager::Protect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  if (Marks* m = MarksFor(peer)) m->protections.insert(tag);
}

bool BasicConnManager::Unprotect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  it->second.protections.erase(tag);
  // Read before Tidy, which may erase the entry and invalidate the iterator.
  bool still = !it->second.protections.empty();
  Tidy(peer);
  return still;
}

bool BasicConnManager::IsProtected(const PeerId& peer, const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.protections.count(tag) > 0;
}

bool BasicConnManager::IsProtectedAny(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it != peers_.end() && !it->second.protections.empty();
}

int BasicConnManager::Value(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return 0;
  int sum = 0;
  for (const auto& [_, v] : it->second.tags) sum += v;
  return sum;
}

std::vector<size_t> BasicConnManager::SelectTrim(std::span<const ConnEntry> conns) {
  if (conns.size() <= opts_.high_water) return {};
  const auto now = std::chrono::steady_clock::now();
  struct Candidate {
    size_t index;
    int value;
    std::chrono::steady_clock::time_point opened;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < conns.size(); i++) {
      // Connections skipped for their age or a protection still count towards the total that
      // excess is computed from.
      if (now - conns[i].opened < opts_.grace) continue;
      int value = 0;
      if (auto it = peers_.find(conns[i].peer); it != peers_.end()) {
        if (!it->second.protections.empty()) continue;
        for (const auto& [_, v] : it->second.tags) value += v;
      }
      candidates.push_back({i, value, conns[i].opened});
    }
  }
  // The least valued first; of equal value, the newest, so that long-standing peers stay.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.value != b.value ? a.value < b.value : a.opened > b.opened;
  });
  // With 120 connections and a low_water of 100, up to 20 are picked; if only 15 are candidates,
  // 15 are returned. The min keeps the unsigned subtraction from wrapping if low_water exceeds the
  // count.
  size_t excess = conns.size() - std::min(conns.size(), opts_.low_water);
  std::vector<size_t> out;
  for (size_t i = 0; i < candidates.size() && out.size() < excess; i++) {
    out.push_back(candidates[i].index);
  }
  return out;
}

}  // namespace corvex::libp2p::host
