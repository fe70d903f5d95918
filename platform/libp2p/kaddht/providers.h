// ProviderStore: who provides which content key, as peers tell us with ADD_PROVIDER and as
// we provide ourselves. A key is the multihash of the content; each provider is kept with
// its addresses for `validity` (48 h) from its last announcement.
//
// What a peer can make us hold is bounded: at most `max_keys_per_provider` keys per
// provider, `max_providers_per_key` providers per key, `max_addrs` addresses per provider
// and `max_entries` in all. An announcement beyond a bound is refused (renewals always pass),
// so a flood from one peer costs a fixed amount of memory and takes nothing from others.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/addr_info.h"
#include "platform/sync/timer_service.h"

namespace corvex::libp2p::kaddht {

using namespace std::chrono_literals;

struct ProviderStoreOptions {
  sync::Duration validity = 48h;
  size_t max_keys_per_provider = 1024;
  size_t max_providers_per_key = 64;
  size_t max_addrs = 16;
  size_t max_entries = 100000;
  std::function<sync::TimePoint()> now;  // steady_clock when unset
};

extern const Error kErrProviderLimit;  // kind of "dht: provider ... limit ..."

class ProviderStore {
 public:
  explicit ProviderStore(ProviderStoreOptions options = {});
  ProviderStore(const ProviderStore&) = delete;
  ProviderStore& operator=(const ProviderStore&) = delete;

  // Adds or renews `provider` for `key`; its addresses replace the old ones when it gives any
  // (beyond max_addrs they are cut).
  Status Add(const std::vector<uint8_t>& key, const AddrInfo& provider);
  // Up to `max` providers of `key` that have not expired, in the order they first announced it.
  std::vector<AddrInfo> Get(const std::vector<uint8_t>& key, size_t max) const;
  // Drops what has expired.
  void Sweep();
  size_t size() const;

 private:
  struct Entry {
    AddrInfo info;
    uint64_t seq;  // order of first announcement
    sync::TimePoint expires;
  };
  sync::TimePoint Now() const;
  void SweepLocked(sync::TimePoint now);

  const ProviderStoreOptions opts_;
  mutable std::mutex mu_;
  std::map<std::vector<uint8_t>, std::map<PeerId, Entry>> keys_;
  std::map<PeerId, size_t> per_provider_;
  size_t entries_ = 0;
  uint64_t next_seq_ = 0;
  sync::TimePoint last_sweep_{};
};

}  // namespace corvex::libp2p::kaddht
