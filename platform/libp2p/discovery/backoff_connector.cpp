#include "platform/libp2p/discovery/backoff_connector.h"

namespace corvex::libp2p::discovery {

BackoffConnector::BackoffConnector(host::Host& host, size_t cache_size, sync::Duration dial_timeout,
                                   BackoffFactory backoff, std::function<sync::TimePoint()> now,
                                   size_t max_dials)
    : host_(host),
      dial_timeout_(dial_timeout),
      backoff_(std::move(backoff)),
      now_(std::move(now)),
      max_dials_(max_dials),
      cache_(cache_size) {}

BackoffConnector::~BackoffConnector() { tasks_.Wait(); }

void BackoffConnector::Connect(const sync::Context& ctx, sync::Chan<AddrInfo>& peers) {
  // A context that has ended reads nothing more, even what is queued already.
  while (!ctx.Done()) {
    auto p = peers.Recv(ctx);
    if (!p) break;
    if (p->id.empty() || p->id == host_.id()) continue;
    {
      std::lock_guard lock(mu_);
      if (in_flight_ >= max_dials_) continue;
      auto now = Now();
      if (PeerState* s = cache_.Get(p->id)) {
        if (now < s->next_try) continue;
        s->next_try = now + s->strategy->Delay();
      } else {
        PeerState fresh{backoff_(), {}};
        fresh.next_try = now + fresh.strategy->Delay();
        cache_.Add(p->id, std::move(fresh));
      }
      in_flight_++;
    }
    dials_++;
    if (!tasks_.Go([this, ctx, info = *p] { Dial(ctx, info); })) {
      // No thread for the dial: the peer waits for its back-off to come round again.
      std::lock_guard lock(mu_);
      in_flight_--;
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
    for (const auto& a : addrs) {
      auto full = Multiaddr::Parse(a.ToString() + "/p2p/" + info.id.ToString());
      if (full && host_.Connect(*full, dctx)) break;
      if (dctx.Done()) break;
    }
  }
  cancel();
  std::lock_guard lock(mu_);
  in_flight_--;
}

size_t BackoffConnector::dials_in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

}  // namespace corvex::libp2p::discovery
