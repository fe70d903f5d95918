/*
 * Turns TCP sockets, accepted or dialled, into encrypted, multiplexed connections to identified
 * peers, and opens and answers protocol streams over them. Both directions negotiate Noise, then
 * Yamux, and meet in AddConn, which lists the connection in conns_, starts an identify of the peer
 * and tells the connected handlers. The session's close callback undoes that: it delists the
 * connection, keeps its byte counts and tells the disconnected handlers. mu_ guards the connection
 * list, the handler table and the stop flags, and calls that can block or call back mostly work on
 * a copy taken under it. Start must come before connections are accepted, and Stop cancels
 * stop_ctx_, then waits for the threads.
 */
#include "platform/libp2p/host/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "platform/libp2p/host/identify_pb.h"
#include "platform/libp2p/host/multistream.h"
#include "platform/libp2p/host/reset_on_cancel.h"
#include "platform/libp2p/host/transport.h"
#include "platform/libp2p/peer_record.h"
#include "platform/net/accept_loop.h"
#include "platform/net/errors.h"
#include "platform/net/interfaces.h"

namespace corvex::libp2p::host {

namespace {

// A failure of a call that ctx may have ended: the context's error, which says why.
Error Cause(const sync::Context& ctx, const Error& e) { return ctx.Done() ? ctx.Err() : e; }

// Inbound upgrades at once, and waiting: a Noise handshake takes a few milliseconds, so a
// burst of peers is through quickly, and connections in their upgrade are the transient
// scope's (64 by default) in all.
constexpr size_t kUpgradeWorkers = 8;
// With the 8 workers this makes 8 + 56 = 64 upgrades, the transient scope's default. When the
// queue is full TrySubmit fails and AcceptLoop drops the socket instead of blocking the accept
// thread.
constexpr size_t kUpgradeBacklog = 56;
// The host's short protocol tasks: identify answers, pushes both ways, late resets.
constexpr size_t kWorkWorkers = 2;
// Past this many waiting tasks PushIdentify drops the push and logs it, so a change of handlers
// never waits for slow peers.
constexpr size_t kWorkBacklog = 256;
// Our identify of a peer and our pushes to it: the peer must answer within this.
constexpr auto kIdentifyTimeout = std::chrono::seconds(30);

}  // namespace

// The later initialisers read opts_, because `options` has been moved from by then; opts_ must
// stay declared ahead of them. The two pools are only sized here, and Start sets them running.
Host::Host(HostOptions options)
    : opts_(std::move(options)),
      id_(PeerId::FromPublicKey(opts_.identity.public_key())),
      peers_(opts_.peer_store),
      resources_(opts_.limits.value_or(ResourceLimits::Defaults())),
      upgrades_(kUpgradeWorkers, kUpgradeBacklog),
      work_(kWorkWorkers, kWorkBacklog) {
  if (!opts_.conn_manager) opts_.conn_manager = std::make_shared<BasicConnManager>();
  // Accept loops, upgrades and identify exchanges watch this one context or a child of it, so a
  // single stop_() in Stop interrupts them all.
  std::tie(stop_ctx_, stop_) = sync::WithCancel(sync::Context());
  // The null entries make Protocols() list these names, and through it IdentifyFor announces them
  // to peers.
  handlers_[kIdentifyProtocol] = nullptr;  // answered by the host itself
  handlers_[kIdentifyPushProtocol] = nullptr;
  handlers_[kPingProtocol] = nullptr;
}

Host::~Host() { Stop(); }

void Host::Log(const std::string& line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    std::cerr << line << "\n";
  }
}

// `key` decides which lines count as similar: the remote IP for inbound trouble, the peer id for a
// failed identify, one fixed key for pushes. If seven lines of a key were held back, the next one
// written ends in "(7 similar lines suppressed)".
void Host::LogLimited(const std::string& key, const std::string& line) {
  auto a = limited_lines_.Admit(key);
  if (!a.write) return;
  Log(a.suppressed ? fmt::format("{} ({} similar lines suppressed)", line, a.suppressed) : line);
}

// Listeners are bound first, so a bad address fails before any thread runs, and the pools start
// before the accept loops that feed them. mu_ is held throughout: the accept callback takes it
// too, so a connection arriving early is handled only once Start has returned.
Status Host::Start() {
  std::lock_guard lock(mu_);
  if (started_) return Fail(Error("libp2p: host already started"));
  for (const auto& a : opts_.listen) {
    auto l = ListenTcp(a);
    if (!l) return Fail(l.error());
    listeners_.push_back(std::move(*l));
  }
  if (auto st = upgrades_.Start(); !st) return st;
  if (auto st = work_.Start(); !st) return st;
  if (auto st = tasks_.Go([this] { WatchLoop(); }); !st) return st;
  for (auto& l : listeners_) {
    // The raw pointer is captured by value because `l` is a loop reference. listeners_ keeps
    // owning the listener, and Stop closes it without removing it, so the pointer holds for as
    // long as the loop runs.
    if (auto st = tasks_.Go([this, p = l.get()] { AcceptLoop(p); }); !st) return st;
  }
  started_ = true;
  if (opts_.nat) {
    std::vector<Multiaddr> bound;
    for (const auto& l : listeners_) bound.push_back(ToMultiaddr(l->addr()));
    opts_.nat->Start(bound);
  }
  return {};
}

// A second call returns at once, without waiting for the first, which lets the destructor follow
// an explicit Stop.
void Host::Stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  bool started;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    started = started_;
    for (auto& l : listeners_) l->Close();
    // AddConn checks stopping_ under the same lock before it lists a connection, so nothing joins
    // conns_ after this copy and the copy misses no listed session.
    conns = conns_;
  }
  stop_();
  tasks_.RequestStop();
  upgrades_.Stop();  // those still waiting are dropped, their sockets closed
  // All sessions are closed before any is waited for, so they wind down together and not one after
  // the other. mu_ is not held here, since the close callback needs it to finish.
  for (auto& c : conns) c->session->Close();
  for (auto& c : conns) c->session->Wait();
  upgrades_.Wait();
  work_.Stop();
  work_.Wait();
  tasks_.Wait();
  {
    std::lock_guard lock(inbound_mu_);
    watched_.clear();
  }
  // opts_.nat was started only if Start got to its end, hence the flag copied under the lock
  // above.
  if (opts_.nat && started) opts_.nat->Close();
  std::unique_lock lock(mu_);
  // A connection that closed by itself just before the copy was taken is not among those waited
  // for above, yet its callback may still be using the host. closing_ reaches 0 when the last such
  // callback is done.
  closing_cv_.wait(lock, [&] { return closing_ == 0; });
  // A callback that delisted a connection has already added its traffic, so only those still
  // listed are added here and none is counted twice.
  for (const auto& c : conns_) closed_traffic_ += c->traffic->Get();
  conns_.clear();
}

std::vector<Multiaddr> Host::Addrs() const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  // A wildcard listener is announced as the interface addresses it accepts on: peers
  // cannot dial "0.0.0.0".
  for (const auto& l : listeners_) {
    for (const auto& e : net::ExpandWildcard(l->addr())) {
      auto a = ToMultiaddr(e);
      // Two listeners, or an interface and the NAT mapping below, can yield the same address; it
      // is announced once, at its first place.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  if (opts_.nat) {
    for (auto& a : opts_.nat->ExternalAddrs()) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  return out;
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  {
    std::lock_guard lock(mu_);
    handlers_[protocol] = std::move(handler);
  }
  // Called after the lock is released, as PushIdentify takes mu_ itself. Before Start it returns
  // without doing anything, so handlers set up early cause no traffic.
  PushIdentify();
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  {
    std::lock_guard lock(mu_);
    handlers_.erase(protocol);
  }
  // The push goes out even if no such protocol was registered.
  PushIdentify();
}

std::vector<std::string> Host::Protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, _] : handlers_) out.push_back(p);
  return out;
}

// A socket passes three gates: the host is not stopping, the resource limits grant a scope, and
// the upgrade pool has room. Returning at any of them destroys the last owner of the socket, which
// closes it.
void Host::AcceptLoop(net::TcpListener* listener) {
  (void)net::AcceptLoop(
      *listener, stop_ctx_,
      [this](std::unique_ptr<net::TcpConn> c) {
        {
          std::lock_guard lock(mu_);
          if (stopping_) return;
        }
        // Copied now because `c` is moved away before the last use. It is the IP without the port,
        // so a peer that reconnects from ever new ports still shares one log limit.
        const std::string host = c->remote_addr().ip;
        auto scope = resources_.OpenConn(true);
        if (!scope) {
          LogLimited(
              host, fmt::format("libp2p: inbound connection from {} refused: {}",
                                ToMultiaddr(c->remote_addr()).ToString(), scope.error().message()));
          return;  // the socket closes here
        }
        // The upgrade's time runs from now, its wait for a worker included.
        c->SetDeadline(net::Clock::now() + opts_.upgrade_timeout);
        // std::function needs a copyable callable: the socket rides in a shared holder.
        auto holder = std::make_shared<std::unique_ptr<net::TcpConn>>(std::move(c));
        if (!upgrades_.TrySubmit([this, holder, scope = std::move(*scope)] {
              UpgradeInbound(std::move(*holder), scope);
            })) {
          LogLimited(host, "libp2p: inbound connection from " + host +
                               " refused: too many connections being set up");
        }
      },
      {.on_error = [this](const Error& e) { Log("libp2p: accept failed: " + e.message()); }});
}

// Runs on an upgrade worker. Every early return drops the socket and the scope, which gives back
// what the connection had reserved.
void Host::UpgradeInbound(std::unique_ptr<net::TcpConn> tcp, std::shared_ptr<ConnScope> scope) {
  const std::string from = ToMultiaddr(tcp->remote_addr()).ToString();
  const std::string host = tcp->remote_addr().ip;
  // Ownership of the socket moves into the SecureConn below, but the object stays where it is, so
  // `raw` can still lift the deadline once the handshake has succeeded.
  net::TcpConn* raw = tcp.get();
  auto watch = raw->CloseOnCancel(stop_ctx_);
  auto proto = NegotiateInbound(*tcp, [](std::string_view p) { return p == kNoiseProtocol; });
  if (!proto) {
    LogLimited(host, fmt::format("libp2p: inbound connection from {} dropped: {}", from,
                                 proto.error().message()));
    return;
  }
  // An inbound peer is not known in advance, so no expected id is given; the handshake tells who
  // it is. Connect passes the id from the address instead.
  auto sc = SecureConn::Handshake(std::move(tcp), opts_.identity, false, std::nullopt);
  if (!sc) {
    LogLimited(host, fmt::format("libp2p: inbound connection from {} dropped: {}", from,
                                 sc.error().message()));
    return;
  }
  auto mux = NegotiateInbound(**sc, [](std::string_view p) { return p == kYamuxProtocol; });
  if (!mux) {
    LogLimited(host, fmt::format("libp2p: inbound connection from {} dropped: {}", from,
                                 mux.error().message()));
    return;
  }
  // The deadline covers the set-up only; left in place it would cut a healthy connection once
  // upgrade_timeout had passed. From AddConn on, Stop ends the connection through its session, so
  // the watch is released too.
  raw->SetDeadline(std::nullopt);
  watch.Release();
  if (auto st = scope->SetPeer((*sc)->remote_peer()); !st) {
    LogLimited(host, fmt::format("libp2p: inbound connection from {} refused: {}", from,
                                 st.error().message()));
    return;
  }
  // A thread refused is reported where it was refused, once a while, not once a connection.
  if (auto st = AddConn(std::move(*sc), false, std::move(scope));
      !st && !st.error().Is(sync::kErrThreadStart)) {
    LogLimited(host, fmt::format("libp2p: inbound connection from {} dropped: {}", from,
                                 st.error().message()));
  }
}

// With a peer id in the address, a usable connection to that peer is reused. Without one the peer
// is unknown until the handshake, so a new connection is made. Concurrent calls may both dial, and
// conns_ may hold several connections to one peer.
Expected<PeerId> Host::Connect(const Multiaddr& addr, const sync::Context& ctx) {
  auto expected = addr.PeerIdSuffix();
  if (expected && *expected == id_) return Fail(Error("libp2p: cannot dial self"));
  if (expected && Connected(*expected)) return *expected;
  auto transport = addr.WithoutPeerIdSuffix();
  auto scope = resources_.OpenConn(false);
  if (!scope) return Fail(scope.error());
  auto tcp = DialTcp(transport, opts_.dial_timeout, ctx);
  if (!tcp) return Fail(tcp.error());
  net::TcpConn* raw = tcp->get();
  // Dialling has its own timeout, so a call can take up to dial_timeout plus upgrade_timeout,
  // unless ctx ends it sooner.
  raw->SetDeadline(net::Clock::now() + opts_.upgrade_timeout);
  auto watch = raw->CloseOnCancel(ctx);
  // Two watches, as either the caller's context or the host's stop must free a blocked handshake.
  // Cause() reports only the caller's; a stop shows up as the socket's own error.
  auto host_watch = raw->CloseOnCancel(stop_ctx_);
  if (auto p = SelectOneOf(**tcp, {kNoiseProtocol}); !p) return Fail(Cause(ctx, p.error()));
  auto sc = SecureConn::Handshake(std::move(*tcp), opts_.identity, true, expected);
  if (!sc) return Fail(Cause(ctx, sc.error()));
  if (auto p = SelectOneOf(**sc, {kYamuxProtocol}); !p) return Fail(Cause(ctx, p.error()));
  raw->SetDeadline(std::nullopt);
  watch.Release();
  host_watch.Release();
  PeerId peer = (*sc)->remote_peer();
  if (auto st = (*scope)->SetPeer(peer); !st) return Fail(st.error());
  if (auto st = AddConn(std::move(*sc), true, std::move(*scope)); !st) return Fail(st.error());
  // Stored without the peer id suffix, which NewStream appends again when it dials from the peer
  // store.
  peers_.AddAddrs(peer, {transport}, kConnectedAddrTTL);
  return peer;
}

Status Host::AddConn(std::unique_ptr<SecureConn> sc, bool outbound,
                     std::shared_ptr<ConnScope> scope) {
  auto conn = std::make_shared<Conn>(ToMultiaddr(sc->tcp().remote_addr()));
  conn->peer = sc->remote_peer();
  conn->key = sc->remote_key();
  conn->outbound = outbound;
  conn->opened = std::chrono::steady_clock::now();
  conn->traffic = sc->tcp().traffic_meter();
  conn->scope = scope;
  // The session owns the callbacks and the connection owns the session, so a shared pointer in a
  // callback would form a cycle and neither would ever be freed.
  std::weak_ptr<Conn> weak = conn;
  conn->session = YamuxSession::Create(
      std::move(sc), outbound,
      [this, weak](std::shared_ptr<YamuxStream> s) {
        if (auto c = weak.lock()) {
          OnStream(c, std::move(s));
        } else {
          s->Reset();
        }
      },
      [this, weak](const Error& why) {
        auto c = weak.lock();
        if (!c) return;
        // Our own close of the connection is no news.
        if (why && !why.Is(net::kErrClosed)) {
          Log(fmt::format("libp2p: connection with {} at {} closed: {}", c->peer.ToString(),
                          c->remote.ToString(), why.message()));
        }
        // Once the connection has left conns_, Stop no longer waits for this thread, so
        // the rest is counted in `closing_` until its last touch of the host.
        bool listed = false;
        {
          std::lock_guard lock(mu_);
          auto it = std::find(conns_.begin(), conns_.end(), c);
          if (it != conns_.end()) {
            // Added in the same locked step as the erase, so TotalTraffic sees the bytes either as
            // live or as closed, never both or neither.
            closed_traffic_ += c->traffic->Get();
            conns_.erase(it);
            listed = true;
            closing_++;
          }
          identified_cv_.notify_all();
        }
        // A connection that was never listed had its ConnClosed call made by AddConn on its
        // failure path, and its connected handlers never ran.
        if (!listed) return;
        peers_.ConnClosed(c->peer);
        {
          std::lock_guard lock(connected_mu_);
          for (auto& [id, handler] : disconnected_) handler(c->peer);
        }
        std::lock_guard lock(mu_);
        closing_--;
        // Notified with mu_ still held: Stop cannot leave its wait, and the host cannot be
        // destroyed, until this callback has let go of the lock.
        closing_cv_.notify_all();
      },
      std::move(scope));
  // Counted before the session starts, so before its close can be counted out.
  peers_.ConnOpened(conn->peer);
  {
    // Started under the lock: every connection that Stop finds listed has its reader
    // thread, which Stop then waits for.
    std::lock_guard lock(mu_);
    if (stopping_) {
      conn->session->Close();
      peers_.ConnClosed(conn->peer);
      return Fail(Error("libp2p: host stopping"));
    }
    if (auto st = conn->session->Start(); !st) {
      peers_.ConnClosed(conn->peer);
      return st;
    }
    // The session may die right after Start, but its close callback needs mu_, so by the time it
    // searches conns_ the connection is there to be removed.
    conns_.push_back(conn);
  }
  // Identify gets a task of its own and not one of the two work_ threads, which a few silent peers
  // could otherwise hold for 30 seconds each.
  if (auto started = tasks_.Go([this, conn] { RunIdentify(conn); }); !started) {
    // A connection that cannot be identified is dropped; its reader cleans up.
    conn->session->Close();
    return started;
  }
  {
    std::lock_guard lock(connected_mu_);
    // Handlers run on the thread that made the connection, with connected_mu_ held. So once
    // RemoveConnectedHandler has returned to another thread, the removed handler is neither
    // running nor called again; a slow handler delays the others.
    for (auto& [id, handler] : connected_) handler(conn->peer);
  }
  return {};
}

uint64_t Host::AddConnectedHandler(ConnectedHandler handler) {
  std::lock_guard lock(connected_mu_);
  uint64_t id = next_connected_id_++;
  connected_[id] = std::move(handler);
  return id;
}

void Host::RemoveConnectedHandler(uint64_t id) {
  std::lock_guard lock(connected_mu_);
  connected_.erase(id);
}

uint64_t Host::AddDisconnectedHandler(ConnectedHandler handler) {
  std::lock_guard lock(connected_mu_);
  // Both kinds of handler draw from one counter, so an id is unique across the two maps, and
  // passing it to the wrong Remove function removes nothing.
  uint64_t id = next_connected_id_++;
  disconnected_[id] = std::move(handler);
  return id;
}

void Host::RemoveDisconnectedHandler(uint64_t id) {
  std::lock_guard lock(connected_mu_);
  disconnected_.erase(id);
}

std::optional<crypto::PrivateKey> Host::PrivateKey(const PeerId& peer) const {
  if (peer != id_) return std::nullopt;
  return opts_.identity;
}

std::vector<Host::ConnTraffic> Host::ConnectionTraffic() const {
  std::lock_guard lock(mu_);
  std::vector<ConnTraffic> out;
  for (const auto& c : conns_) out.push_back({c->peer, c->remote, c->outbound, c->traffic->Get()});
  return out;
}

// Sums the listed connections only: when one closes, its bytes leave this figure and remain only
// in TotalTraffic.
net::Traffic Host::Traffic(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  net::Traffic sum;
  for (const auto& c : conns_) {
    if (c->peer == peer) sum += c->traffic->Get();
  }
  return sum;
}

net::Traffic Host::TotalTraffic() const {
  std::lock_guard lock(mu_);
  // With 1000 bytes from closed connections and two live ones at 200 and 300, the total is 1500.
  net::Traffic sum = closed_traffic_;
  for (const auto& c : conns_) sum += c->traffic->Get();
  return sum;
}

// Built anew for each connection, as observed_addr is the remote address of that one. Addrs() and
// Protocols() take mu_ themselves, so they are called before the locked block.
std::vector<uint8_t> Host::IdentifyFor(const Conn& conn) {
  IdentifyMessage m;
  m.public_key = opts_.identity.public_key().Marshal();
  auto addrs = Addrs();
  for (const auto& a : addrs) m.listen_addrs.push_back(a.bytes());
  m.protocols = Protocols();
  m.observed_addr = conn.remote.bytes();
  m.protocol_version = opts_.protocol_version;
  m.agent_version = opts_.agent_version;
  PeerRecord rec;
  rec.peer_id = id_;
  rec.addresses = addrs;
  {
    // Sequence numbers must grow with every record, across restarts too: start from the clock.
    std::lock_guard lock(mu_);
    uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    // If the last number was 1000 and the clock reads 990, the next is 1001; if the clock reads
    // 5000, it is 5000. A clock set back therefore cannot repeat a number within one run.
    record_seq_ = std::max(record_seq_ + 1, now);
    rec.seq = record_seq_;
  }
  // If sealing fails the message still goes out, without the signed record.
  if (auto env = rec.Seal(opts_.identity)) m.signed_peer_record = std::move(*env);
  return m.Marshal();
}

void Host::HandleIdentify(std::shared_ptr<YamuxStream> s, const Conn& conn) {
  auto [ctx, cancel] = sync::WithTimeout(stop_ctx_, opts_.negotiation_timeout);
  auto watch = ResetOnCancel(ctx, s);
  if (auto st = s->WriteLengthPrefixed(IdentifyFor(conn)); !st) {
    s->Reset();
  } else {
    s->Close();
  }
  // Released before cancel(), so that ending the context does not reset a stream that was just
  // closed in good order. RunIdentify and PushIdentify keep the same order.
  watch.Release();
  cancel();
}

void Host::RunIdentify(std::shared_ptr<Conn> conn) {
  auto s = conn->session->OpenStream();
  if (!s) return;
  // A peer that never answers holds this thread no longer than this.
  auto [ctx, cancel] = sync::WithTimeout(stop_ctx_, kIdentifyTimeout);
  auto watch = ResetOnCancel(ctx, *s);
  auto m = [&]() -> Expected<IdentifyMessage> {
    if (auto p = SelectOneOf(**s, {kIdentifyProtocol}); !p) return Fail(Cause(ctx, p.error()));
    auto got = ReadIdentify(**s);
    if (!got) return Fail(Cause(ctx, got.error()));
    return got;
  }();
  watch.Release();
  cancel();
  if (!m) {
    (*s)->Reset();
    // During a stop, identify exchanges are expected to break off, so the failure is not logged.
    if (!stop_ctx_.Done()) {
      LogLimited(conn->peer.ToString(), "libp2p: identify of " + conn->peer.ToString() +
                                            " failed: " + m.error().message());
    }
    return;
  }
  (*s)->Close();
  ApplyIdentify(peers_, conn->peer, *conn->key, *m, IdentifyKind::kFirst,
                [this](const std::string& line) { Log(line); });
  // Set only after ApplyIdentify, so whoever WaitIdentified wakes finds the peer store filled.
  // Taking mu_ before the notify closes the gap in which a waiter has checked the flag but is not
  // yet asleep.
  conn->identified = true;
  {
    std::lock_guard lock(mu_);
    identified_cv_.notify_all();
  }
  NotifyIdentified(conn->peer);
}

uint64_t Host::AddIdentifyObserver(IdentifyObserver fn) {
  std::lock_guard lock(observers_mu_);
  observers_[next_observer_] = std::move(fn);
  return next_observer_++;
}

void Host::RemoveIdentifyObserver(uint64_t id) {
  std::lock_guard lock(observers_mu_);
  observers_.erase(id);
}

// Observers run on the identify task with observers_mu_ held, so a slow one holds up the rest as
// well as adding and removing observers.
void Host::NotifyIdentified(const PeerId& peer) {
  std::lock_guard lock(observers_mu_);
  for (const auto& [_, fn] : observers_) fn(peer);
}

std::shared_ptr<Host::Conn> Host::ConnFor(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) {
    // A session that is going away takes no new streams, so it does not count here, and
    // Connected() turns false early enough for Connect to dial a replacement. HasOutboundConn and
    // ConnRemoteAddrs still count it until it closes.
    if (c->peer == peer && !c->session->closed() && !c->session->going_away()) return c;
  }
  return nullptr;
}

bool Host::Connected(const PeerId& peer) const { return ConnFor(peer) != nullptr; }

bool Host::HasOutboundConn(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) {
    if (c->peer == peer && c->outbound && !c->session->closed()) return true;
  }
  return false;
}

std::vector<Multiaddr> Host::ConnRemoteAddrs(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& c : conns_) {
    if (c->peer == peer && !c->session->closed()) out.push_back(c->remote);
  }
  return out;
}

// A peer with no connection is waited for as well, since one may yet arrive; false means the whole
// timeout passed.
bool Host::WaitIdentified(const PeerId& peer, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return identified_cv_.wait_for(lock, timeout, [&] {
    for (const auto& c : conns_) {
      if (c->peer == peer && c->identified) return true;
    }
    return false;
  });
}

Expected<std::shared_ptr<YamuxStream>> Host::NewStream(const PeerId& peer,
                                                       const std::vector<std::string>& protocols,
                                                       const sync::Context& ctx) {
  auto conn = ConnFor(peer);
  if (!conn) {
    auto info = peers_.Get(peer);
    if (!info || info->addrs.empty())
      return Fail(Error("libp2p: no connection to " + peer.ToString()));
    Error last;
    for (const auto& a : info->addrs) {
      // The peer id is appended so that Connect knows whom to expect and can reuse a connection
      // made in the meantime.
      auto full = Multiaddr::Parse(a.ToString() + "/p2p/" + peer.ToString());
      if (!full) continue;
      auto r = Connect(*full, ctx);
      if (r) break;
      last = r.error();
      if (ctx.Done()) return Fail(ctx.Err());
    }
    // Looked up again because Connect returns only the id, and the new connection may already have
    // closed. If so, `last` gives the latest dial error, when there was one.
    conn = ConnFor(peer);
    if (!conn) return Fail(last ? last : Error("libp2p: cannot reach " + peer.ToString()));
  }
  auto s = conn->session->OpenStream();
  if (!s) return Fail(s.error());
  auto watch = ResetOnCancel(ctx, *s);
  auto p = SelectOneOf(**s, protocols);
  if (!p) {
    (*s)->Reset();
    return Fail(Cause(ctx, p.error()));
  }
  (*s)->set_protocol(*p);
  return *s;
}

// Opens a new stream for each ping and, like any NewStream call, may dial first. The result covers
// only the PingOnce exchange, not the dialling or negotiation. Only ctx bounds the wait.
Expected<std::chrono::nanoseconds> Host::Ping(const PeerId& peer, const sync::Context& ctx) {
  auto s = NewStream(peer, {kPingProtocol}, ctx);
  if (!s) return Fail(s.error());
  auto watch = ResetOnCancel(ctx, *s);
  auto rtt = PingOnce(**s);
  (*s)->Close();
  if (!rtt) return Fail(Cause(ctx, rtt.error()));
  return rtt;
}

void Host::PushIdentify() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return;
    conns = conns_;
  }
  for (auto& c : conns) {
    if (!peers_.Supports(c->peer, kIdentifyPushProtocol)) continue;
    // The message is built when the task runs, not when it is queued, so after several quick
    // handler changes even the first push carries the state at that moment. Capturing `c` keeps
    // the connection object alive until then.
    bool queued = work_.TrySubmit([this, c] {
      auto s = c->session->OpenStream();
      if (!s) return;
      auto [ctx, cancel] = sync::WithTimeout(stop_ctx_, kIdentifyTimeout);
      auto watch = ResetOnCancel(ctx, *s);
      if (!SelectOneOf(**s, {kIdentifyPushProtocol}) ||
          !(*s)->WriteLengthPrefixed(IdentifyFor(*c))) {
        (*s)->Reset();
      } else {
        (*s)->Close();
      }
      watch.Release();
      cancel();
    });
    // The push is news the peer may miss: it learns our protocols at its next identify.
    if (!queued)
      LogLimited("push", "libp2p: identify push to " + c->peer.ToString() +
                             " dropped: too much host work waiting");
  }
}

void Host::GoAway(const PeerId& peer) {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    if (c->peer == peer) c->session->GoAway(0);
  }
}

void Host::GoAwayAll() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns = conns_;
  }
  for (auto& c : conns) c->session->GoAway(0);
}

void Host::Disconnect(const PeerId& peer) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c->peer == peer) conns.push_back(c);
    }
  }
  // Closed outside mu_, which the close callback set in AddConn locks in order to delist the
  // connection.
  for (auto& c : conns) c->session->Close();
}

}  // namespace corvex::libp2p::host
