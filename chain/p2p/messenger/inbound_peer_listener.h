// InboundPeerListener: accepts TCP connections on the node's peer-to-peer port and
// decides which may become peers.
//
// Admission, per accepted connection:
//   - seed-only mode (p2p.seedPeerOnly): only IPs of seed addresses (any port) are
//     admitted, whatever the peer limit and the cool-off;
//   - otherwise the per-IP cool-off refuses an IP for 3 seconds after each admitted
//     connection and for 60 seconds after a failed handshake; then the peer limit
//     (p2p.maxNumPeers; Nimbar-type peers count only on a bootstrap node) refuses the
//     connection, or, with p2p.connectionFIFO, purges the oldest non-seed peer to make
//     room. So a connection the cool-off refuses has cost no peer its place.
// Each admitted connection is handed, on a thread of its own, to the owner's inbound
// connect, which runs the peer handshake and adds the peer to the table.
//
// Creation opens the socket (5 attempts, 1 second apart) and works out the internal and
// external address (a UPnP mapping on the gateway, else the first non-127 IPv4 address
// of this machine). A failure there ends the process. A failure to accept does not: it
// is logged and the loop tries again after a pause that grows from 5 ms to 1 second, so
// that running out of descriptors for a moment loses the listener nothing.
//
// Thread safety: Start, Stop and Wait may be called from any thread; the accept thread
// and the handshake threads share the cool-off pool, which locks itself. The owner must
// outlive the listener's threads (Stop, then Wait).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "chain/p2p/messenger/cool_off_pool.h"
#include "chain/p2p/netutil/net_address.h"
#include "chain/p2p/peer/peer.h"
#include "chain/p2p/peer/peer_table.h"
#include "platform/error/error.h"
#include "platform/net/tcp.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::p2p::messenger {

// Called after every inbound connect attempt with the peer (null on some failures) and
// the attempt's status.
using InboundCallback = std::function<void(std::shared_ptr<peer::Peer>, const Status&)>;

struct InboundPeerListenerConfig {
  int numBufferedConnections = 10;
};

inline constexpr int tryListenSeconds = 5;
inline constexpr int defaultExternalPort = 7650;
inline constexpr size_t kCoolOffPoolSize = 100000;

// What the listener needs of the discovery manager that owns it.
class InboundPeerOwner {
 public:
  virtual ~InboundPeerOwner() = default;
  virtual peer::PeerTable* GetPeerTable() = 0;
  // Whether the address's IP is the IP of a seed address, whatever the ports.
  virtual bool IsASeedPeerIgnoringPort(netutil::NetAddress& addr) = 0;
  // Runs the handshake on the accepted connection and adds the peer; the connection is
  // closed when it fails.
  virtual Expected<std::shared_ptr<peer::Peer>> ConnectWithInboundPeer(
      std::unique_ptr<net::TcpConn> conn, bool persistent) = 0;
};

class InboundPeerListener {
 public:
  // The cool-off times; tests shorten them.
  struct CoolOff {
    std::chrono::milliseconds admitted{std::chrono::seconds(3)};
    std::chrono::milliseconds failedHandshake{std::chrono::seconds(60)};
  };

  ~InboundPeerListener();
  InboundPeerListener(const InboundPeerListener&) = delete;
  InboundPeerListener& operator=(const InboundPeerListener&) = delete;

  [[nodiscard]] Status Start(const sync::Context& ctx);
  // Ends the accept loop (the closed socket is no failure) and cancels the context.
  void Stop();
  // Waits for the accept thread and the handshake threads.
  void Wait();

  void SetInboundCallback(InboundCallback callback);
  std::shared_ptr<netutil::NetAddress> InternalAddress() const { return internalAddr_; }
  std::shared_ptr<netutil::NetAddress> ExternalAddress() const { return externalAddr_; }
  // "InboundPeerListener(@<external address>)"
  std::string String() const;
  // The port the socket is bound to.
  uint16_t ListenerPort() const { return netListener_->addr().port; }

  void SetCoolOff(CoolOff c) { coolOff_ = c; }
  CoolOffPool& coolOffPool() { return coolOffPool_; }

 private:
  friend std::unique_ptr<InboundPeerListener> createInboundPeerListener(
      InboundPeerOwner* discMgr, const std::string& protocol, const std::string& localAddr,
      int externalPort, bool skipUPNP, int numBufferedConnections);
  InboundPeerListener(InboundPeerOwner* discMgr, InboundPeerListenerConfig config);

  void ListenRoutine(const sync::Context& ctx);
  // Whether the connection from remote passes the seed-only rule, the cool-off and the
  // peer limit (writing the cool-off entry when it does).
  bool Admit(netutil::NetAddress& remote, const std::string& ip, bool seedPeerOnly,
             int64_t maxNumPeers);
  void HandleAdmitted(std::unique_ptr<net::TcpConn> conn, std::string ip);

  InboundPeerOwner* const discMgr_;
  std::unique_ptr<net::TcpListener> netListener_;
  std::shared_ptr<netutil::NetAddress> internalAddr_;
  std::shared_ptr<netutil::NetAddress> externalAddr_;
  mutable std::mutex mu_;  // guards inboundCallback_ and the lifecycle fields
  InboundCallback inboundCallback_;
  const InboundPeerListenerConfig config_;
  std::chrono::system_clock::time_point bootstrapNodePurgePeerTimer_;
  CoolOffPool coolOffPool_{kCoolOffPoolSize};
  CoolOff coolOff_;
  sync::CancelFunc cancel_;
  bool stopped_ = false;
  sync::TaskGroup wg_;          // the accept thread
  sync::TaskGroup handshakes_;  // one thread per admitted connection
};

// The external address by UPnP: the gateway that answers an SSDP search at `ssdp`, its
// external IP, and a lasting mapping of externalPort (7650 when 0) to the listener port;
// null on any failure (logged). An answer that names no IP still gets its mapping, and
// the address then has no IP.
std::shared_ptr<netutil::NetAddress> UpnpExternalAddress(const net::Endpoint& ssdp,
                                                         int externalPort, int listenerPort);

// Opens the socket on localAddr ("host:port") and works out the addresses. skipUPNP
// leaves the gateway alone. Ends the process on any failure, so it always returns a
// listener.
std::unique_ptr<InboundPeerListener> createInboundPeerListener(InboundPeerOwner* discMgr,
                                                               const std::string& protocol,
                                                               const std::string& localAddr,
                                                               int externalPort, bool skipUPNP,
                                                               int numBufferedConnections);

}  // namespace corvex::p2p::messenger
