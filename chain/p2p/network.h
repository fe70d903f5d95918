// Network: the node service's way to its peers. The TCP messenger implements it; the
// dispatcher is its one caller in the node service.
//
// Peers are named by their IDs, the EIP-55 text of the address of their public key.
// Every skipNimbarNode argument leaves out the peers of node type 2 and keeps all others
// (common::SkipsPeer).
//
// Handlers are registered before Start. The lifecycle is Start, Stop, then Wait.
//
// Thread safety: every operation may be called from any thread once the network is
// made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/p2p/message_handler.h"
#include "chain/p2p/types/message.h"
#include "platform/error/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"

namespace corvex::p2p {

class Network {
 public:
  virtual ~Network() = default;

  // Sends the message to every connected peer, one independent send per peer. The queue
  // has room for one result per peer and receives, per peer, whether the message was
  // queued on that peer's connection. Callers may ignore it.
  virtual std::shared_ptr<sync::Chan<bool>> Broadcast(const types::Message& message,
                                                      bool skipNimbarNode) = 0;
  // Sends the message to at most maxNumPeersToBroadcast peers that the network chooses.
  // The queue receives nothing; callers ignore it.
  virtual std::shared_ptr<sync::Chan<bool>> BroadcastToNeighbors(const types::Message& message,
                                                                 int64_t maxNumPeersToBroadcast,
                                                                 bool skipNimbarNode) = 0;
  // The node's own peer ID.
  virtual std::string ID() = 0;
  virtual bool PeerExists(const std::string& peerID) = 0;
  // The connected peers' addresses ("host:port") in the order in which they joined.
  virtual std::vector<std::string> PeerURLs(bool skipNimbarNode) = 0;
  // The connected peers' IDs in the order in which they joined.
  virtual std::vector<std::string> Peers(bool skipNimbarNode) = 0;
  // Binds every channel the handler lists to it; see HandlerRegistry for the rule on a
  // channel that already has a handler.
  virtual void RegisterMessageHandler(std::shared_ptr<MessageHandler> msgHandler) = 0;
  // Queues the message on that peer's connection without waiting: whether it was queued
  // (false when the peer is not connected or its send queue is full).
  virtual bool Send(const std::string& peerID, const types::Message& message) = 0;

  virtual Status Start(const sync::Context& ctx) = 0;
  virtual void Stop() = 0;
  virtual void Wait() = 0;
};

}  // namespace corvex::p2p
