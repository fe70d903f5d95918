// The asking side of the DHT: one request on one stream, and iterative lookups.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "platform/libp2p/host/reset_on_cancel.h"
#include "platform/libp2p/kaddht/dht.h"

namespace corvex::libp2p::kaddht {

namespace {

// While ctx is live, e comes back as it is. Once ctx has ended, its message goes in front of e's,
// joined by a colon.
Error Cause(const sync::Context& ctx, const Error& e) {
  return ctx.Done() ? Error::Wrap(e, ctx.Err().message() + ": " + e.message()) : e;
}

}  // namespace

// After the stream opens there is a single path to the end: watch released, stream closed, timeout
// cancelled, whether the exchange worked or not. An early return in between would skip that
// cleanup.
Expected<std::vector<uint8_t>> Dht::Exchange(const sync::Context& ctx, const PeerId& peer,
                                             const Message& request, bool want_reply) {
  auto [rctx, cancel] = sync::WithTimeout(ctx, opts_.rpc_timeout);
  auto s = host_.NewStream(peer, {opts_.protocol}, rctx);
  if (!s) {
    cancel();
    return Fail(Cause(rctx, s.error()));
  }
  // The write and read below take no context, so this watch is what lets the deadline or a
  // cancelled caller break them off.
  auto watch = host::ResetOnCancel(rctx, *s);
  auto out = (*s)->WriteLengthPrefixed(request.Marshal())
                 .and_then([&]() -> Expected<std::vector<uint8_t>> {
                   if (want_reply) return (*s)->ReadLengthPrefixed(kMaxResponseSize);
                   // With no answer to read, closing our write side marks the end of the request.
                   // A failure here counts as a failed send.
                   if (auto st = (*s)->CloseWrite(); !st) return Fail(st.error());
                   return std::vector<uint8_t>();
                 });
  watch.Release();
  (*s)->Close();
  // Must be read before cancel(), which ends rctx itself and would make a plain stream error look
  // like a cancelled request.
  Error why = rctx.Done() ? rctx.Err() : Error();
  cancel();
  if (!out) return Fail(why ? Error::Wrap(out.error(), why.message()) : out.error());
  return out;
}

Expected<Message> Dht::Rpc(const sync::Context& ctx, const PeerId& peer, const Message& request) {
  auto bytes = Exchange(ctx, peer, request, true);
  if (!bytes) return Fail(bytes.error());
  auto reply = Message::Parse(*bytes);
  if (!reply) return Fail(reply.error());
  // Callers read the reply's fields as those of their own request type, so an answer of another
  // type is an error even when it parses.
  if (reply->type != request.type) {
    return Fail(Error::OfKind(kErrBadMessage,
                              fmt::format("dht: {} answered with {}", MessageTypeName(request.type),
                                          MessageTypeName(reply->type))));
  }
  return reply;
}

// Success means the request was written and our side closed. Nothing is read back, so it does not
// tell whether the peer accepted it.
Status Dht::Send(const sync::Context& ctx, const PeerId& peer, const Message& request) {
  auto r = Exchange(ctx, peer, request, false);
  if (!r) return Fail(r.error());
  return {};
}

std::optional<AddrInfo> Dht::FromEntry(const PeerEntry& e) const {
  auto id = PeerId::FromBytes(e.id);
  // A bad ID drops the whole entry, while a bad address is only skipped. The result may therefore
  // be a peer with no addresses.
  if (!id) return std::nullopt;
  AddrInfo info{*id, {}};
  for (const auto& a : e.addrs) {
    // The limit counts addresses kept, not read: with a limit of 16, ten unreadable ones followed
    // by twenty distinct good ones still give 16.
    if (info.addrs.size() >= opts_.max_addrs_per_peer) break;
    auto m = Multiaddr::FromBytes(a);
    if (!m) continue;
    // The suffix goes before the comparison, so one address listed with and without its peer ID is
    // kept once. An address that was nothing but the suffix becomes empty and is left out.
    auto t = m->WithoutPeerIdSuffix();
    if (!t.bytes().empty() &&
        std::find(info.addrs.begin(), info.addrs.end(), t) == info.addrs.end())
      info.addrs.push_back(std::move(t));
  }
  return info;
}

PeerEntry Dht::ToEntry(const PeerId& id, const std::vector<Multiaddr>& addrs) const {
  PeerEntry e;
  e.id = id.bytes();
  for (const auto& a : addrs) {
    if (e.addrs.size() >= opts_.max_addrs_per_peer) break;
    e.addrs.push_back(a.bytes());
  }
  e.connection = static_cast<int32_t>(host_.Connected(id) ? Connectedness::kConnected
                                                          : Connectedness::kNotConnected);
  return e;
}

void Dht::Remember(const AddrInfo& info) {
  if (!info.addrs.empty() && !host_.Connected(info.id))
    host_.peer_store().AddAddrs(info.id, info.addrs, host::kTempAddrTTL);
}

// One peer in a lookup. The state only moves forward, from kNew to kAsking and then to kAnswered
// or kFailed, so no peer is asked twice in the same lookup.
struct Dht::Candidate {
  AddrInfo info;
  KadKey key;
  enum State { kNew, kAsking, kAnswered, kFailed } state = kNew;
};

Expected<std::vector<AddrInfo>> Dht::Lookup(const sync::Context& parent,
                                            std::span<const uint8_t> key, MessageType type,
                                            const OnReply& on_reply) {
  auto linked = Linked(parent);
  const sync::Context ctx = linked.first;
  const sync::CancelFunc cancel = linked.second;
  const KadKey target = KeyFor(key);
  std::mutex mu;
  std::condition_variable cv;
  std::map<PeerId, Candidate> cands;
  int asking = 0;
  bool stop = false;
  for (const auto& id : table_.NearestPeers(target, opts_.bucket_size)) {
    AddrInfo info{id, {}};
    // A table peer without stored addresses still becomes a candidate, and an answer that names it
    // may fill them in later.
    if (auto p = host_.peer_store().Get(id)) info.addrs = p->addrs;
    cands.emplace(id, Candidate{std::move(info), KeyFor(id)});
  }
  if (cands.empty()) {
    cancel();
    return Fail(kErrNoPeers);
  }
  // Taking the lock closes the gap between a worker's check of ctx.Done() and its sleep, where a
  // bare notify would be lost.
  auto wake = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });

  // The k closest candidates that have not failed, closest first.
  auto closest = [&] {
    std::vector<Candidate*> out;
    for (auto& [_, c] : cands) {
      if (c.state != Candidate::kFailed) out.push_back(&c);
    }
    // Failed peers were left out above, so each failure lets a farther one move up: with k = 20
    // and one of the nearest 20 failed, the 21st is now asked.
    std::sort(out.begin(), out.end(),
              [&](Candidate* a, Candidate* b) { return Closer(a->key, b->key, target); });
    if (out.size() > opts_.bucket_size) out.resize(opts_.bucket_size);
    return out;
  };

  Message request;
  request.type = type;
  request.key.assign(key.begin(), key.end());

  auto worker = [&] {
    std::unique_lock lock(mu);
    while (true) {
      Candidate* next = nullptr;
      cv.wait(lock, [&] {
        if (stop || ctx.Done()) return true;
        bool pending = false;
        for (auto* c : closest()) {
          if (c->state == Candidate::kNew) {
            next = c;
            return true;
          }
          if (c->state == Candidate::kAsking) pending = true;
        }
        // Done when nothing is left to ask among the closest and no answer is awaited.
        return !pending && asking == 0;
      });
      if (!next) {
        stop = true;
        cv.notify_all();
        return;
      }
      next->state = Candidate::kAsking;
      asking++;
      // A copy, because the lock is released for the request and another worker's answer may
      // meanwhile fill in this candidate's addresses.
      AddrInfo info = next->info;
      lock.unlock();
      Remember(info);
      auto reply = Rpc(ctx, info.id, request);
      lock.lock();
      asking--;
      auto& c = cands.at(info.id);
      if (!reply) {
        c.state = Candidate::kFailed;
        // A request cut short by the lookup's own end says nothing about the peer, so it costs the
        // peer neither a log line nor its place in the table.
        if (!ctx.Done() && !stop) {
          Log(fmt::format("dht: {} to {} failed: {}", MessageTypeName(type), info.id.ToString(),
                          reply.error().message()));
          table_.Remove(info.id);
        }
      } else {
        c.state = Candidate::kAnswered;
        // It answered on the protocol, so it serves: a table candidate.
        if (!ctx.Done()) table_.TryAdd(info.id, true);
        size_t taken = 0;
        for (const auto& e : reply->closer_peers) {
          // Caps what one answer can add: with k = 20, at most 40 usable entries are looked at.
          // Unreadable entries and our own ID do not count.
          if (taken >= 2 * opts_.bucket_size) break;
          auto p = FromEntry(e);
          if (!p || p->id == self_) continue;
          taken++;
          auto it = cands.find(p->id);
          if (it == cands.end()) {
            if (p->addrs.empty() && !host_.Connected(p->id)) continue;  // no way to reach it
            cands.emplace(p->id, Candidate{*p, KeyFor(p->id)});
          } else if (it->second.info.addrs.empty()) {
            it->second.info.addrs = p->addrs;
          }
        }
        if (on_reply && on_reply(info.id, *reply)) {
          // Enough: the requests still out are cut short. The cancel wakes the others
          // through `wake`, which takes the lock, so it is called without it.
          stop = true;
          cv.notify_all();
          lock.unlock();
          cancel();
          return;
        }
      }
      cv.notify_all();
    }
  };

  {
    sync::TaskGroup workers;
    // The calling thread is a worker too: without threads for the others, it searches alone.
    for (int i = 1; i < opts_.alpha; i++) {
      if (!workers.Go(worker)) break;
    }
    worker();
    workers.Wait();
  }
  // The callback refers to mu and cv on this stack, so it must be gone before they are.
  ctx.RemoveOnCancel(wake);
  table_.MarkRefreshed(target);
  bool ended_by_ctx = parent.Done() || stop_ctx_.Done();
  cancel();
  if (stop_ctx_.Done()) return Fail(kErrDhtClosed);
  if (ended_by_ctx && !stop) return Fail(parent.Done() ? parent.Err() : kErrDhtClosed);
  std::vector<AddrInfo> out;
  std::vector<const Candidate*> answered;
  for (const auto& [_, c] : cands) {
    if (c.state == Candidate::kAnswered) answered.push_back(&c);
  }
  std::sort(answered.begin(), answered.end(),
            [&](const Candidate* a, const Candidate* b) { return Closer(a->key, b->key, target); });
  // Only peers that answered are returned, so the result can be shorter than k, or empty when each
  // one failed.
  for (size_t i = 0; i < answered.size() && i < opts_.bucket_size; i++) {
    out.push_back(answered[i]->info);
  }
  return out;
}

}  // namespace corvex::libp2p::kaddht
