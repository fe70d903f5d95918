// Messenger: the chain node's peer-to-peer network over encrypted, channel-multiplexed
// TCP connections. It assembles the NAT manager, the peer table, the node's NodeInfo and
// the peer discovery manager with its inbound listener; keeps the registry of channel
// handlers and attaches it to every new peer; and sends to one peer, to all peers, or to
// a sample of neighbours in which seed peers come first.
//
// Life: CreateMessenger (maps the port when p2p.natMapping is on, opens the peer table's
// store and the listening socket) -> RegisterMessageHandler for every channel the node
// serves -> Start (dials the seeds, accepts peers, runs discovery) -> Stop (ends every
// peer connection and the loops) -> Wait (joins every thread). Destroying a started
// messenger stops and waits first.
//
// Thread safety: RegisterMessageHandler before Start; every other operation from any
// thread once the messenger is made. Handlers run on the receiving connection's thread
// (see MessageHandler). Send, Broadcast and BroadcastToNeighbors never wait: the message
// joins each peer's bounded send queue, drained by that peer's own send thread, or is
// refused when the queue is full, so a slow peer holds up neither the caller nor the other
// peers and costs no thread. A broadcast encodes its message once for all peers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/crypto/keys/keys.h"
#include "chain/p2p/handler_registry.h"
#include "chain/p2p/messenger/nat_manager.h"
#include "chain/p2p/messenger/peer_discovery_manager.h"
#include "chain/p2p/network.h"
#include "chain/p2p/peer/peer_table.h"
#include "chain/p2p/types/node_info.h"
#include "platform/sync/task_group.h"

namespace corvex::p2p::messenger {

struct MessengerConfig {
  std::string addrBookFilePath;
  bool routabilityRestrict = false;
  bool skipUPNP = false;
  std::string networkProtocol = "tcp";

  void SetAddressBookFilePath(std::string path) { addrBookFilePath = std::move(path); }
};

// What tests and tools change about the node's messenger.
struct MessengerOptions {
  // The peer table's store; empty for <the configuration file's folder>/db/peer_table.
  std::string peerTablePath;
  // The address the listener binds; the node binds every interface.
  std::string listenHost = "0.0.0.0";
  DiscoveryTimings timings;
  InboundPeerListener::CoolOff coolOff;
  // Wraps every handler as it is registered, the messenger's own included (tests put a
  // latch in front of a real handler to drive an interleaving). None in the node.
  std::function<std::shared_ptr<MessageHandler>(std::shared_ptr<MessageHandler>)> interpose;
};

class Messenger : public Network, public DiscoveryMessenger {
 public:
  ~Messenger() override;
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  void SetPeerDiscoveryManager(std::unique_ptr<PeerDiscoveryManager> m);
  void SetNATManager(std::shared_ptr<NATManager> m);

  // Network
  std::shared_ptr<sync::Chan<bool>> Broadcast(const types::Message& message,
                                              bool skipNimbarNode) override;
  std::shared_ptr<sync::Chan<bool>> BroadcastToNeighbors(const types::Message& message,
                                                         int64_t maxNumPeersToBroadcast,
                                                         bool skipNimbarNode) override;
  std::string ID() override;
  bool PeerExists(const std::string& peerID) override;
  std::vector<std::string> PeerURLs(bool skipNimbarNode) override;
  std::vector<std::string> Peers(bool skipNimbarNode) override;
  void RegisterMessageHandler(std::shared_ptr<MessageHandler> msgHandler) override;
  bool Send(const std::string& peerID, const types::Message& message) override;
  Status Start(const sync::Context& ctx) override;
  void Stop() override;
  void Wait() override;

  // DiscoveryMessenger
  void AttachMessageHandlersToPeer(std::shared_ptr<peer::Peer> peer) override;

  // Up to maxNumPeers IDs: the seeds first (every seed ever added), then a random
  // sample of the other peers.
  std::vector<std::string> samplePeers(int64_t maxNumPeers, bool skipNimbarNode);

  PeerDiscoveryManager* discMgr() const { return discMgr_.get(); }
  NATManager* natMgr() const { return natMgr_.get(); }
  peer::PeerTable* peerTable() const { return peerTable_.get(); }
  const types::NodeInfo& nodeInfo() const { return nodeInfo_; }
  const MessengerConfig& config() const { return config_; }
  // The port the listener is bound to.
  uint16_t ListenPort() const;

 private:
  friend Expected<std::unique_ptr<Messenger>> CreateMessenger(
      const crypto::PrivateKey& privKey, const std::vector<std::string>& seedPeerNetAddresses,
      int port, const std::string& addrBookFilePath, bool routabilityRestrict, bool skipUPNP,
      const std::string& networkProtocol, const MessengerOptions& options);
  Messenger() = default;
  // The message's bytes by its channel's handler; null when it has none or they fail.
  std::shared_ptr<const std::vector<uint8_t>> Encode(const types::Message& message);

  // Declared so that, going in reverse, the peers (in the table) go before the parts
  // their connections call into.
  HandlerRegistry msgHandlerMap_;
  std::shared_ptr<NATManager> natMgr_;
  std::unique_ptr<PeerDiscoveryManager> discMgr_;
  std::unique_ptr<peer::PeerTable> peerTable_;
  types::NodeInfo nodeInfo_;
  MessengerConfig config_;
  std::function<std::shared_ptr<MessageHandler>(std::shared_ptr<MessageHandler>)> interpose_;
  std::mutex mu_;  // guards the lifecycle fields
  sync::CancelFunc cancel_;
  bool stopped_ = false;
};

// The node's messenger: port is p2p.port (0 picks a free port, which is then the port
// announced). Fails when a seed or the local address does not parse.
Expected<std::unique_ptr<Messenger>> CreateMessenger(
    const crypto::PrivateKey& privKey, const std::vector<std::string>& seedPeerNetAddresses,
    int port, const std::string& addrBookFilePath, bool routabilityRestrict, bool skipUPNP,
    const std::string& networkProtocol, const MessengerOptions& options = {});

}  // namespace corvex::p2p::messenger
