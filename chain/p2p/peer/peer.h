// Peer: one node to which the chain node holds a connection, with the direction it was
// made in, its network address, the NodeInfo it announced and its node type.
//
// Before a peer is used, Handshake runs on its raw connection:
//   1. both nodes write their NodeInfo (RLP [65-byte key, port]) and read the other's;
//   2. both write their chain ID, their node type as decimal text and "EOH", each an RLP
//      string, and read the other's: a peer on another chain is refused, one that sends
//      "EOH" at once keeps type 0 and skips the chain check, a type that is no number
//      counts as 1, and anything between the type and "EOH" is skipped;
//   3. the encrypted handshake (connection.h), after which the key it used must be the
//      key the NodeInfo announced, and the peer's first frame must check out under the
//      session's secrets (ConfirmSession): until then the key is claimed, not proven, and
//      the peer is not to be added anywhere.
// Sending and receiving run on separate threads in both exchanges, so neither node waits
// for the other to read first. What the peer sends up to its "EOH" is read through one
// RLP stream limited to 1024 bytes, and the whole handshake lies under the socket's
// deadline of HandshakeTimeout.
//
// Address: for an outbound peer the socket's remote IP and port, for an inbound one the
// socket's remote IP with the port its NodeInfo names; always an address of the peer's
// own, never the one it was dialled from (a seed list entry stays as configured).
//
// Thread safety: Handshake runs on the caller's thread before the peer is shared. The
// flags are set before the peer is shared; the address may be replaced (SetNetAddress,
// SetPort) and read from any thread, and an address once handed out is never changed.
// Send and the connection operations may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chain/common/channel_id.h"
#include "chain/common/node_type.h"
#include "chain/p2p/connection/connection.h"
#include "chain/p2p/netutil/net_address.h"
#include "chain/p2p/types/node_info.h"
#include "platform/error/error.h"
#include "platform/net/endpoint.h"
#include "platform/net/tcp.h"
#include "platform/sync/context.h"

namespace corvex::p2p::peer {

struct PeerConfig {
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(10);
};

// What the messenger gives every peer.
PeerConfig GetDefaultPeerConfig();

class Peer {
 public:
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Dials the address within DialTimeout.
  static Expected<std::shared_ptr<Peer>> CreateOutboundPeer(
      std::shared_ptr<netutil::NetAddress> peerAddr, PeerConfig peerConfig,
      connection::ConnectionConfig connConfig);
  static Expected<std::shared_ptr<Peer>> CreateInboundPeer(std::unique_ptr<net::TcpConn> netconn,
                                                           PeerConfig peerConfig,
                                                           connection::ConnectionConfig connConfig);

  // A peer whose handshake was done elsewhere (a replay, a test): its connection and
  // what the handshake learnt.
  static std::shared_ptr<Peer> CreatePeerWithInfo(std::unique_ptr<connection::Connection> c,
                                                  types::NodeInfo nodeInfo,
                                                  common::NodeType nodeType,
                                                  std::shared_ptr<netutil::NetAddress> addr,
                                                  bool outbound);

  // Reads this node's chain ID ("genesis.chainID") and type ("node.type") from the
  // process's configuration.
  Status Handshake(const types::NodeInfo& sourceNodeInfo);
  // The same with both given.
  Status Handshake(const types::NodeInfo& sourceNodeInfo, const std::string& chainID,
                   const std::string& nodeType);

  bool Start(const sync::Context& ctx);
  void Stop();
  void CancelConnection();
  void Wait() {}  // no thread joins the peer's group: it returns at once

  bool Send(common::ChannelIDEnum channelID, const std::any& message);
  bool AttemptToSend(common::ChannelIDEnum channelID, const std::any& message);
  bool CanSend(common::ChannelIDEnum channelID) const;

  // The EIP-55 text of the address of the announced key.
  std::string ID() const;
  connection::Connection* GetConnection() const { return connection_.get(); }
  std::string GetRemoteAddress() const { return remote_.ToString(); }
  bool IsOutbound() const { return isOutbound_; }
  common::NodeType NodeType() const { return nodeType_; }
  void SetPersistency(bool p) { isPersistent_ = p; }
  bool IsPersistent() const { return isPersistent_; }
  void SetSeed(bool s) { isSeed_ = s; }
  bool IsSeed() const { return isSeed_; }
  void SetNetAddress(std::shared_ptr<netutil::NetAddress> a);
  std::shared_ptr<netutil::NetAddress> NetAddress() const;
  const types::NodeInfo& NodeInfo() const { return nodeInfo_; }
  // The port of both the address (a new one with that port) and the NodeInfo.
  void SetPort(uint16_t port);

 private:
  Peer(std::unique_ptr<connection::Connection> c, net::Endpoint remote, bool outbound,
       PeerConfig config);
  static Expected<std::shared_ptr<Peer>> Make(std::unique_ptr<net::TcpConn> netconn, bool outbound,
                                              PeerConfig peerConfig,
                                              connection::ConnectionConfig connConfig);

  std::unique_ptr<connection::Connection> connection_;
  bool isPersistent_ = false;
  const bool isOutbound_;
  bool isSeed_ = false;
  mutable std::mutex addrMu_;  // guards netAddress_ (the pointer; the address is immutable)
  std::shared_ptr<netutil::NetAddress> netAddress_;
  types::NodeInfo nodeInfo_;
  common::NodeType nodeType_ = common::NodeTypeInvalid;
  const PeerConfig config_;
  const net::Endpoint remote_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
};

}  // namespace corvex::p2p::peer
