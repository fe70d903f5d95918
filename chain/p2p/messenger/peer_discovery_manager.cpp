/*
 * Carries peer connections from dial or accept through handshake and the peer table to loss and
 * redial. It owns the seed connector, the inbound listener and the discovery message handler, and
 * both connect paths meet in handshakeAndAddPeer, which attaches the message handlers, fills the
 * table and starts the peer. A connection error comes back through OnConnectionError, whose task
 * removes the peer and may dial it again. mutex_ guards the messenger pointer, the context and the
 * seed map, and is not held while calling the messenger. Start must store the context before any
 * part runs, because new peers and redials take it from there.
 */
#include "chain/p2p/messenger/peer_discovery_manager.h"

#include <algorithm>
#include <numeric>

#include "chain/log/sample.h"
#include "chain/p2p/logger.h"
#include "chain/p2p/messenger/peer_discovery_message_handler.h"
#include "chain/p2p/messenger/seed_peer_connector.h"
#include "chain/p2p/messenger/settings.h"

namespace corvex::p2p::messenger {

namespace {

constexpr int kNumBufferedConnections = 10;

// Used for accepted connections as well as dialed ones, as is DialConnectionConfig.
peer::PeerConfig DialPeerConfig() {
  return peer::PeerConfig{.HandshakeTimeout = std::chrono::seconds(10),
                          .DialTimeout = std::chrono::seconds(10)};
}

connection::ConnectionConfig DialConnectionConfig() {
  return connection::ConnectionConfig{.SendRate = 512000,
                                      .RecvRate = 512000,
                                      .PacketBatchSize = 10,
                                      .FlushThrottle = std::chrono::milliseconds(100),
                                      .PingTimeout = std::chrono::seconds(40),
                                      .MaxPendingPings = 3};
}

}  // namespace

// Shuffles from the back: each draw must fall in 0 to i-1. For n = 3, slot 2 is swapped with one
// of slots 0 to 2, then slot 1 with one of slots 0 and 1. An n of 0 or 1 draws nothing.
std::vector<size_t> RandomPermutation(size_t n) {
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), size_t{0});
  for (size_t i = n; i > 1; i--) std::swap(idx[i - 1], idx[log::ReseedAndDraw(i)]);
  return idx;
}

// A maximum of zero or less means no wait, and the draw is skipped, since it needs a positive
// bound.
std::chrono::milliseconds RandomDialWait(const DiscoveryTimings& t) {
  const int64_t max = t.maxDialWait.count();
  return std::chrono::milliseconds(max > 0 ? log::ReseedAndDraw(max) : 0);
}

PeerDiscoveryManagerConfig GetDefaultPeerDiscoveryManagerConfig() {
  return PeerDiscoveryManagerConfig{.MaxNumPeers = MaxNumPeers(),
                                    .SufficientNumPeers = MinNumPeers()};
}

Expected<std::unique_ptr<PeerDiscoveryManager>> CreatePeerDiscoveryManager(
    DiscoveryMessenger* messenger, const types::NodeInfo& nodeInfo,
    const std::string& addrBookFilePath, bool routabilityRestrict,
    const std::vector<std::string>& seedPeerNetAddressStrs, int externalPort,
    const std::string& networkProtocol, const std::string& localNetworkAddress, bool skipUPNP,
    peer::PeerTable* peerTable, PeerDiscoveryManagerConfig config) {
  (void)addrBookFilePath;
  (void)routabilityRestrict;
  (void)config;
  std::unique_ptr<PeerDiscoveryManager> m(new PeerDiscoveryManager(messenger, nodeInfo, peerTable));
  m->seedPeerOnly_ = SeedPeerOnly();
  // Set before the connector and the listener exist, so the rule for two connections to the same
  // peer is in place for the first AddPeer.
  peerTable->SetCrossedDialRule(m->nodeInfo_.PubKey.Address().Hex(), kCrossedDialWindow);
  auto connector = createSeedPeerConnector(m.get(), localNetworkAddress, seedPeerNetAddressStrs);
  if (!connector) return Fail(connector.error());
  m->seedPeerConnector_ = std::move(*connector);
  auto handler = createPeerDiscoveryMessageHandler(m.get(), localNetworkAddress);
  if (!handler) return Fail(handler.error());
  m->peerDiscMsgHandler_ = std::move(*handler);
  m->inboundPeerListener_ =
      createInboundPeerListener(m.get(), networkProtocol, localNetworkAddress, externalPort,
                                skipUPNP, kNumBufferedConnections);
  // The callback only logs; putting the peer into the table is the work of handshakeAndAddPeer.
  m->inboundPeerListener_->SetInboundCallback([](std::shared_ptr<peer::Peer> p, const Status& st) {
    if (!st) {
      Logger().Warnf("Inbound peer listener error: {}", st.error().message());
    } else if (p) {
      Logger().Infof("Inbound peer connected, ID: {}, from: {}", p->ID(),
                     p->GetConnection()->GetNetconn()->RemoteAddr());
    }
  });
  return m;
}

PeerDiscoveryManager::PeerDiscoveryManager(DiscoveryMessenger* messenger, types::NodeInfo nodeInfo,
                                           peer::PeerTable* peerTable)
    : messenger_(messenger), peerTable_(peerTable), nodeInfo_(std::move(nodeInfo)) {}

PeerDiscoveryManager::~PeerDiscoveryManager() {
  Stop();
  Wait();
  // The seeds' connections may still be calling into the parts below.
  std::map<std::string, std::shared_ptr<peer::Peer>> seeds;
  {
    std::lock_guard lock(mutex_);
    seeds.swap(seedPeers_);
  }
  seeds.clear();
}

// Null is accepted: SelfID then derives the ID from the node's public key, and new peers get no
// message handlers.
void PeerDiscoveryManager::SetMessenger(DiscoveryMessenger* messenger) {
  std::lock_guard lock(mutex_);
  messenger_ = messenger;
}

// Takes no lock, while redial tasks read timings_ from their own threads, so call it before Start.
void PeerDiscoveryManager::SetTimings(const DiscoveryTimings& t) { timings_ = t; }

Status PeerDiscoveryManager::Start(const sync::Context& ctx) {
  {
    auto [c, cancel] = sync::WithCancel(ctx);
    std::lock_guard lock(mutex_);
    ctx_ = c;
    cancel_ = cancel;
    started_ = true;
  }
  // A failure returns at once and leaves the parts started so far running; Stop and Wait, or the
  // destructor, end them. In seed-only mode the discovery message handler is not started at all.
  if (auto st = seedPeerConnector_->Start(context()); !st) return st;
  if (auto st = inboundPeerListener_->Start(context()); !st) return st;
  if (!seedPeerOnly_) {
    if (auto st = peerDiscMsgHandler_->Start(context()); !st) return st;
  }
  return {};
}

void PeerDiscoveryManager::Stop() {
  sync::CancelFunc cancel;
  {
    std::lock_guard lock(mutex_);
    cancel = cancel_;
  }
  // Cancelling first wakes redial tasks from their sleep, so they end instead of dialing again.
  if (cancel) cancel();
  // Any part may be null: when creation fails midway, destroying the half-built manager runs Stop
  // and Wait too.
  if (seedPeerConnector_) seedPeerConnector_->Stop();
  if (inboundPeerListener_) inboundPeerListener_->Stop();
  if (peerDiscMsgHandler_) peerDiscMsgHandler_->Stop();
}

void PeerDiscoveryManager::Wait() {
  if (seedPeerConnector_) seedPeerConnector_->Wait();
  if (inboundPeerListener_) inboundPeerListener_->Wait();
  if (peerDiscMsgHandler_) peerDiscMsgHandler_->Wait();
  // Waits for the tasks started through Go and OnConnectionError. A redial looks at the context
  // between attempts, so this can last until a running dial or handshake returns.
  wg_.Wait();
}

sync::Context PeerDiscoveryManager::context() {
  std::lock_guard lock(mutex_);
  return ctx_;
}

Status PeerDiscoveryManager::Go(std::function<void()> fn) { return wg_.Go(std::move(fn)); }

std::string PeerDiscoveryManager::SelfID() {
  DiscoveryMessenger* m;
  {
    std::lock_guard lock(mutex_);
    m = messenger_;
  }
  return m ? m->ID() : nodeInfo_.PubKey.Address().Hex();
}

// Callers must test the Status, not the pointer: after a failed handshake or a refusal by the
// table, the pair still holds the peer, already stopped. The pointer is null only when the peer
// could not be created.
std::pair<std::shared_ptr<peer::Peer>, Status> PeerDiscoveryManager::connectToOutboundPeer(
    std::shared_ptr<netutil::NetAddress> addr, bool persistent) {
  Logger().Debugf("Connecting to outbound peer: {}...", addr->String());
  auto p = peer::Peer::CreateOutboundPeer(addr, DialPeerConfig(), DialConnectionConfig());
  if (!p) {
    Logger().Debugf("Failed to create outbound peer: {}", p.error().message());
    return {nullptr, Fail(p.error())};
  }
  (*p)->SetPersistency(persistent);
  auto st = handshakeAndAddPeer(*p);
  if (!st) (*p)->Stop();  // a failed outbound connect leaves no connection open
  return {*p, st};
}

Expected<std::shared_ptr<peer::Peer>> PeerDiscoveryManager::connectWithInboundPeer(
    std::unique_ptr<net::TcpConn> conn, bool persistent) {
  Logger().Infof("Connecting with inbound peer: {}...", conn->RemoteAddr());
  auto p = peer::Peer::CreateInboundPeer(std::move(conn), DialPeerConfig(), DialConnectionConfig());
  if (!p) {
    Logger().Warnf("Failed to create inbound peer: {}", p.error().message());
    return Fail(p.error());
  }
  (*p)->SetPersistency(persistent);
  if (auto st = handshakeAndAddPeer(*p); !st) {
    (*p)->Stop();
    return Fail(st.error());
  }
  return *p;
}

// The common path of both directions. The order is handshake, seed flag, message handlers, table,
// start; on failure the caller stops the peer.
Status PeerDiscoveryManager::handshakeAndAddPeer(const std::shared_ptr<peer::Peer>& p) {
  if (auto st = p->Handshake(nodeInfo_); !st) {
    Logger().Warnf("Failed to handshake with peer, error: {}", st.error().message());
    return st;
  }
  // A peer without a network address is never taken for a seed.
  bool isSeed = p->NetAddress() && seedPeerConnector_->isASeedPeer(*p->NetAddress());
  p->SetSeed(isSeed);
  if (isSeed) {
    Logger().Infof("Handshaked with a seed peer: {}, isOutbound: {}", p->NetAddress()->String(),
                   p->IsOutbound());
  }
  DiscoveryMessenger* m;
  {
    std::lock_guard lock(mutex_);
    m = messenger_;
  }
  if (m) {
    // Done before the peer starts, so its first message already finds a handler.
    m->AttachMessageHandlersToPeer(p);
  } else {
    Logger().Warn("discMgr.messenger not set, cannot attach message handlers");
  }
  // Into the table before it starts: a connection that fails at once (a peer that floods
  // a channel nothing serves) must find itself there, or the lost-peer handling would
  // miss it and the dead peer would stay in the table for good.
  if (!peerTable_->AddPeer(p)) {
    // The table turns a peer away only when it keeps the other connection of a crossed
    // dial: the peer is connected, through that one.
    Logger().Warn("Failed to add peer to the peerTable");
    return Fail(kErrKeptCrossedConnection);
  }
  if (!p->Start(context())) {
    Logger().Warn("Failed to start peer");
    // Deletes by ID only if the table still holds this very object, as another connection to the
    // same peer may have taken the entry meanwhile.
    if (auto inTable = peerTable_->GetPeer(p->ID()); inTable == p) peerTable_->DeletePeer(p->ID());
    return Fail(Error("Failed to start peer"));
  }
  if (isSeed) {
    // A seed peer this one replaces goes after the lock: its connection's threads may be
    // waiting for it (SelfID, context).
    std::shared_ptr<peer::Peer> replaced;
    // Locals are destroyed in reverse order, so the lock, declared after replaced, is released
    // before the old peer goes.
    std::lock_guard lock(mutex_);
    auto& slot = seedPeers_[p->ID()];
    replaced = std::move(slot);
    slot = p;
  }
  return {};
}

// A lost seed still counts: HandlePeerWithErrors takes it out of the peer table, not out of
// seedPeers_.
bool PeerDiscoveryManager::isSeedPeer(const std::string& peerID) {
  std::lock_guard lock(mutex_);
  return seedPeers_.count(peerID) > 0;
}

std::vector<std::string> PeerDiscoveryManager::SeedPeerIDs() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, p] : seedPeers_) ids.push_back(id);
  return ids;
}

bool PeerDiscoveryManager::IsASeedPeerIgnoringPort(netutil::NetAddress& addr) {
  return seedPeerConnector_->isASeedPeerIgnoringPort(addr);
}

void PeerDiscoveryManager::OnConnectionError(std::weak_ptr<peer::Peer> weak) {
  auto p = weak.lock();
  if (!p) return;
  // Redialing sleeps and may take long, so it runs as a task and not on the reporting thread. The
  // lambda is mutable so that p can be moved out; a copy left in it would keep the old connection
  // alive through the redials.
  if (!wg_.Go([this, p]() mutable { HandlePeerWithErrors(std::move(p)); })) {
    // No thread to handle it: the peer is dropped, without the redials.
    peerTable_->DeletePeer(p->ID());
    p->Stop();
  }
}

void PeerDiscoveryManager::HandlePeerWithErrors(std::shared_ptr<peer::Peer> p) {
  auto found = peerTable_->GetPeer(p->ID());
  if (!found) {
    Logger().Warnf("HandlePeerWithErrors cannot find the peer: {}", p->ID());
    return;
  }
  const std::string remote = p->GetConnection()->GetNetconn()->RemoteAddr();
  const std::string lookedUp = found->GetConnection()->GetNetconn()->RemoteAddr();
  Logger().Infof("HandlePeerWithErrors, peerRemoteAddress: {}", remote);
  Logger().Infof("HandlePeerWithErrors, lookedUpPeerRemoteAddress: {}", lookedUp);
  if (remote != lookedUp) {
    Logger().Warn(
        "Will not reconnect, since peerRemoteAddress and lookedUpPeerRemoteAddress are not the "
        "same");
    return;
  }
  peerTable_->DeletePeer(p->ID());
  p->Stop();
  // This is normally a second reference to the same peer; keeping it would defeat the p.reset()
  // below.
  found.reset();

  // In seed-only mode only lost seeds are redialed here, otherwise only peers that are not seeds.
  // Peers that dialed in are not redialed in either mode.
  if (SeedPeerOnly() != p->IsSeed()) return;
  if (!p->IsOutbound()) return;
  auto addr = p->NetAddress();
  const std::string id = p->ID();
  Logger().Infof("Lost connection to peer {} with IP address {}, trying to re-connect", id,
                 addr->String());
  p.reset();  // the old connection goes now, not after the redials
  sync::Context ctx = context();
  Status last;
  for (int i = 0; i < kMaxRedialAttempts; i++) {
    if (ctx.Done()) return;
    // The new connection is marked persistent whatever the old one was.
    auto [np, st] = connectToOutboundPeer(addr, true);
    if (st) {
      Logger().Infof("Successfully re-connected to peer {}", id);
      return;
    }
    last = st;
    // The wait ends early with false once the context is cancelled, and the task then gives up
    // without the final warning.
    if (!sync::SleepFor(ctx, timings_.redialWait)) return;
  }
  Logger().Warnf("Failed to re-connect to peer {} with IP address {}: {}", id, addr->String(),
                 last.error().message());
}

}  // namespace corvex::p2p::messenger
