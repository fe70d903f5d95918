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
// The dials go through one sync::WorkQueue of `max_dials` workers, so at most that many are
// in flight however many peers the searches find (a search may bring a hundred, and an
// address that never answers holds its dial until the timeout). A peer found while they are
// all busy waits its turn in the queue's backlog of `cache_size` peers: peers that never
// answer hold the dials for a timeout each, and the peer behind them is still dialled. A
// peer found while the backlog is full is passed over without starting its back-off, so the
// next search that finds it tries it again.
//
// Thread safety: Connect may run on several threads at once (for different searches); the
// cache has its own lock. Start before the first Connect. The host must outlive the
// connector, whose destructor ends the dials waiting and waits for those in progress.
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
#include "platform/sync/work_queue.h"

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

  // Starts the dialling workers; an error when a thread cannot be started.
  [[nodiscard]] Status Start() { return dials_queue_.Start(); }

  void Connect(const sync::Context& ctx, sync::Chan<AddrInfo>& peers);
  // Dials queued so far; those running now, and those waiting for a worker.
  size_t dials() const { return dials_.load(); }
  size_t dials_in_flight() const { return dials_queue_.busy(); }
  size_t dials_waiting() const { return dials_queue_.queued(); }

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
  mutable std::mutex mu_;
  TwoQueueCache<PeerId, PeerState> cache_;
  std::atomic<size_t> dials_{0};
  sync::WorkQueue dials_queue_;  // last: its workers end before what they use
};

}  // namespace corvex::libp2p::discovery
