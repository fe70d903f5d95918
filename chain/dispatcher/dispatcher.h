// Dispatcher: the node service's one door to the peer-to-peer network. The sync manager
// and the uptime miner send sync messages through it; the RPC service reads the node's
// ID and its peers through it.
//
// It holds two network slots: a p2p::Network (the TCP messenger) and a LibP2PNetwork,
// either of which may be empty. Lookups ask the first filled slot; sends go to both.
//
// A send with peer IDs hands the message to each peer in turn, on the caller's thread:
// the TCP messenger queues it without waiting, so a peer whose queue is full holds up
// neither the caller nor the other peers, and no send costs a thread. The libp2p slot's
// Send may wait (for room on the peer's stream, or for a stream to open), and holds up
// the caller and the peers after it meanwhile. A refusal by the first slot is logged at
// debug level and dropped. A send without peer IDs is routed by operation and channel:
//
//   SendData      2                        all peers            Nimbar nodes kept
//   SendData      4, 12                    neighbours           Nimbar nodes kept
//   SendData      10                       neighbours           Nimbar nodes left out
//   SendData      every other (3, 13 ...)  all peers            Nimbar nodes left out
//   GetInventory, GetData                  neighbours           Nimbar nodes left out
//   SendInventory                          neighbours           Nimbar nodes kept
//
// "neighbours" means at most p2p.maxNumPeersToBroadcast peers, read at every send.
//
// Thread safety: every method may be called from any thread after construction. The
// slots never change; Start and Stop guard the context with a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/dispatcher/libp2p_network.h"
#include "chain/netsync/types/sync_message.h"
#include "chain/p2p/network.h"
#include "chain/p2p/types/message.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/sync/context.h"
#include "platform/sync/waitgroup.h"

namespace corvex::dispatcher {

class Dispatcher {
 public:
  // Either slot may be null. Settings are read from *cfg, which must outlive this.
  Dispatcher(std::shared_ptr<p2p::Network> p2pnet, std::shared_ptr<LibP2PNetwork> p2plnet,
             config::Reader* cfg = &config::Global());
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the filled slots with a context derived from ctx: the first slot's error is
  // returned at once (the second is then not started), else the second slot's.
  Status Start(const sync::Context& ctx);
  // Cancels the context of Start; the networks end their work when they see it.
  void Stop();
  // Waits for the networks, then for the dispatcher's own wait group.
  void Wait();

  // The node's peer ID: the first slot's, else the second's, else "".
  std::string ID();
  // The second slot's ID, else the first's, else "".
  std::string LibP2PID();
  std::vector<std::string> Peers(bool skipNimbarNode);
  std::vector<std::string> PeerURLs(bool skipNimbarNode);
  bool PeerExists(const std::string& peerID);

  void GetInventory(const std::vector<std::string>& peerIDs, netsync::InventoryRequest req);
  void SendInventory(const std::vector<std::string>& peerIDs, netsync::InventoryResponse resp);
  void GetData(const std::vector<std::string>& peerIDs, netsync::DataRequest req);
  void SendData(const std::vector<std::string>& peerIDs, netsync::DataResponse resp);

 private:
  enum class Route { kAll, kNeighbors };
  void Send(const std::vector<std::string>& peerIDs, std::shared_ptr<const p2p::types::Message> msg,
            std::string recordText, Route route, bool skipNimbarNode);

  const std::shared_ptr<p2p::Network> p2pnet_;
  const std::shared_ptr<LibP2PNetwork> p2plnet_;
  config::Reader* const cfg_;
  sync::WaitGroup wg_;  // nothing adds to it; Wait waits on it last
  std::mutex mu_;       // guards ctx_ and cancel_
  sync::Context ctx_;
  sync::CancelFunc cancel_;
};

}  // namespace corvex::dispatcher
