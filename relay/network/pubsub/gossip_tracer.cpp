/*
 * Holds a table from message ID to the peers that promised it, with a deadline for each.
 * AddPromise fills it, fulfillPromise drops the whole entry of a message, and GetBrokenPromises
 * takes out what is overdue. Start sets the function that turns a message back into its key, so it
 * must yield the same IDs that peers advertise.
 */
#include "relay/network/pubsub/gossip_tracer.h"

#include "relay/network/pubsub/rpc_split.h"

namespace corvex::relay::network::pubsub {

gossipTracer::gossipTracer(NowFunction now)
    : now_(now ? std::move(now) : NowFunction([] { return sync::Clock::now(); })) {}

void gossipTracer::Start(MsgIdFunction msg_id) {
  std::lock_guard lock(mu_);
  msgID_ = msg_id;
}

void gossipTracer::AddPromise(const PeerId& p, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  // Drawn before the lock: the generator has a lock of its own.
  const std::string& id = ids[processRandom().Below(ids.size())];
  std::lock_guard lock(mu_);
  auto& peers = promises_[id];
  peers.try_emplace(p, now_() + GossipSubIWantFollowupTime);
}

std::unordered_map<PeerId, int> gossipTracer::GetBrokenPromises() {
  std::lock_guard lock(mu_);
  const auto t = now_();
  std::unordered_map<PeerId, int> broken;
  for (auto it = promises_.begin(); it != promises_.end();) {
    auto& peers = it->second;
    for (auto p = peers.begin(); p != peers.end();) {
      // The comparison is strict: a promise made at 0 s survives a sweep at exactly 3 s and is
      // counted at 3.001 s.
      if (p->second < t) {
        broken[p->first]++;
        p = peers.erase(p);
      } else {
        ++p;
      }
    }
    it = peers.empty() ? promises_.erase(it) : std::next(it);
  }
  return broken;
}

void gossipTracer::fulfillPromise(const Message& m) {
  std::lock_guard lock(mu_);
  promises_.erase(msgID_(*m.wire));
}

void gossipTracer::RejectMessage(const Message& m, std::string_view reason) {
  // A forged or unsigned copy proves nothing: anyone could send it to dodge the penalty.
  if (reason == RejectMissingSignature || reason == RejectInvalidSignature) return;
  fulfillPromise(m);
}

}  // namespace corvex::relay::network::pubsub
