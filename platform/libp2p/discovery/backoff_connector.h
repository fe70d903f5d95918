// BackoffConnector: dials the peers that discovery finds, no more often than a back-off
// strategy per peer allows.
//
// Connect reads a stream of address records until it ends or its context does. It skips our
// own ID and empty IDs. Each peer's strategy and the time of its next allowed attempt are
// kept in a two-queue cache of `cache_size` peers. A peer whose next allowed attempt lies in
// the future is skipped; otherwise its next allowed attempt becomes now plus the strategy's
// next delay (a new peer gets a fresh strategy and its first delay), and the peer is dialled
// in a task of its own, bounded by `dial_timeout` and the context given to Connect. Dial
// failures are not reported.
//
// At most `max_dials` dials are in flight, however many peers the searches find (a search
// may bring a hundred, and an address that never answers holds its dial until the
// timeout). A peer found while that many are running is passed over without starting its
// back-off, so the next search that finds it tries it again.
//
// Thread safety: Connect may run on several threads at once (for different searches); the
// cache has its own lock. The host must outlive the connector, whose destructor waits for
// the dials in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "platform/libp2p/addr_info.h"
#include "platform/libp2p/discovery/backoff.h"
#include "platform/libp2p/discovery/two_queue_cache.h"
#include "platform/libp2p/host/host.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::libp2p::discovery {

inline constexpr size_t kMaxDialsInFlight = 16;

class BackoffConnector {
 public:
  BackoffConnector(host::Host& host, size_t cache_size, sync::Duration dial_timeout,
                   BackoffFactory backoff, std::function<sync::TimePoint()> now = nullptr,
                   size_t max_dials = kMaxDialsInFlight);
  ~BackoffConnector();
  BackoffConnector(const BackoffConnector&) = delete;
  BackoffConnector& operator=(const BackoffConnector&) = delete;

  void Connect(const sync::Context& ctx, sync::Chan<AddrInfo>& peers);
  // Dials started so far, and those still running.
  size_t dials() const { return dials_.load(); }
  size_t dials_in_flight() const;

 private:
  struct PeerState {
    std::shared_ptr<BackoffStrategy> strategy;
    sync::TimePoint next_try;
  };
  void Dial(const sync::Context& ctx, const AddrInfo& info);
  sync::TimePoint Now() const { return now_ ? now_() : sync::Clock::now(); }

  host::Host& host_;
  const sync::Duration dial_timeout_;
  const BackoffFactory backoff_;
  const std::function<sync::TimePoint()> now_;
  const size_t max_dials_;
  mutable std::mutex mu_;
  TwoQueueCache<PeerId, PeerState> cache_;
  size_t in_flight_ = 0;  // mu_
  std::atomic<size_t> dials_{0};
  sync::TaskGroup tasks_;
};

}  // namespace corvex::libp2p::discovery
