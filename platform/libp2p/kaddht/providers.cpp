/*
 * Holds provider announcements in a map from content key to the providers of that key, with a
 * count of keys per provider and a total beside it. Add is where entries come in and SweepLocked
 * where they expire, and both change the map and the two counts together under mu_, since the
 * bounds are checked against the counts alone. Sweeps are driven by Add or by a call to Sweep, so
 * Get filters out expired entries itself.
 */
#include "platform/libp2p/kaddht/providers.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvex::libp2p::kaddht {

const Error kErrProviderLimit("dht: provider limit");

ProviderStore::ProviderStore(ProviderStoreOptions options) : opts_(std::move(options)) {}

sync::TimePoint ProviderStore::Now() const { return opts_.now ? opts_.now() : sync::Clock::now(); }

Status ProviderStore::Add(const std::vector<uint8_t>& key, const AddrInfo& provider) {
  auto now = Now();
  std::lock_guard lock(mu_);
  // Expired entries still count against the bounds until swept; a sweep a minute keeps
  // that slack small without walking the whole store on every announcement.
  if (now - last_sweep_ >= 1min) SweepLocked(now);
  // This creates an empty inner map for an unknown key; refuse has to take it out again.
  auto& providers = keys_[key];
  auto it = providers.find(provider.id);
  if (it == providers.end()) {
    // Without the erase, refused announcements for new keys would each leave an empty map behind,
    // outside every bound. It also leaves the reference `providers` dangling, so callers return at
    // once.
    auto refuse = [&](std::string what) {
      if (providers.empty()) keys_.erase(key);
      return Fail(Error::OfKind(kErrProviderLimit, "dht: provider refused: " + what));
    };
    // Looked up with find, because operator[] would leave a zero count for each refused peer.
    auto held = per_provider_.find(provider.id);
    if (held != per_provider_.end() && held->second >= opts_.max_keys_per_provider) {
      return refuse(fmt::format("{} provides {} keys already", provider.id.ToString(),
                                opts_.max_keys_per_provider));
    }
    if (providers.size() >= opts_.max_providers_per_key) {
      return refuse(fmt::format("the key has {} providers already", opts_.max_providers_per_key));
    }
    if (entries_ >= opts_.max_entries) {
      return refuse(fmt::format("the store holds {} entries already", opts_.max_entries));
    }
    it = providers.emplace(provider.id, Entry{{provider.id, {}}, next_seq_++, now}).first;
    per_provider_[provider.id]++;
    entries_++;
  }
  Entry& e = it->second;
  // A renewal without addresses keeps the ones already known. With the default limit, 20 addresses
  // are cut to the first 16.
  if (!provider.addrs.empty()) {
    e.info.addrs.assign(provider.addrs.begin(),
                        provider.addrs.begin() + static_cast<ptrdiff_t>(std::min(
                                                     provider.addrs.size(), opts_.max_addrs)));
  }
  // Runs for new and renewed entries alike; seq is left alone, so a renewal does not change a
  // provider's place in Get.
  e.expires = now + opts_.validity;
  return {};
}

std::vector<AddrInfo> ProviderStore::Get(const std::vector<uint8_t>& key, size_t max) const {
  auto now = Now();
  std::lock_guard lock(mu_);
  std::vector<const Entry*> found;
  if (auto it = keys_.find(key); it != keys_.end()) {
    for (const auto& [_, e] : it->second) {
      // An entry is gone at the very instant it expires, matching the <= in SweepLocked.
      if (e.expires > now) found.push_back(&e);
    }
  }
  // The inner map is ordered by peer ID, so announcement order must be restored. The pointers stay
  // valid because the lock is held until the copies are made.
  std::sort(found.begin(), found.end(),
            [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  std::vector<AddrInfo> out;
  for (size_t i = 0; i < found.size() && i < max; i++) out.push_back(found[i]->info);
  return out;
}

void ProviderStore::Sweep() {
  auto now = Now();
  std::lock_guard lock(mu_);
  SweepLocked(now);
}

// The caller must hold mu_.
void ProviderStore::SweepLocked(sync::TimePoint now) {
  last_sweep_ = now;
  for (auto k = keys_.begin(); k != keys_.end();) {
    for (auto p = k->second.begin(); p != k->second.end();) {
      if (p->second.expires <= now) {
        // Must come before the erase below, which destroys p->first. Counts that reach zero are
        // dropped so the map does not keep departed peers.
        if (--per_provider_[p->first] == 0) per_provider_.erase(p->first);
        entries_--;
        p = k->second.erase(p);
      } else {
        ++p;
      }
    }
    k = k->second.empty() ? keys_.erase(k) : std::next(k);
  }
}

size_t ProviderStore::size() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace corvex::libp2p::kaddht
