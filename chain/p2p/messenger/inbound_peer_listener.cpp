/*
 * Brings up the node's inbound port and carries each connection from accept to handshake. The
 * factory binds the socket and settles both addresses before Start launches the accept thread.
 * That thread runs Admit on each connection and hands those that pass to a handshake task, so a
 * slow handshake doesn't hold up accepting. The two stages share the cool-off pool: Admit writes a
 * short entry, and a failed handshake replaces it with a longer one. Shutting down takes Stop,
 * then Wait, which the destructor also does.
 */
#include "chain/p2p/messenger/inbound_peer_listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "chain/p2p/logger.h"
#include "chain/p2p/messenger/peer_discovery_manager.h"
#include "chain/p2p/messenger/settings.h"
#include "chain/p2p/netutil/upnp.h"
#include "platform/net/accept_loop.h"
#include "platform/net/errors.h"
#include "platform/net/host_port.h"

namespace corvex::p2p::messenger {

namespace {

std::optional<int> ParseDecimal(const std::string& s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits a port: "7001" gives 7001, while "", "70x", "-1" and
  // "65536" give nullopt. The end check is what catches "70x", where from_chars succeeds after two
  // digits.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

std::shared_ptr<netutil::NetAddress> UpnpExternalAddress(const net::Endpoint& ssdp,
                                                         int externalPort, int listenerPort) {
  Logger().Info("Getting UPNP external address");
  auto nat = netutil::Discover(ssdp);
  if (!nat) {
    Logger().Infof("Could not perform UPNP discover: {}", nat.error().message());
    return nullptr;
  }
  auto ip = (*nat)->GetExternalAddress();
  if (!ip) {
    Logger().Infof("Could not get UPNP external address: {}", ip.error().message());
    return nullptr;
  }
  if (externalPort == 0) externalPort = defaultExternalPort;
  auto mapped = (*nat)->AddPortMapping("tcp", externalPort, listenerPort, "corvex", 0);
  if (!mapped) {
    Logger().Infof("Could not add UPNP port mapping: {}", mapped.error().message());
    return nullptr;
  }
  // The address carries the port that AddPortMapping returned, which need not be the one asked
  // for.
  auto external = netutil::NewNetAddressIPPort(*ip, static_cast<uint16_t>(*mapped));
  Logger().Infof("Got UPNP external address: {}", external->String());
  return external;
}

std::unique_ptr<InboundPeerListener> createInboundPeerListener(InboundPeerOwner* discMgr,
                                                               const std::string& protocol,
                                                               const std::string& localAddr,
                                                               int externalPort, bool skipUPNP,
                                                               int numBufferedConnections) {
  (void)protocol;  // TCP is the only protocol the socket layer listens on
  auto hp = net::SplitHostPortText(localAddr);
  if (!hp) {
    Logger().Fatalf("failed to split host and port for: {}, err: missing port in address",
                    localAddr);
  }
  auto port = ParseDecimal(hp->second);
  if (!port) {
    Logger().Fatalf("failed to extract port for: {}, err: invalid syntax", localAddr);
  }
  std::unique_ptr<InboundPeerListener> l(
      new InboundPeerListener(discMgr, InboundPeerListenerConfig{numBufferedConnections}));

  net::Endpoint bind{hp->first.empty() ? "0.0.0.0" : hp->first, static_cast<uint16_t>(*port)};
  std::unique_ptr<net::TcpListener> sock;
  Error lastErr;
  for (int i = 0; i < tryListenSeconds; i++) {
    auto s = net::TcpListener::Listen(bind);
    if (s) {
      sock = std::move(*s);
      break;
    }
    lastErr = s.error();
    // No sleep follows the last attempt, so five failures cost four pauses, about 4 seconds,
    // before the process ends.
    if (i < tryListenSeconds - 1) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!sock) Logger().Fatalf("Failed to initiate net listener: {}", lastErr.message());
  l->netListener_ = std::move(sock);

  const net::Endpoint& actual = l->netListener_->addr();
  Logger().Infof("Local network listener, ip: {}, port: {}", actual.ip, actual.port);
  // Taken from the bound socket, not from localAddr: with port 0 the system picks the port, and
  // the mapping and the external address need the real one. The internal address below keeps the
  // port as written in localAddr.
  const int listenerPort = actual.port;

  auto internal = netutil::NewNetAddressString(localAddr);
  if (!internal) {
    Logger().Fatalf("Failed to get internal network address: {}", internal.error().message());
  }
  l->internalAddr_ = *internal;

  if (!skipUPNP && (hp->first.empty() || hp->first == "0.0.0.0")) {
    l->externalAddr_ = UpnpExternalAddress(netutil::kSsdpEndpoint, externalPort, listenerPort);
  }
  // Reached both when UPnP was skipped and when it failed, so a gateway problem alone doesn't end
  // the process.
  if (!l->externalAddr_) {
    auto ip = netutil::LocalIPv4();
    if (ip) {
      l->externalAddr_ =
          netutil::NewNetAddressIPPort(netutil::ParseIP(*ip), static_cast<uint16_t>(listenerPort));
    } else if (ip.error().message() != "cannot find local IP address") {
      Logger().Fatalf("Could not fetch interface addresses: {}", ip.error().message());
    }
  }
  if (!l->externalAddr_) Logger().Fatal("Could not determine external address!");
  l->bootstrapNodePurgePeerTimer_ = std::chrono::system_clock::now();
  return l;
}

InboundPeerListener::InboundPeerListener(InboundPeerOwner* discMgr,
                                         InboundPeerListenerConfig config)
    : discMgr_(discMgr), config_(config) {}

InboundPeerListener::~InboundPeerListener() {
  Stop();
  Wait();
}

Status InboundPeerListener::Start(const sync::Context& ctx) {
  auto [c, cancel] = sync::WithCancel(ctx);
  {
    // Stored before the thread starts, so a Stop that follows Start finds a cancel function to
    // call.
    std::lock_guard lock(mu_);
    cancel_ = cancel;
  }
  return wg_.Go([this, c = c] { ListenRoutine(c); });
}

void InboundPeerListener::Stop() {
  sync::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancel = cancel_;
  }
  // Both calls run on a copy taken under mu_ but outside the lock, so nothing they set off can
  // block on it. Before Start the cancel function is empty and is skipped.
  if (netListener_) netListener_->Close();
  if (cancel) cancel();
}

void InboundPeerListener::Wait() {
  // The order matters: the accept thread is what adds handshake tasks, so once it has ended no new
  // one can appear while handshakes_ is waited for.
  wg_.Wait();
  handshakes_.Wait();
}

void InboundPeerListener::SetInboundCallback(InboundCallback callback) {
  std::lock_guard lock(mu_);
  inboundCallback_ = std::move(callback);
}

std::string InboundPeerListener::String() const {
  return fmt::format("InboundPeerListener(@{})", externalAddr_ ? externalAddr_->String() : "");
}

void InboundPeerListener::ListenRoutine(const sync::Context& ctx) {
  // Both values are read once and hold for the whole routine, whereas Admit asks for
  // IsBootstrapNode and ConnectionFIFO again when it reaches the peer limit.
  const bool seedPeerOnly = SeedPeerOnly();
  const int64_t maxNumPeers = MaxNumPeers();
  Logger().Infof("InboundPeerListener listen routine started, seedPeerOnly set to {}",
                 seedPeerOnly);
  // At most p2p.maxConnections accepted connections open at once. Running out of
  // descriptors or buffers is passing: the loop keeps the port and tries again.
  (void)net::AcceptLoop(
      *netListener_, ctx,
      [&](std::unique_ptr<net::TcpConn> conn) {
        auto remote = netutil::NewNetAddressWithEnforcedPort(conn->remote_addr(), -1);
        std::string ip = conn->remote_addr().ip;
        if (!Admit(*remote, ip, seedPeerOnly, maxNumPeers)) {
          conn->Close();
          return;
        }
        // Go takes a copyable function: the socket travels as a raw pointer, and the task
        // always runs (even after a stop), so it is never leaked; when no thread can be
        // had for it, the socket comes back here and is closed.
        net::TcpConn* raw = conn.release();
        if (!handshakes_.Go(
                [this, raw, ip] { HandleAdmitted(std::unique_ptr<net::TcpConn>(raw), ip); })) {
          std::unique_ptr<net::TcpConn>(raw)->Close();
        }
      },
      {.max_connections = static_cast<size_t>(std::max<int64_t>(MaxConnections(), 1)),
       .on_error = [](const Error& e) { Logger().Errorf("net listener error: {}", e.message()); }});
}

bool InboundPeerListener::Admit(netutil::NetAddress& remote, const std::string& ip,
                                bool seedPeerOnly, int64_t maxNumPeers) {
  // This branch returns before any cool-off entry is written, though a seed's failed handshake
  // still writes one in HandleAdmitted.
  if (seedPeerOnly) {
    if (!discMgr_->IsASeedPeerIgnoringPort(remote)) {
      Logger().Debugf("{} is not a seed peer, ignore inbound connection request", remote.String());
      return false;
    }
    Logger().Infof("Accept inbound connection from seed peer {}", remote.String());
    return true;
  }
  // The cool-off first: a connection it refuses must not have cost a peer its place.
  auto now = CoolOffPool::Clock::now();
  if (coolOffPool_.Refuses(ip, now)) {
    Logger().Debugf("Rejecting aggressive connection from {}", remote.String());
    return false;
  }
  peer::PeerTable* table = discMgr_->GetPeerTable();
  const bool skipNimbarNode = !IsBootstrapNode();
  // The limit is reached at equality: with a maximum of 64, a connection arriving at 63 peers
  // passes and one arriving at 64 does not.
  if (static_cast<int64_t>(table->GetTotalNumPeers(skipNimbarNode)) >= maxNumPeers) {
    if (!ConnectionFIFO()) {
      Logger().Debugf("Max peers limit {} reached, ignore inbound connection request from {}",
                      maxNumPeers, remote.String());
      return false;
    }
    // When the table has nobody to purge, the connection is still admitted.
    if (auto purged = table->PurgeOldestPeer()) {
      purged->Stop();
      Logger().Infof("Purged old peer {} to make room for inbound connection request from {}",
                     purged->ID(), remote.String());
    }
  }
  // Written before the handshake starts, so a second connection from the same IP is refused while
  // the first is still shaking hands. With the default 3 seconds, an admission at second 10
  // refuses the IP until second 13, when it passes again.
  coolOffPool_.Add(ip, now + coolOff_.admitted);
  return true;
}

void InboundPeerListener::HandleAdmitted(std::unique_ptr<net::TcpConn> conn, std::string ip) {
  auto p = discMgr_->ConnectWithInboundPeer(std::move(conn), true);
  Status st;
  std::shared_ptr<peer::Peer> peer;
  if (p) {
    peer = *p;
  } else if (p.error().Is(kErrKeptCrossedConnection)) {
    // The peer is connected through its other connection: no failed handshake.
    st = Fail(p.error());
  } else {
    st = Fail(p.error());
    // Counted from the failure, not from the accept: a handshake that fails 5 seconds in keeps the
    // IP out until 65 seconds after its admission.
    coolOffPool_.Add(ip, CoolOffPool::Clock::now() + coolOff_.failedHandshake);
    Logger().Debugf("Backing off from invalid handshake {}", ip);
    // The connection went with the failed attempt, which closed it.
  }
  InboundCallback cb;
  {
    // The callback is copied so that it runs without mu_ and may itself call SetInboundCallback.
    // Handshake threads can call it at the same time, so it must cope with that.
    std::lock_guard lock(mu_);
    cb = inboundCallback_;
  }
  if (cb) cb(peer, st);
}

}  // namespace corvex::p2p::messenger
