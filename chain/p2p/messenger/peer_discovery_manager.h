// PeerDiscoveryManager: finds the node its peers and keeps it connected. It owns the seed
// connector (dials the seeds and the persisted peers), the address exchange on channel 8
// and the inbound listener, and holds what they share: the outbound and inbound connect,
// the handshake that adds a peer to the table, the map of seed peers and the handling of
// a peer whose connection failed (up to three redials, 3 seconds apart).
//
// Life: CreatePeerDiscoveryManager (opens the listening socket) -> SetMessenger -> Start
// (dials the seeds, starts the listener and, outside seed-only mode, the 30-second
// discovery pulse) -> Stop (cancels the context every peer runs under and ends the
// loops) -> Wait (joins every thread the manager started).
//
// Thread safety: after Start every method may be called from any thread. The messenger,
// the peer table and the node info must outlive the manager's threads (Stop, then Wait).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chain/p2p/messenger/inbound_peer_listener.h"
#include "chain/p2p/netutil/net_address.h"
#include "chain/p2p/peer/peer.h"
#include "chain/p2p/peer/peer_table.h"
#include "chain/p2p/types/node_info.h"
#include "platform/error/error.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::p2p::messenger {

class SeedPeerConnector;
class PeerDiscoveryMessageHandler;

// What the manager needs of the messenger that owns it.
class DiscoveryMessenger {
 public:
  virtual ~DiscoveryMessenger() = default;
  virtual std::string ID() = 0;
  // Installs the messenger's channel handlers and the manager's error handler on a new
  // peer's connection, before the peer starts.
  virtual void AttachMessageHandlersToPeer(std::shared_ptr<peer::Peer> peer) = 0;
};

struct PeerDiscoveryManagerConfig {
  int64_t MaxNumPeers = 64;
  int64_t SufficientNumPeers = 32;
};
// p2p.maxNumPeers and p2p.minNumPeers, read afresh at every call.
PeerDiscoveryManagerConfig GetDefaultPeerDiscoveryManagerConfig();

// The periods and waits of discovery; tests shorten them.
struct DiscoveryTimings {
  std::chrono::milliseconds pulse{std::chrono::seconds(30)};
  std::chrono::milliseconds lowConnectivityCheck{std::chrono::seconds(1800)};
  std::chrono::milliseconds highConnectivityCheck{std::chrono::seconds(6)};
  // Dials wait a random whole number of milliseconds below this.
  std::chrono::milliseconds maxDialWait{3000};
  std::chrono::milliseconds redialWait{std::chrono::seconds(3)};
};

inline constexpr int requestPeersAddressesPercent = 25;
inline constexpr int peersAddressesSubSamplingPercent = 50;
inline constexpr int kMaxRedialAttempts = 3;
// How long after a peer joins a connection of the other direction from it counts as the
// other half of a crossed dial (see PeerTable): the handshake's time limit.
inline constexpr std::chrono::seconds kCrossedDialWindow{10};
// handshakeAndAddPeer's error when the peer table kept the other connection of a crossed
// dial: the peer is connected, so this is no failed handshake.
inline const Error kErrKeptCrossedConnection{"Failed to add peer to the peerTable"};

class PeerDiscoveryManager : public InboundPeerOwner {
 public:
  ~PeerDiscoveryManager() override;
  PeerDiscoveryManager(const PeerDiscoveryManager&) = delete;
  PeerDiscoveryManager& operator=(const PeerDiscoveryManager&) = delete;

  void SetMessenger(DiscoveryMessenger* messenger);
  // The port announced in handshakes, when the listener picked a free one. Before Start.
  void SetNodeInfoPort(uint16_t port) { nodeInfo_.Port = port; }
  // Before Start.
  void SetTimings(const DiscoveryTimings& t);

  Status Start(const sync::Context& ctx);
  void Stop();
  void Wait();

  // Dials the address and adds the peer; the peer is returned also when its handshake
  // failed (its socket is closed then).
  std::pair<std::shared_ptr<peer::Peer>, Status> connectToOutboundPeer(
      std::shared_ptr<netutil::NetAddress> addr, bool persistent);
  Expected<std::shared_ptr<peer::Peer>> connectWithInboundPeer(std::unique_ptr<net::TcpConn> conn,
                                                               bool persistent);
  Status handshakeAndAddPeer(const std::shared_ptr<peer::Peer>& p);
  bool isSeedPeer(const std::string& peerID);
  // The IDs of every seed peer ever added.
  std::vector<std::string> SeedPeerIDs();
  // The lost-peer handling for a peer whose connection failed. Blocking: it may redial.
  void HandlePeerWithErrors(std::shared_ptr<peer::Peer> p);
  // The error handler the messenger installs on every peer's connection: runs
  // HandlePeerWithErrors on a thread of the manager, so that the failed connection's own
  // thread is never the one that lets the peer go.
  void OnConnectionError(std::weak_ptr<peer::Peer> p);

  // InboundPeerOwner
  peer::PeerTable* GetPeerTable() override { return peerTable_; }
  bool IsASeedPeerIgnoringPort(netutil::NetAddress& addr) override;
  Expected<std::shared_ptr<peer::Peer>> ConnectWithInboundPeer(std::unique_ptr<net::TcpConn> conn,
                                                               bool persistent) override {
    return connectWithInboundPeer(std::move(conn), persistent);
  }

  InboundPeerListener* inboundPeerListener() const { return inboundPeerListener_.get(); }
  SeedPeerConnector* seedPeerConnector() const { return seedPeerConnector_.get(); }
  PeerDiscoveryMessageHandler* peerDiscMsgHandler() const { return peerDiscMsgHandler_.get(); }
  std::shared_ptr<PeerDiscoveryMessageHandler> peerDiscMsgHandlerShared() const {
    return peerDiscMsgHandler_;
  }
  const DiscoveryTimings& timings() const { return timings_; }
  // The node's own ID: the messenger's, or that of the node info without one.
  std::string SelfID();
  // The context of Start, under which peers and dials run.
  sync::Context context();
  // Runs fn on a thread of the manager's (dials, lost-peer handling); an error of kind
  // sync::kErrThreadStart when no thread can be had (fn is then dropped unrun).
  [[nodiscard]] Status Go(std::function<void()> fn);

 private:
  friend Expected<std::unique_ptr<PeerDiscoveryManager>> CreatePeerDiscoveryManager(
      DiscoveryMessenger* messenger, const types::NodeInfo& nodeInfo,
      const std::string& addrBookFilePath, bool routabilityRestrict,
      const std::vector<std::string>& seedPeerNetAddressStrs, int externalPort,
      const std::string& networkProtocol, const std::string& localNetworkAddress, bool skipUPNP,
      peer::PeerTable* peerTable, PeerDiscoveryManagerConfig config);
  PeerDiscoveryManager(DiscoveryMessenger* messenger, types::NodeInfo nodeInfo,
                       peer::PeerTable* peerTable);

  DiscoveryMessenger* messenger_;
  peer::PeerTable* const peerTable_;
  types::NodeInfo nodeInfo_;
  std::map<std::string, std::shared_ptr<peer::Peer>> seedPeers_;
  std::mutex mutex_;  // guards seedPeers_, messenger_, ctx_ and cancel_
  bool seedPeerOnly_ = false;
  std::unique_ptr<SeedPeerConnector> seedPeerConnector_;
  std::shared_ptr<PeerDiscoveryMessageHandler> peerDiscMsgHandler_;
  std::unique_ptr<InboundPeerListener> inboundPeerListener_;
  DiscoveryTimings timings_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  bool started_ = false;
  sync::TaskGroup wg_;  // dials and lost-peer handling
};

// Parses the seeds and the local address and creates the parts; the address-book path,
// routabilityRestrict and config are accepted and not used. An address that does not
// parse is an error (logged). Creating the listener ends the process on its failures.
Expected<std::unique_ptr<PeerDiscoveryManager>> CreatePeerDiscoveryManager(
    DiscoveryMessenger* messenger, const types::NodeInfo& nodeInfo,
    const std::string& addrBookFilePath, bool routabilityRestrict,
    const std::vector<std::string>& seedPeerNetAddressStrs, int externalPort,
    const std::string& networkProtocol, const std::string& localNetworkAddress, bool skipUPNP,
    peer::PeerTable* peerTable, PeerDiscoveryManagerConfig config);

// A random wait below t.maxDialWait, in whole milliseconds.
std::chrono::milliseconds RandomDialWait(const DiscoveryTimings& t);

// A uniform random permutation of 0..n-1 from the process-wide generator.
std::vector<size_t> RandomPermutation(size_t n);

}  // namespace corvex::p2p::messenger
