// RoutingTable: the DHT servers this node knows, in buckets by how many leading bits their
// key shares with our own (bucket i holds the peers whose common prefix length is i), at
// most `bucket_size` (k = 20) per bucket.
//
// Rules, each a function of the table and the clock:
//   * our own ID never enters;
//   * a peer already present stays where it is; an answer it gave (`TryAdd` with
//     query_peer set, or `MarkUseful`) renews it;
//   * a new peer enters a bucket with room;
//   * a full bucket takes a new peer only in place of its member that has been useful
//     least recently, and only when that was longer ago than `usefulness_grace`; otherwise
//     the new peer is refused and the bucket is unchanged;
//   * a bucket is due for refresh when no lookup has fallen in it for `refresh_interval`;
//     buckets are considered from 0 up to the deepest non-empty one plus one, at most
//     `max_refresh_cpl` (deeper buckets are almost always empty), and all of them are due
//     before the first refresh;
//   * a member whose last answer is older than `stale_after` is stale: the refresh asks it
//     again and drops it when it does not answer.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/libp2p/kaddht/key.h"
#include "platform/libp2p/peer_id.h"
#include "platform/sync/timer_service.h"

namespace corvex::libp2p::kaddht {

using namespace std::chrono_literals;

struct RoutingTableOptions {
  size_t bucket_size = 20;
  sync::Duration refresh_interval = 10min;
  int max_refresh_cpl = 15;
  sync::Duration usefulness_grace = 1h;
  sync::Duration stale_after = 20min;
  // The clock; steady_clock when unset.
  std::function<sync::TimePoint()> now;
};

enum class AddResult { kAdded, kPresent, kReplaced, kFull, kSelf };

class RoutingTable {
 public:
  RoutingTable(const PeerId& self, RoutingTableOptions options = {});
  RoutingTable(const RoutingTable&) = delete;
  RoutingTable& operator=(const RoutingTable&) = delete;

  // query_peer: the peer has just answered one of our queries (not merely been heard of).
  AddResult TryAdd(const PeerId& peer, bool query_peer);
  bool Remove(const PeerId& peer);
  // The peer's answer helped a lookup.
  void MarkUseful(const PeerId& peer);
  bool Contains(const PeerId& peer) const;

  // Up to `count` members closest to `target`, closest first.
  std::vector<PeerId> NearestPeers(const KadKey& target, size_t count) const;
  std::vector<PeerId> Peers() const;
  size_t Size() const;
  // Members of bucket `cpl`.
  size_t BucketSize(int cpl) const;

  // Refresh bookkeeping.
  std::vector<int> CplsDueForRefresh() const;
  // A lookup for `key` has run: its bucket counts as refreshed now.
  void MarkRefreshed(const KadKey& key);
  void MarkCplRefreshed(int cpl);
  std::vector<PeerId> StalePeers() const;

  const KadKey& self_key() const { return self_; }
  int CplOf(const KadKey& k) const { return CommonPrefixLen(self_, k); }

 private:
  struct Entry {
    PeerId id;
    KadKey key;
    sync::TimePoint added, last_useful, last_answer;
  };
  sync::TimePoint Now() const;

  const PeerId self_id_;
  const KadKey self_;
  const RoutingTableOptions opts_;
  mutable std::mutex mu_;
  std::vector<std::vector<Entry>> buckets_;                // index: common prefix length, 0..255
  std::vector<std::optional<sync::TimePoint>> refreshed_;  // per bucket: last lookup in it
};

}  // namespace corvex::libp2p::kaddht
