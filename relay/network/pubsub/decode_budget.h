// DecodeBudget: how much decoded RPC data may wait for the engine's event loop, per peer and
// in all. An inbound reader takes a frame's decoded cost (pb::RPCDecodedCost) before it
// decodes the frame and hands the cost back once the loop has handled the RPC; while the
// budget is spent, the reader waits, and the stream's flow control slows its sender, as a
// full incoming queue would. No single RPC may cost more than the per-peer budget.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "platform/libp2p/peer_id.h"
#include "platform/sync/context.h"

namespace corvex::relay::network::pubsub {

class DecodeBudget {
 public:
  DecodeBudget(size_t per_peer, size_t total) : per_peer_(per_peer), total_(total) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Waits until `cost` fits within the peer's budget and the total; false (nothing taken)
  // once ctx has ended.
  bool Acquire(const sync::Context& ctx, const libp2p::PeerId& peer, size_t cost) {
    auto id = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    bool ok;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done() || Fits(peer, cost); });
      ok = !ctx.Done();
      if (ok) {
        used_[peer] += cost;
        used_total_ += cost;
      }
    }
    if (id) ctx.RemoveOnCancel(id);
    return ok;
  }

  void Release(const libp2p::PeerId& peer, size_t cost) {
    std::lock_guard lock(mu_);
    auto it = used_.find(peer);
    if (it != used_.end()) {
      it->second -= cost;
      if (it->second == 0) used_.erase(it);
    }
    used_total_ -= cost;
    cv_.notify_all();
  }

  // What waits for the loop now, for tests.
  size_t used() const {
    std::lock_guard lock(mu_);
    return used_total_;
  }

 private:
  // Caller holds mu_. A peer with nothing waiting may always take one RPC's worth, so that a
  // cost up to the per-peer budget never waits for ever.
  bool Fits(const libp2p::PeerId& peer, size_t cost) const {
    auto it = used_.find(peer);
    size_t mine = it == used_.end() ? 0 : it->second;
    if (mine + cost > per_peer_ && mine != 0) return false;
    return used_total_ + cost <= total_ || used_total_ == 0;
  }

  const size_t per_peer_;
  const size_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<libp2p::PeerId, size_t> used_;
  size_t used_total_ = 0;
};

}  // namespace corvex::relay::network::pubsub
