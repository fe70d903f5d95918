// The host's inbound streams, served without a thread of their own until a handler takes
// them: the connection's reader answers the proposals of a stream's negotiation as they
// arrive, echoes ping, gathers an identify push; and the watcher, which resets what is past
// its deadline and drops the connections that stall.
#include <fmt/format.h>

#include <algorithm>

#include "platform/libp2p/host/host.h"
#include "platform/libp2p/host/identify.h"
#include "platform/libp2p/host/multistream.h"
#include "platform/net/mem_stream.h"
#include "platform/protowire/varint.h"

namespace corvex::libp2p::host {

namespace {

// An identify push: the records an exchange may carry, each with its length prefix.
constexpr size_t kMaxPushBytes = kMaxIdentifyRecords * (kMaxIdentifyMessage + 2);

}  // namespace

struct Host::Inbound {
  enum class Stage { kNegotiating, kGathering, kPinging };
  Inbound(std::function<bool(std::string_view)> supported) : negotiation(std::move(supported)) {}

  std::mutex mu;  // taken before the stream's own lock, and before inbound_mu_
  Stage stage = Stage::kNegotiating;
  bool done = false;  // settled: nothing more is done with the stream here
  // Holds a place among the connection's streams in negotiation. Written with mu held; read
  // without it to pick a stream to evict, and then again with it.
  std::atomic<bool> negotiating{true};
  bool pinging = false;      // counted in the connection's inbound pings
  std::weak_ptr<Conn> conn;  // weak: the connection holds the stream, which holds this
  std::shared_ptr<ConnScope> scope;
  std::weak_ptr<YamuxStream> stream;
  const YamuxStream* key = nullptr;
  InboundNegotiation negotiation;
  std::chrono::steady_clock::time_point deadline;
};

void Host::OnStream(const std::shared_ptr<Conn>& conn, std::shared_ptr<YamuxStream> s) {
  const std::string peer = conn->peer.ToString();
  auto begun = conn->scope->BeginNegotiation();
  // All the places taken, while this connection has fewer than its own share: it may have
  // one of a connection that holds many more.
  if (!begun && conn->scope->negotiating() < resources_.limits().conn_negotiating &&
      EvictNegotiation(*conn)) {
    begun = Status{};
  }
  if (!begun) {
    LogLimited(peer + " refused",
               fmt::format("libp2p: stream from {} reset: {}", peer, begun.error().message()));
    s->Reset();
    return;
  }
  auto in = std::make_shared<Inbound>([this](std::string_view p) {
    std::lock_guard lock(mu_);
    return handlers_.count(std::string(p)) > 0;
  });
  in->conn = conn;
  in->scope = conn->scope;
  in->stream = s;
  in->key = s.get();
  in->deadline = std::chrono::steady_clock::now() + opts_.negotiation_timeout;
  {
    std::lock_guard lock(inbound_mu_);
    watched_[in->key] = in;
  }
  // Our header goes out at once, as NegotiateInbound sends it.
  if (!s->WriteNoWait(InboundNegotiation::Header())) {
    {
      std::lock_guard lock(in->mu);
      Settle(*in);
    }
    s->Reset();
    return;
  }
  s->SetInputHandler([this, in] { Advance(in); });
  Advance(in);  // what came with the stream's first frame
}

void Host::Advance(const std::shared_ptr<Inbound>& in) {
  auto s = in->stream.lock();
  std::unique_lock lock(in->mu);
  if (in->done) return;
  Next next = Next::kRefuse;
  if (s) {
    switch (in->stage) {
      case Inbound::Stage::kNegotiating:
        next = Negotiate(*in, *s);
        break;
      case Inbound::Stage::kGathering:
        next = Gather(*in, *s);
        break;
      case Inbound::Stage::kPinging:
        next = Echo(*in, *s);
        break;
    }
  }
  if (next == Next::kWait) return;
  Settle(*in);
  lock.unlock();
  if (s && next == Next::kRefuse) s->Reset();
}

Host::Next Host::Negotiate(Inbound& in, YamuxStream& s) {
  uint8_t buf[kMaxMultistreamMessage + protowire::kMaxUvarintBytes];
  while (true) {
    auto peeked = s.Peek(buf);
    if (peeked.reset) return Next::kRefuse;
    auto m = ParseMultistreamMessage({buf, peeked.size});
    if (!m) return Next::kRefuse;
    if (!*m) return peeked.fin ? Next::kRefuse : Next::kWait;
    s.Skip((*m)->size);
    auto step = in.negotiation.OnMessage((*m)->text);
    if (!step) return Next::kRefuse;
    if (!step->reply.empty() && !s.WriteNoWait(step->reply)) return Next::kRefuse;
    if (step->agreed) {
      auto shared = in.stream.lock();
      if (!shared) return Next::kRefuse;
      return Agreed(in, shared, *step->agreed);
    }
  }
}

Host::Next Host::Agreed(Inbound& in, const std::shared_ptr<YamuxStream>& s,
                        const std::string& protocol) {
  s->set_protocol(protocol);
  in.scope->EndNegotiation();
  in.negotiating = false;
  auto c = in.conn.lock();
  if (!c) return Next::kRefuse;
  const std::string peer = c->peer.ToString();
  if (protocol == kIdentifyProtocol) {
    if (!work_.TrySubmit([this, c, s] { HandleIdentify(s, *c); })) {
      LogLimited(peer + " busy",
                 "libp2p: identify from " + peer + " refused: too much host work waiting");
      return Next::kRefuse;
    }
    return Next::kDone;
  }
  if (protocol == kIdentifyPushProtocol) {
    in.stage = Inbound::Stage::kGathering;
    return Gather(in, *s);
  }
  if (protocol == kPingProtocol) {
    if (c->inbound_pings.fetch_add(1) >= kMaxInboundPings) {
      c->inbound_pings--;
      return Next::kRefuse;
    }
    in.pinging = true;
    in.stage = Inbound::Stage::kPinging;
    {
      // An open ping stream costs no thread and is one of two: it may stay as long as the
      // peer likes.
      std::lock_guard lock(inbound_mu_);
      watched_.erase(in.key);
    }
    return Echo(in, *s);
  }
  StreamHandler h;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(protocol);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) return Next::kRefuse;  // removed since the proposal was taken
  auto started = tasks_.Go([c, s, h] {
    h(s, c->peer);
    s->Close();
  });
  // A thread refused is reported where it was refused, once a while.
  if (!started) return Next::kRefuse;
  return Next::kDone;
}

Host::Next Host::Gather(Inbound& in, YamuxStream& s) {
  auto peeked = s.Peek({});
  if (peeked.reset || peeked.buffered > kMaxPushBytes) return Next::kRefuse;
  if (!peeked.fin) return Next::kWait;
  std::vector<uint8_t> bytes(peeked.buffered);
  s.Peek(bytes);
  s.Skip(bytes.size());
  auto c = in.conn.lock();
  auto shared = in.stream.lock();
  if (!c || !shared) return Next::kRefuse;
  bool queued = work_.TrySubmit([this, c, shared, bytes = std::move(bytes)] {
    net::MemStream input(bytes);
    auto m = ReadIdentify(input);
    if (!m) {
      shared->Reset();
      return;
    }
    ApplyIdentify(peers_, c->peer, *c->key, *m, IdentifyKind::kPush,
                  [this, &c](const std::string& line) { LogLimited(c->peer.ToString(), line); });
    NotifyIdentified(c->peer);
    shared->Close();
  });
  if (!queued) {
    LogLimited(c->peer.ToString() + " busy", "libp2p: identify push from " + c->peer.ToString() +
                                                 " dropped: too much host work waiting");
    return Next::kRefuse;
  }
  return Next::kDone;
}

Host::Next Host::Echo(Inbound&, YamuxStream& s) {
  uint8_t buf[kPingSize];
  while (true) {
    auto peeked = s.Peek(buf);
    if (peeked.reset) return Next::kRefuse;
    if (peeked.size < kPingSize) {
      if (!peeked.fin) return Next::kWait;
      s.Close();  // the dialer is done: so are we
      return Next::kDone;
    }
    s.Skip(kPingSize);
    // A peer that reads none of its echoes runs out of window: it is reset, not waited for.
    if (!s.WriteNoWait(std::span<const uint8_t>(buf))) return Next::kRefuse;
  }
}

void Host::Settle(Inbound& in) {
  in.done = true;
  if (in.negotiating) {
    in.scope->EndNegotiation();
    in.negotiating = false;
  }
  if (in.pinging) {
    if (auto c = in.conn.lock()) c->inbound_pings--;
    in.pinging = false;
  }
  {
    std::lock_guard lock(inbound_mu_);
    watched_.erase(in.key);
  }
  if (auto s = in.stream.lock()) s->SetInputHandler(nullptr);
}

bool Host::EvictNegotiation(const Conn& newcomer) {
  // Per connection, its streams in negotiation.
  std::map<const ConnScope*, std::vector<std::shared_ptr<Inbound>>> holders;
  {
    std::lock_guard lock(inbound_mu_);
    for (const auto& [_, in] : watched_) {
      if (in->negotiating) holders[in->scope.get()].push_back(in);
    }
  }
  const size_t mine = holders[newcomer.scope.get()].size();
  std::vector<std::shared_ptr<Inbound>>* most = nullptr;
  for (auto& [_, ins] : holders) {
    if (!most || ins.size() > most->size()) most = &ins;
  }
  // Only from one that holds more than one stream beyond what the newcomer holds, so that
  // two peers never take turns evicting each other.
  if (!most || most->size() <= mine + 1) return false;
  std::sort(most->begin(), most->end(),
            [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  // The oldest that its reader (or another eviction) is not serving right now.
  for (const auto& victim : *most) {
    std::unique_lock lock(victim->mu, std::try_to_lock);
    if (!lock || victim->done || !victim->negotiating) continue;
    auto s = victim->stream.lock();
    if (s && !work_.TrySubmit([s] { s->Reset(); })) return false;  // a reset writes: not here
    // The place passes straight to the newcomer, so that no other stream takes it between.
    bool taken = newcomer.scope->TakeNegotiation(*victim->scope);
    if (taken) victim->negotiating = false;
    Settle(*victim);
    return taken;
  }
  return false;
}

std::chrono::milliseconds Host::WatchPeriod() const {
  auto shortest = std::min({opts_.negotiation_timeout, opts_.frame_timeout, opts_.write_timeout});
  return std::clamp(shortest / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
}

void Host::WatchLoop() {
  const auto period = WatchPeriod();
  while (!stop_ctx_.WaitFor(period)) Watch();
}

void Host::Watch() {
  const auto now = std::chrono::steady_clock::now();

  // Streams past their deadline, reset by a task per connection: a reset writes to the
  // peer, and the watcher waits for no peer. A connection whose task finds no room is
  // taken again next time.
  std::map<Conn*, std::pair<std::shared_ptr<Conn>, std::vector<std::shared_ptr<Inbound>>>> late;
  {
    std::lock_guard lock(inbound_mu_);
    for (auto& [_, in] : watched_) {
      if (in->deadline > now) continue;
      auto c = in->conn.lock();
      if (!c) continue;
      auto& entry = late[c.get()];
      entry.first = c;
      entry.second.push_back(in);
    }
  }
  for (auto& [_, entry] : late) {
    auto& [c, ins] = entry;
    std::vector<std::pair<Inbound*, std::unique_lock<std::mutex>>> taken;
    std::vector<std::shared_ptr<YamuxStream>> streams;
    for (auto& in : ins) {
      // One its reader is serving right now is taken next time.
      std::unique_lock l(in->mu, std::try_to_lock);
      if (!l || in->done) continue;
      if (auto s = in->stream.lock()) streams.push_back(std::move(s));
      taken.emplace_back(in.get(), std::move(l));
    }
    const size_t count = streams.size();
    if (taken.empty() || !work_.TrySubmit([streams = std::move(streams)] {
          for (const auto& s : streams) s->Reset();
        })) {
      continue;
    }
    for (auto& [in, l] : taken) Settle(*in);
    taken.clear();
    const std::string peer = c->peer.ToString();
    LogLimited(peer + " late",
               fmt::format("libp2p: {} stream{} from {} reset: no protocol agreed within {} ms",
                           count, count == 1 ? "" : "s", peer, opts_.negotiation_timeout.count()));
  }

  // Connections that stall: a frame begun and not finished, a write not taken.
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns = conns_;
  }
  std::vector<std::shared_ptr<Conn>> live;
  for (auto& c : conns) {
    if (c->session->closed()) continue;
    const SecureConn& sc = c->session->conn();
    auto past = [&](std::optional<std::chrono::steady_clock::time_point> since,
                    std::chrono::milliseconds bound) { return since && now - *since > bound; };
    std::string why;
    if (past(sc.frame_begun(), opts_.frame_timeout) ||
        past(c->session->frame_begun(), opts_.frame_timeout)) {
      why = fmt::format("a frame begun and not finished within {} ms", opts_.frame_timeout.count());
    } else if (past(sc.write_begun(), opts_.write_timeout)) {
      why = fmt::format("a write not taken within {} ms", opts_.write_timeout.count());
    }
    if (why.empty()) {
      live.push_back(c);
      continue;
    }
    const std::string peer = c->peer.ToString();
    LogLimited(peer + " stalled", fmt::format("libp2p: connection with {} at {} dropped: {}", peer,
                                              c->remote.ToString(), why));
    c->session->Close();
  }

  // More connections than the manager keeps: it picks those to close.
  ConnManager& cm = conn_manager();
  if (live.size() > cm.high_water()) {
    std::vector<ConnEntry> entries;
    for (const auto& c : live) entries.push_back({c->peer, c->opened});
    auto picked = cm.SelectTrim(entries);
    for (size_t i : picked) {
      if (i < live.size()) live[i]->session->Close();
    }
    if (!picked.empty()) {
      LogLimited("trim", fmt::format("libp2p: closed {} of {} connections: over the connection "
                                     "manager's high water mark of {}",
                                     picked.size(), live.size(), cm.high_water()));
    }
  }
}

}  // namespace corvex::libp2p::host
