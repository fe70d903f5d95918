// Host: a peer-to-peer node on TCP. It has an identity key, listens and dials, secures each
// connection with Noise, multiplexes it with yamux, answers and runs identify (and identify
// push) and ping, keeps a peer store, and hands streams to the code above by protocol ID.
//
// Upgrade of every connection, in clear then inside Noise:
//   multistream "/noise" → Noise XX → multistream "/yamux/1.0.0" → yamux session
// Each stream then starts with multistream-select for its protocol. Right after a connection
// is up, the host opens identify to the peer, as the peer does to it.
//
// Threads, all started through the host's task group and work queues: one accepting thread
// per listener; the upgrades of inbound connections on a work queue of a few workers; per
// connection one yamux reader thread (and the secure channel's own reading and writing
// threads), and one that runs our identify of the peer; one thread per inbound stream whose
// protocol has a handler, once the protocol is agreed, for the handler, which may block as
// it likes. An inbound stream's negotiation takes no thread: the connection's reader answers
// the proposals as they arrive. So do the host's own small protocols: ping is echoed there,
// an identify push gathered there, and the answers to identify and the handling of pushes
// are tasks of a small work queue. A watcher thread resets the streams whose negotiation has
// run past its deadline and drops the connections stalled in mid-frame or on a write, and
// the surplus ones the connection manager picks. Handlers and callers may use the host from
// any thread. Stop ends everything and waits for every thread.
//
// Bounds: the resource manager (resource_manager.h) holds the host's connections, streams,
// descriptors and receive windows within the limits of the host, of each peer, of each
// connection and of what is being set up (connections in their upgrade, streams in
// negotiation); what does not fit is refused (a socket closed, a stream reset) and logged,
// a few lines per peer and minute at most. So the threads of the host are bounded by the
// connections and the inbound streams with a handler, never by what peers merely open.
//
// Blocking calls take a sync::Context: cancelling it ends the call (a dial or upgrade in
// progress is closed, a stream being negotiated is reset) with the context's error. Stop
// also ends every upgrade in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/host/conn_manager.h"
#include "platform/libp2p/host/identify.h"
#include "platform/libp2p/host/peer_store.h"
#include "platform/libp2p/host/ping.h"
#include "platform/libp2p/host/port_mapper.h"
#include "platform/libp2p/host/resource_manager.h"
#include "platform/libp2p/host/yamux.h"
#include "platform/libp2p/multiaddr.h"
#include "platform/libp2p/peer_id.h"
#include "platform/net/tcp.h"
#include "platform/sync/context.h"
#include "platform/sync/line_limiter.h"
#include "platform/sync/task_group.h"
#include "platform/sync/work_queue.h"

namespace corvex::libp2p::host {

inline constexpr char kNoiseProtocol[] = "/noise";
inline constexpr char kYamuxProtocol[] = "/yamux/1.0.0";

struct HostOptions {
  crypto::PrivateKey identity;
  std::vector<Multiaddr> listen;  // e.g. /ip4/127.0.0.1/tcp/0
  std::string agent_version = "corvex/0.1.0";
  std::string protocol_version = "ipfs/0.1.0";
  // Where the host's log lines go; stderr when unset. Never given secrets.
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds upgrade_timeout{10000};
  std::chrono::milliseconds dial_timeout{10000};
  // An inbound stream must agree on its protocol within this time (an identify push: have
  // its message in too), or it is reset.
  std::chrono::milliseconds negotiation_timeout{10000};
  // A peer that has begun a frame must have sent all of it within frame_timeout, and a
  // write to a peer must be taken within write_timeout, or the connection is dropped.
  std::chrono::milliseconds frame_timeout{30000};
  std::chrono::milliseconds write_timeout{60000};
  // What peers may make the host hold; ResourceLimits::Defaults() when unset.
  std::optional<ResourceLimits> limits;
  // The manager of connections; a BasicConnManager with its default marks when unset.
  std::shared_ptr<ConnManager> conn_manager;
  // NAT port mapping: started with the listen addresses, its external addresses announced
  // beside them. None when unset.
  std::shared_ptr<PortMapper> nat;
  // The bounds and clock of the peer store.
  PeerStoreOptions peer_store;
};

// Called with a negotiated inbound stream and the peer that opened it. The host closes the
// stream when the handler returns.
using StreamHandler = std::function<void(std::shared_ptr<YamuxStream>, const PeerId&)>;

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Status Start();
  void Stop();

  const PeerId& id() const { return id_; }
  // The addresses the host announces: the bound listen addresses (ports resolved; a
  // wildcard address as the interface addresses it accepts on), then those the NAT
  // port mapper has obtained.
  std::vector<Multiaddr> Addrs() const;

  void SetStreamHandler(const std::string& protocol, StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);
  // The protocols the host accepts, in order.
  std::vector<std::string> Protocols() const;

  // Dials `addr` unless already connected to its peer. When the address ends in /p2p/<id>,
  // the authenticated peer must be that one.
  Expected<PeerId> Connect(const Multiaddr& addr, const sync::Context& ctx = sync::Context());
  // A new stream to `peer` for the first of `protocols` it accepts (dialing the peer's
  // known addresses when not connected).
  Expected<std::shared_ptr<YamuxStream>> NewStream(const PeerId& peer,
                                                   const std::vector<std::string>& protocols,
                                                   const sync::Context& ctx = sync::Context());
  // One ping round trip on /ipfs/ping/1.0.0.
  Expected<std::chrono::nanoseconds> Ping(const PeerId& peer,
                                          const sync::Context& ctx = sync::Context());
  // Waits until our identify of `peer` has completed on a live connection.
  bool WaitIdentified(const PeerId& peer, std::chrono::milliseconds timeout);
  bool Connected(const PeerId& peer) const;
  // Whether a live connection to `peer` was dialled by this host.
  bool HasOutboundConn(const PeerId& peer) const;
  // The remote address of each open connection to `peer`.
  std::vector<Multiaddr> ConnRemoteAddrs(const PeerId& peer) const;
  // Sends our current identify to every connected peer that accepts pushes.
  void PushIdentify();
  // Go-away on every connection to `peer`; open streams go on, no new ones.
  void GoAway(const PeerId& peer);
  void Disconnect(const PeerId& peer);
  // Go-away on every connection: open streams go on, no new ones either way, and both
  // ends stop counting the peer as connected (Connected) from then on.
  void GoAwayAll();

  PeerStore& peer_store() { return peers_; }
  ConnManager& conn_manager() { return *opts_.conn_manager; }
  const ResourceManager& resources() const { return resources_; }

  // Called each time identify (the first of a connection, or a push) has told the peer store
  // what `peer` accepts: how a DHT learns of servers as they connect or change their mode.
  // Callbacks run on a host thread, one at a time, and must return quickly (hand the peer
  // on); they must not add or remove observers. Once RemoveIdentifyObserver returns, the
  // callback is not running and will not run again.
  using IdentifyObserver = std::function<void(const PeerId&)>;
  uint64_t AddIdentifyObserver(IdentifyObserver fn);
  void RemoveIdentifyObserver(uint64_t id);

  // Connection events: `handler` is called with the remote peer each time a connection is
  // up (a second connection to a known peer included), on the thread that set it up; it
  // must not block. Remove returns once no call of that handler is running.
  using ConnectedHandler = std::function<void(const PeerId&)>;
  uint64_t AddConnectedHandler(ConnectedHandler handler);
  void RemoveConnectedHandler(uint64_t id);
  // The same for each connection that has closed (by either side, or at Stop), called
  // once it is no longer listed, on the thread that saw it end; it must not block.
  uint64_t AddDisconnectedHandler(ConnectedHandler handler);
  void RemoveDisconnectedHandler(uint64_t id);
  // The private key the host holds for `peer`: its own identity key, none for other peers.
  std::optional<crypto::PrivateKey> PrivateKey(const PeerId& peer) const;

  // Bytes that crossed the sockets of the host's connections, as the socket saw them: the
  // upgrade (multistream, the Noise handshake), yamux framing and Noise encryption
  // included. Connections whose upgrade failed are not counted.
  struct ConnTraffic {
    PeerId peer;
    Multiaddr remote;
    bool outbound = false;
    net::Traffic traffic;
  };
  // One entry per live connection.
  std::vector<ConnTraffic> ConnectionTraffic() const;
  // The live connections to `peer`, summed.
  net::Traffic Traffic(const PeerId& peer) const;
  // Every connection the host has had, closed ones included.
  net::Traffic TotalTraffic() const;

 private:
  struct Conn {
    explicit Conn(Multiaddr r) : remote(std::move(r)) {}
    std::shared_ptr<YamuxSession> session;
    std::shared_ptr<ConnScope> scope;
    PeerId peer;
    std::optional<crypto::PublicKey> key;  // authenticated by Noise
    Multiaddr remote;
    bool outbound;
    std::chrono::steady_clock::time_point opened;
    std::shared_ptr<const net::TrafficMeter> traffic;
    std::atomic<int> inbound_pings{0};
    std::atomic<bool> identified{false};
  };
  // An inbound stream served by the connection's reader as its input arrives: while its
  // protocol is agreed, then as an identify push being gathered or a ping stream
  // (host_streams.cpp).
  struct Inbound;

  void Log(const std::string& line) const;
  // A line a peer can cause again and again: a few per key (the peer) and minute.
  void LogLimited(const std::string& key, const std::string& line);
  void AcceptLoop(net::TcpListener* listener);
  void UpgradeInbound(std::unique_ptr<net::TcpConn> tcp, std::shared_ptr<ConnScope> scope);
  Status AddConn(std::unique_ptr<SecureConn> sc, bool outbound, std::shared_ptr<ConnScope> scope);
  void RunIdentify(std::shared_ptr<Conn> conn);
  void HandleIdentify(std::shared_ptr<YamuxStream> s, const Conn& conn);
  std::vector<uint8_t> IdentifyFor(const Conn& conn);
  std::shared_ptr<Conn> ConnFor(const PeerId& peer) const;
  void NotifyIdentified(const PeerId& peer);

  // host_streams.cpp: inbound streams, and the watcher.
  void OnStream(const std::shared_ptr<Conn>& conn, std::shared_ptr<YamuxStream> s);
  void Advance(const std::shared_ptr<Inbound>& in);
  // With in->mu held: what the stream's input says next, per stage.
  enum class Next { kWait, kDone, kRefuse };
  Next Negotiate(Inbound& in, YamuxStream& s);
  Next Gather(Inbound& in, YamuxStream& s);
  Next Echo(Inbound& in, YamuxStream& s);
  // The protocol is agreed: the stream goes to its handler, or on to its next stage.
  Next Agreed(Inbound& in, const std::shared_ptr<YamuxStream>& s, const std::string& protocol);
  // The stream leaves the watch, its negotiation and ping counts given back; with in->mu held.
  void Settle(Inbound& in);
  // Resets the oldest stream in negotiation of the connection that holds the most of them,
  // when that is more than `newcomer` holds; false when there is none to take.
  bool EvictNegotiation(const Conn& newcomer);
  void WatchLoop();
  void Watch();
  std::chrono::milliseconds WatchPeriod() const;

  HostOptions opts_;
  PeerId id_;
  PeerStore peers_;
  ResourceManager resources_;
  sync::LineLimiter limited_lines_;
  // Cancelled by Stop: ends the upgrades in progress.
  sync::Context stop_ctx_;
  sync::CancelFunc stop_;

  mutable std::mutex mu_;
  std::condition_variable identified_cv_;
  std::map<std::string, StreamHandler> handlers_;
  std::vector<std::unique_ptr<net::TcpListener>> listeners_;
  std::vector<std::shared_ptr<Conn>> conns_;
  // Close callbacks of connections that have left conns_ and still touch the host.
  int closing_ = 0;
  std::condition_variable closing_cv_;
  // What the connections that left conns_ had moved.
  net::Traffic closed_traffic_;
  uint64_t record_seq_ = 0;

  // Held while observers run, so that removing one waits for a call in progress.
  std::mutex observers_mu_;
  std::map<uint64_t, IdentifyObserver> observers_;
  uint64_t next_observer_ = 1;
  bool started_ = false, stopping_ = false;

  // Guards connected_ and disconnected_; held while the handlers run, so removal waits
  // for a call under way.
  std::mutex connected_mu_;
  std::map<uint64_t, ConnectedHandler> connected_;
  std::map<uint64_t, ConnectedHandler> disconnected_;
  uint64_t next_connected_id_ = 1;

  // The inbound streams under the watch of their deadline.
  std::mutex inbound_mu_;
  std::map<const YamuxStream*, std::shared_ptr<Inbound>> watched_;

  // Last members: destroyed (and so joined) first, while everything the tasks use lives.
  // The upgrades of inbound connections, and the host's short protocol tasks.
  sync::WorkQueue upgrades_;
  sync::WorkQueue work_;
  sync::TaskGroup tasks_;
};

}  // namespace corvex::libp2p::host
