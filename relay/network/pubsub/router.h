// PubSubRouter: what an engine drives to decide where messages and control traffic go.
// Every call comes from the engine's event loop (Attach from construction), so a router
// keeps its state without locks as long as its own timers hand their work to the loop
// (PubSub::eval). A router never waits on a peer: it offers RPCs to peer queues with
// TrySend and drops on a full queue.
#pragma once

#include <string>
#include <vector>

#include "relay/network/pubsub/message.h"

namespace corvex::relay::network::pubsub {

class PubSub;

class PubSubRouter {
 public:
  virtual ~PubSubRouter() = default;
  // For each incoming RPC after its subscriptions were applied; false drops the rest.
  virtual bool AcceptFrom(const PeerId& peer) = 0;
  // For each message of an accepted RPC, before admission: false drops the message before
  // it is marked seen or delivered, so a peer that may not push it cannot take the place of
  // the copy that counts (the live router takes pushes from the parent alone).
  virtual bool AcceptMessage(const Message&) { return true; }
  // An outbound stream to the peer opened with `protocol` (again after each respawn).
  virtual void AddPeer(const PeerId& peer, const std::string& protocol) = 0;
  // Once, while the engine is built; *p outlives the router's use of it.
  virtual void Attach(PubSub* p) = 0;
  // Whether the router has enough peers for `topic` (discovery asks).
  virtual bool EnoughPeers(const std::string& topic, int suggested) = 0;
  // Last step of every accepted incoming RPC.
  virtual void HandleRPC(const RPCPtr& rpc) = 0;
  // The node's interest in the topic began / ended.
  virtual void Join(const std::string& topic) = 0;
  virtual void Leave(const std::string& topic) = 0;
  // The protocol IDs the router speaks, most preferred first.
  virtual std::vector<std::string> Protocols() = 0;
  // An admitted message, local or received, after local delivery.
  virtual void Publish(const MessagePtr& msg) = 0;
  // The peer is forgotten.
  virtual void RemovePeer(const PeerId& peer) = 0;
};

}  // namespace corvex::relay::network::pubsub
