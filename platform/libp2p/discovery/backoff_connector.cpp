/*
 * Feeds discovered peers into a bounded queue of dials. Connect checks each record against its
 * peer's next allowed time and queues a Dial, which a worker runs later. The back-off advances
 * when a dial is queued, whatever its outcome, and a successful connection does not reset it.
 */
#include "platform/libp2p/discovery/backoff_connector.h"

namespace corvex::libp2p::discovery {

BackoffConnector::BackoffConnector(host::Host& host, size_t cache_size, sync::Duration dial_timeout,
                                   BackoffFactory backoff, std::function<sync::TimePoint()> now,
                                   size_t max_dials)
    : host_(host),
      dial_timeout_(dial_timeout),
      backoff_(std::move(backoff)),
      now_(std::move(now)),
      cache_(cache_size),
      dials_queue_(max_dials, cache_size) {}

BackoffConnector::~BackoffConnector() {
  dials_queue_.Stop();
  dials_queue_.Wait();
}

void BackoffConnector::Connect(const sync::Context& ctx, sync::Chan<AddrInfo>& peers) {
  // A context that has ended reads nothing more, even what is queued already.
  while (!ctx.Done()) {
    auto p = peers.Recv(ctx);
    if (!p) break;
    if (p->id.empty() || p->id == host_.id()) continue;
    // Held from the lookup to the update, so that two Connect calls finding the same peer cannot
    // both pass the time check and queue it twice.
    std::lock_guard lock(mu_);
    auto now = Now();
    PeerState* s = cache_.Get(p->id);
    if (s && now < s->next_try) continue;
    if (!dials_queue_.TrySubmit([this, ctx, info = *p] { Dial(ctx, info); })) {
      continue;  // no back-off started: the next search tries it again
    }
    dials_++;
    if (s) {
      s->next_try = now + s->strategy->Delay();
    } else {
      PeerState fresh{backoff_(), {}};
      fresh.next_try = now + fresh.strategy->Delay();
      cache_.Add(p->id, std::move(fresh));
    }
  }
}

void BackoffConnector::Dial(const sync::Context& ctx, const AddrInfo& info) {
  auto [dctx, cancel] = sync::WithTimeout(ctx, dial_timeout_);
  if (!host_.Connected(info.id)) {
    auto addrs = info.addrs;
    if (addrs.empty()) {
      if (auto known = host_.peer_store().Get(info.id)) addrs = known->addrs;
    }
    // The addresses are tried in turn under one shared timeout, so a slow one uses up the time of
    // those after it.
    for (const auto& a : addrs) {
      auto full = Multiaddr::Parse(a.ToString() + "/p2p/" + info.id.ToString());
      if (full && host_.Connect(*full, dctx)) break;
      if (dctx.Done()) break;
    }
  }
  cancel();
}

}  // namespace corvex::libp2p::discovery
