// SeedPeerConnector: dials the configured seed addresses and the peer addresses the peer
// table persisted, at start, and again whenever the node has lost its seeds: every 30
// minutes one random seed that is not connected, or, in seed-only mode, every 6 seconds
// every seed that is not connected.
//
// Each dial waits a random 0 to 2999 ms first and then offers its outcome to Connected
// without waiting (a full queue drops it: nothing in the node reads it).
//
// Thread safety: Start, Stop and Wait from any thread; the seed list is fixed at creation.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/p2p/netutil/net_address.h"
#include "platform/error/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::p2p::messenger {

class PeerDiscoveryManager;

class SeedPeerConnector {
 public:
  SeedPeerConnector(const SeedPeerConnector&) = delete;
  SeedPeerConnector& operator=(const SeedPeerConnector&) = delete;
  ~SeedPeerConnector();

  Status Start(const sync::Context& ctx);
  void Stop();
  void Wait();

  // Starts one dial thread per seed and persisted address and returns.
  void connectToSeedPeers();
  // One check of the loop: whether the node lost its seeds, and the dials if so.
  void checkSeedPeers();
  bool isASeedPeer(netutil::NetAddress& addr);
  bool isASeedPeerIgnoringPort(netutil::NetAddress& addr);

  const std::vector<std::shared_ptr<netutil::NetAddress>>& seedPeerNetAddresses() const {
    return seedPeerNetAddresses_;
  }
  sync::Chan<bool>& Connected() { return *connected_; }

 private:
  friend Expected<std::unique_ptr<SeedPeerConnector>> createSeedPeerConnector(
      PeerDiscoveryManager* discMgr, const std::string& selfNetAddressStr,
      const std::vector<std::string>& seedPeerNetAddressStrs);
  explicit SeedPeerConnector(PeerDiscoveryManager* discMgr) : discMgr_(discMgr) {}

  // After a random wait; unlessConnected skips an address that a peer of the table has.
  void Dial(std::shared_ptr<netutil::NetAddress> addr, bool unlessConnected);
  void CheckLoop(const sync::Context& ctx);

  PeerDiscoveryManager* const discMgr_;
  std::shared_ptr<netutil::NetAddress> selfNetAddress_;
  std::vector<std::shared_ptr<netutil::NetAddress>> seedPeerNetAddresses_;
  std::unique_ptr<sync::Chan<bool>> connected_;
  std::mutex mu_;  // guards ctx_ and cancel_ between Start and Stop
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  sync::TaskGroup wg_;
};

Expected<std::unique_ptr<SeedPeerConnector>> createSeedPeerConnector(
    PeerDiscoveryManager* discMgr, const std::string& selfNetAddressStr,
    const std::vector<std::string>& seedPeerNetAddressStrs);

}  // namespace corvex::p2p::messenger
