/*
 * Runs the DHT's life cycle, its background upkeep and its public operations. Two tasks do the
 * upkeep: one takes peers from admit_q_ and tests them for the routing table, the other wakes on
 * refresh_q_ or a timer and refreshes the table. The public operations start an iterative lookup
 * from that table, then either send a record to the servers found or gather results in a callback
 * as answers arrive. Work is tied to stop_ctx_, which Stop cancels before it waits for the tasks
 * and the open request handlers. Start must come first for the upkeep to run, and it works once.
 */
#include "platform/libp2p/kaddht/dht.h"

#include <fmt/format.h>

#include <iostream>
#include <set>

#include "platform/libp2p/kaddht/key.h"
#include "platform/libp2p/multihash.h"

namespace corvex::libp2p::kaddht {

const Error kErrNotFound("dht: routing: not found");
const Error kErrNoPeers("dht: no peers in the routing table to ask");
const Error kErrDhtClosed("dht: closed");

namespace {

// Staleness follows the refresh interval: at the default of 10 minutes, a member counts as stale
// after 20.
RoutingTableOptions TableOptions(const DhtOptions& o) {
  RoutingTableOptions t;
  t.bucket_size = o.bucket_size;
  t.refresh_interval = o.refresh_interval;
  t.stale_after = 2 * o.refresh_interval;
  return t;
}

// Whether others could reach this address from anywhere: not unspecified, loopback,
// private, shared (100.64/10) or link-local.
bool IsPublic(const Multiaddr& a) {
  if (auto v4 = a.ValueFor(proto::kIp4); v4 && v4->size() == 4) {
    const uint8_t* b = v4->data();
    if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;
    // The mask keeps the top two bits of the second byte, so 100.64 to 100.127 match and 100.128
    // does not.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    // The mask keeps the high four bits, which covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32
    // & 0xf0 is 32.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    return true;
  }
  if (auto v6 = a.ValueFor(proto::kIp6); v6 && v6->size() == 16) {
    const uint8_t* b = v6->data();
    bool zero_prefix = std::all_of(b, b + 15, [](uint8_t x) { return x == 0; });
    if (zero_prefix && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
    if ((b[0] & 0xfe) == 0xfc) return false;                      // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;      // fe80::/10
    return true;
  }
  // A DNS name is announced on purpose.
  return a.ValueFor(proto::kDns) || a.ValueFor(proto::kDns4) || a.ValueFor(proto::kDns6);
}

bool IsUnspecified(const Multiaddr& a) {
  if (auto v4 = a.ValueFor(proto::kIp4); v4 && v4->size() == 4) {
    return std::all_of(v4->begin(), v4->end(), [](uint8_t x) { return x == 0; });
  }
  if (auto v6 = a.ValueFor(proto::kIp6); v6 && v6->size() == 16) {
    return std::all_of(v6->begin(), v6->end(), [](uint8_t x) { return x == 0; });
  }
  return false;
}

}  // namespace

// Members are initialised in the order the class declares them. validators_, table_, providers_
// and records_ read opts_ or self_, so those two must stay declared ahead of them.
Dht::Dht(host::Host& host, DhtOptions options)
    : host_(host),
      opts_(std::move(options)),
      self_(host.id()),
      validators_(opts_.validators ? opts_.validators : std::make_shared<Validators>()),
      table_(self_, TableOptions(opts_)),
      providers_(opts_.providers),
      records_(opts_.records) {
  std::tie(stop_ctx_, stop_) = sync::WithCancel(sync::Context());
}

Dht::~Dht() { Stop(); }

void Dht::Log(const std::string& line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    std::cerr << line << "\n";
  }
}

// The returned function must be called on every way out: it takes the callback off stop_ctx_ as
// well as cancelling the child. Without it, each operation would leave a callback registered until
// Stop.
std::pair<sync::Context, sync::CancelFunc> Dht::Linked(const sync::Context& ctx) {
  // No structured binding: clang 14 cannot capture one.
  auto made = sync::WithCancel(ctx);
  sync::Context child = made.first;
  sync::CancelFunc cancel = made.second;
  auto id = stop_ctx_.OnCancel(cancel);
  // A copy of the context, so the returned function does not have to capture the Dht itself.
  sync::Context stop = stop_ctx_;
  return {child, [stop, id, cancel] {
            stop.RemoveOnCancel(id);
            cancel();
          }};
}

std::vector<Multiaddr> Dht::OwnAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& a : host_.Addrs()) {
    if (!IsUnspecified(a)) out.push_back(a);
  }
  return out;
}

bool Dht::WantServer() const {
  switch (opts_.mode) {
    case Mode::kServer:
      return true;
    case Mode::kClient:
      return false;
    case Mode::kAuto:
      break;
  }
  auto addrs = host_.Addrs();
  // One public address among many is enough to serve.
  return std::any_of(addrs.begin(), addrs.end(), IsPublic);
}

Status Dht::Start() {
  {
    std::lock_guard lock(mu_);
    // started_ is not cleared again, so a Start that failed cannot be retried on the same object.
    if (started_) return Fail(Error("dht: already started"));
    started_ = true;
  }
  SetServer(WantServer());
  // The observer goes in before the known peers are walked, so a peer identified in between is not
  // missed. One that is queued twice does no harm, since Admit passes over peers already in the
  // table.
  observer_ = host_.AddIdentifyObserver([this](const PeerId& p) { ConsiderPeer(p); });
  for (const auto& p : host_.peer_store().Peers()) {
    if (host_.Connected(p)) ConsiderPeer(p);
  }
  // Both tasks are launched before either result is looked at. If one could not start, Stop ends
  // the other before the error is returned.
  for (auto started : {tasks_.Go([this](std::stop_token stop) { RefreshLoop(stop); }),
                       tasks_.Go([this] { AdmitLoop(); })}) {
    if (!started) {
      Stop();
      return started;
    }
  }
  return {};
}

void Dht::Stop() {
  {
    std::lock_guard lock(mu_);
    // Lets the destructor call Stop again after an explicit one.
    if (stopped_) return;
    stopped_ = true;
  }
  if (observer_) host_.RemoveIdentifyObserver(observer_);
  {
    std::lock_guard lock(gate_->mu);
    // Cleared under the gate's lock, so whoever holds that lock finds either a Dht that is still
    // there or null.
    gate_->dht = nullptr;
  }
  {
    std::lock_guard mode(mode_mu_);
    if (server_) host_.RemoveStreamHandler(opts_.protocol);
  }
  // Cancelling comes before the waits below: lookups and requests in progress run on children of
  // stop_ctx_ and would otherwise hold Wait() until their own timeouts.
  stop_();
  admit_q_.Close();
  refresh_q_.Close();
  tasks_.RequestStop();
  tasks_.Wait();
  std::unique_lock lock(mu_);
  // Request handlers are counted apart from tasks_, so they need a wait of their own before the
  // members may go.
  handlers_cv_.wait(lock, [&] { return handlers_ == 0; });
}

void Dht::ConsiderPeer(const PeerId& peer) {
  if (peer == self_) return;
  // A full queue drops the hint; the peer is met again at its next identify or lookup.
  (void)admit_q_.TrySend(peer);
}

// Peers are tested one after another, so a silent one can hold up the queue for as long as
// rpc_timeout.
void Dht::AdmitLoop() {
  while (auto p = admit_q_.Recv(stop_ctx_)) Admit(*p);
}

void Dht::Admit(const PeerId& peer) {
  if (!host_.peer_store().Supports(peer, opts_.protocol)) {
    // It stopped serving (or never did): no place in the table.
    table_.Remove(peer);
    return;
  }
  // Known members are not asked again here; lookups and the stale check of a refresh renew them.
  if (table_.Contains(peer)) return;
  Message req;
  req.type = MessageType::kFindNode;
  req.key = peer.bytes();
  auto reply = Rpc(stop_ctx_, peer, req);
  if (!reply) {
    if (!stop_ctx_.Done()) {
      Log(fmt::format("dht: {} lists the DHT but does not answer it: {}", peer.ToString(),
                      reply.error().message()));
    }
    return;
  }
  // A peer that knows nobody is of use only while the table is small: with k = 20 it may enter as
  // long as there are fewer than 20 members.
  if (reply->closer_peers.empty() && table_.Size() >= opts_.bucket_size) return;
  bool was_empty = table_.Size() == 0;
  // The first member gives lookups a place to start, so a full refresh is asked for at once to
  // fill the rest.
  if (table_.TryAdd(peer, true) == AddResult::kAdded && was_empty) Bootstrap();
}

// The queue holds one entry, so requests made while one is already waiting merge into it.
void Dht::Bootstrap() { (void)refresh_q_.TrySend(true); }

void Dht::RefreshLoop(std::stop_token) {
  // With the default interval of 10 minutes this checks every minute; an interval below a minute
  // sets the pace itself.
  const sync::Duration check = std::min<sync::Duration>(opts_.refresh_interval, 1min);
  auto next_check = sync::Clock::now() + check;
  std::optional<sync::TimePoint> last_full;
  while (!stop_ctx_.Done()) {
    auto req = refresh_q_.RecvUntil(stop_ctx_, next_check);
    if (stop_ctx_.Done()) return;
    auto now = sync::Clock::now();
    // The timer moves on only once it has passed, so a refresh asked for in between does not put
    // off the next check.
    if (now >= next_check) next_check = now + check;
    // Full when asked for, on the first pass, or when a whole interval has gone by since the last
    // full one.
    bool full = req.has_value() || !last_full || now - *last_full >= opts_.refresh_interval;
    // Comes before the skip below, so a change in our addresses is noticed even when no refresh is
    // due.
    if (opts_.mode == Mode::kAuto) SetServer(WantServer());
    if (!req && !full && table_.CplsDueForRefresh().empty() && table_.StalePeers().empty()) {
      continue;
    }
    if (full) last_full = now;
    std::lock_guard lock(refresh_mu_);
    (void)RefreshLocked(stop_ctx_, full);
  }
}

Status Dht::Refresh(const sync::Context& ctx) {
  std::lock_guard lock(refresh_mu_);
  return RefreshLocked(ctx, true);
}

// Every return must first call linked.second(), which releases the callback that Linked placed on
// stop_ctx_.
Status Dht::RefreshLocked(const sync::Context& parent, bool full) {
  auto linked = Linked(parent);
  const sync::Context ctx = linked.first;
  if (opts_.mode == Mode::kAuto) SetServer(WantServer());
  if (table_.Size() == 0) {
    for (const auto& b : opts_.bootstrap_peers) {
      if (ctx.Done()) break;
      if (!host_.Connected(b.id)) {
        for (const auto& a : b.addrs) {
          auto full_addr = Multiaddr::Parse(a.ToString() + "/p2p/" + b.id.ToString());
          // The addresses are tried in order and the first connection ends the loop. The appended
          // peer ID names whom the dial expects to meet.
          if (full_addr && host_.Connect(*full_addr, ctx)) break;
        }
      }
      // Identify tells whether it serves the DHT; give it the time an answer gets.
      if (host_.Connected(b.id))
        host_.WaitIdentified(
            b.id, std::chrono::duration_cast<std::chrono::milliseconds>(opts_.rpc_timeout));
    }
    // Admits on this thread instead of through the queue, so the size check that follows already
    // sees who got in.
    for (const auto& p : host_.peer_store().Peers()) {
      if (ctx.Done()) break;
      if (host_.Connected(p)) Admit(p);
    }
  }
  if (table_.Size() == 0) {
    linked.second();
    return Fail(kErrNoPeers);
  }
  auto bounded = [&](std::span<const uint8_t> key) {
    // Each lookup has a time limit of its own, so a slow one does not use up the time of the
    // buckets after it.
    auto [qctx, cancel] = sync::WithTimeout(ctx, opts_.refresh_query_timeout);
    auto r = Lookup(qctx, key, MessageType::kFindNode, nullptr);
    cancel();
    return r;
  };
  Status result;
  if (full) {
    // Only the lookup of our own ID decides the returned status; failures in the buckets and among
    // stale members are not reported.
    if (auto r = bounded(self_.bytes()); !r) result = Fail(r.error());
  }
  for (int cpl : table_.CplsDueForRefresh()) {
    if (ctx.Done()) break;
    (void)bounded(RandomPeerIdWithCpl(table_.self_key(), cpl).bytes());
    // Marked whether or not the lookup succeeded, so a bucket without answers waits for its next
    // turn.
    table_.MarkCplRefreshed(cpl);
  }
  for (const auto& p : table_.StalePeers()) {
    if (ctx.Done()) break;
    Message req;
    req.type = MessageType::kFindNode;
    req.key = p.bytes();
    if (Rpc(ctx, p, req)) {
      table_.TryAdd(p, true);
    } else if (!ctx.Done()) {
      // Removed only while ctx is live: a request that our own cancel broke off is no sign of a
      // dead peer.
      table_.Remove(p);
    }
  }
  // Worked out before linked.second(), since that call ends ctx and a finished refresh would then
  // look cancelled.
  Error ended = ctx.Done() ? (stop_ctx_.Done() ? kErrDhtClosed : parent.Err()) : Error();
  linked.second();
  if (ended) return Fail(ended);
  return result;
}

Expected<std::vector<PeerId>> Dht::GetClosestPeers(const sync::Context& ctx,
                                                   std::span<const uint8_t> key) {
  auto r = Lookup(ctx, key, MessageType::kFindNode, nullptr);
  if (!r) return Fail(r.error());
  std::vector<PeerId> out;
  for (const auto& i : *r) out.push_back(i.id);
  return out;
}

Expected<AddrInfo> Dht::FindPeer(const sync::Context& ctx, const PeerId& id) {
  if (id == self_) return AddrInfo{self_, OwnAddrs()};
  std::optional<AddrInfo> found;
  auto r = Lookup(ctx, id.bytes(), MessageType::kFindNode,
                  [&](const PeerId& from, const Message& reply) {
                    if (from == id) {
                      // The peer itself answered, so the search is over whether or not the store
                      // has its addresses; if not, found stays empty and the checks below decide.
                      if (auto p = host_.peer_store().Get(id)) found = AddrInfo{id, p->addrs};
                      return true;
                    }
                    for (const auto& e : reply.closer_peers) {
                      auto info = FromEntry(e);
                      if (info && info->id == id && !info->addrs.empty()) {
                        found = std::move(info);
                        return true;
                      }
                    }
                    return false;
                  });
  if (found) return *found;
  // An empty table is not final here, because the peer may still be one we are connected to.
  if (!r && !r.error().Is(kErrNoPeers)) return Fail(r.error());
  // Not on the way, but perhaps a peer we are connected to (a client is in no table).
  if (host_.Connected(id)) {
    if (auto p = host_.peer_store().Get(id); p && !p->addrs.empty()) return AddrInfo{id, p->addrs};
  }
  return Fail(r ? kErrNotFound : r.error());
}

Status Dht::Provide(const sync::Context& ctx, const std::vector<uint8_t>& key) {
  if (key.size() > 80 || !ParseMultihash(key)) {
    return Fail(Error("dht: a provider key must be a multihash"));
  }
  AddrInfo me{self_, OwnAddrs()};
  (void)providers_.Add(key, me);
  auto closest = Lookup(ctx, key, MessageType::kFindNode, nullptr);
  if (!closest) return Fail(closest.error());
  Message req;
  req.type = MessageType::kAddProvider;
  req.key = key;
  req.provider_peers.push_back(ToEntry(self_, me.addrs));
  // Atomic because the senders add to it from several threads. It is read after the block, once
  // the group has been joined.
  std::atomic<int> sent{0};
  {
    sync::TaskGroup senders;
    for (const auto& p : *closest) {
      // Without a thread for the next peer, the record goes to those it reached.
      if (!senders.Go([&, id = p.id] {
            if (Send(ctx, id, req)) sent++;
          }))
        break;
    }
  }
  if (sent == 0) return Fail(Error("dht: no server took the provider record"));
  return {};
}

std::shared_ptr<sync::Chan<AddrInfo>> Dht::FindProvidersAsync(const sync::Context& ctx,
                                                              const std::vector<uint8_t>& key,
                                                              size_t count) {
  // A count of 0 is treated as 1.
  count = std::max<size_t>(count, 1);
  // Room for every result: the search never waits on its reader.
  auto out = std::make_shared<sync::Chan<AddrInfo>>(count);
  // The task outlives this call, so ctx, key, count and out are captured by value.
  auto started = tasks_.Go([this, ctx, key, count, out] {
    std::set<PeerId> seen;
    // Only what the search asked for is kept: a server may answer with many more.
    auto take = [&](const AddrInfo& info) {
      // seen needs no lock: stored providers are taken before the lookup starts, and after that
      // the calls come under the lookup's lock. Filtering by ID keeps a provider named by several
      // servers from using up count.
      if (seen.size() >= count || !seen.insert(info.id).second) return;
      if (info.id != self_) Remember(info);
      (void)out->TrySend(info);
    };
    for (const auto& p : providers_.Get(key, count))
      take(p.id == self_ ? AddrInfo{self_, OwnAddrs()} : p);
    if (seen.size() < count) {
      (void)Lookup(ctx, key, MessageType::kGetProviders, [&](const PeerId&, const Message& reply) {
        for (const auto& e : reply.provider_peers) {
          if (seen.size() >= count) break;
          auto info = FromEntry(e);
          if (info) take(*info);
        }
        // True once count is reached, which ends the lookup and cuts short the requests still out.
        return seen.size() >= count;
      });
    }
    out->Close();
  });
  if (!started) out->Close();  // no thread for the search: it finds nothing
  return out;
}

Status Dht::PutValue(const sync::Context& ctx, const std::vector<uint8_t>& key,
                     const std::vector<uint8_t>& value) {
  if (auto st = validators_->Validate(key, value); !st) return st;
  Record r{key, value, ""};
  // If our own store refuses the record, it is not sent to others either.
  if (auto st = records_.Put(r); !st) return st;
  auto closest = Lookup(ctx, key, MessageType::kFindNode, nullptr);
  if (!closest) return Fail(closest.error());
  Message req;
  req.type = MessageType::kPutValue;
  req.key = key;
  req.record = r;
  std::atomic<int> stored{0};
  {
    sync::TaskGroup senders;
    for (const auto& p : *closest) {
      // Without a thread for the next peer, the record goes to those it reached.
      if (!senders.Go([&, id = p.id] {
            auto echo = Rpc(ctx, id, req);
            // A server counts only if it echoes the same key and value; an answer without the
            // record, or with another value, does not.
            if (echo && echo->record && echo->record->key == key && echo->record->value == value) {
              stored++;
            }
          }))
        break;
    }
  }
  if (stored == 0) return Fail(Error("dht: no server stored the record"));
  return {};
}

Expected<std::vector<uint8_t>> Dht::GetValue(const sync::Context& ctx,
                                             const std::vector<uint8_t>& key) {
  auto v = validators_->For(key);
  if (!v) return Fail(v.error());
  std::vector<std::vector<uint8_t>> values;
  // Our stored copy is validated again before use. If it passes, the network is not asked.
  if (auto r = records_.Get(key); r && (*v)->Validate(key, r->value)) values.push_back(r->value);
  if (values.empty()) {
    auto r =
        Lookup(ctx, key, MessageType::kGetValue, [&](const PeerId& from, const Message& reply) {
          if (!reply.record) return false;
          if (reply.record->key != key || !(*v)->Validate(key, reply.record->value)) {
            Log(fmt::format("dht: {} answered GET_VALUE with an invalid record", from.ToString()));
            return false;
          }
          // The first valid value ends the lookup, but a worker whose answer has already arrived
          // can still add another, so values may hold more than one.
          values.push_back(reply.record->value);
          return true;
        });
    if (values.empty()) return Fail(r ? kErrNotFound : r.error());
  }
  // values has at least one entry here, and Select gives the index of the one to return.
  return values[(*v)->Select(key, values)];
}

}  // namespace corvex::libp2p::kaddht
