// tagTracer: turns the mesh instance's pubsub events into hints for the host's connection
// manager. Mesh peers of a topic are protected under "pubsub:<topic>" (direct peers under
// "pubsub:<direct>"), and peers that deliver a message first, or while it is still being
// validated, earn points on the topic's decaying tag "pubsub-deliveries:<topic>" (+1 per
// delivery, capped at 15, -1 every 10 minutes). With a manager that has no decaying tags
// only the protection calls are made and every credit ends in a warning.
//
// Thread contract: the router's events and DeliverMessage come from the event loop,
// ValidateMessage, DuplicateMessage and RejectMessage also from validation workers; a
// read-write lock guards the tag and near-first tables. Start is called once, before any
// event arrives.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/libp2p/host/conn_manager.h"
#include "relay/network/pubsub/tracer.h"

namespace corvex::relay::network::pubsub {

inline constexpr std::chrono::minutes GossipSubConnTagDecayInterval{10};
inline constexpr int GossipSubConnTagDecayAmount = 1;
inline constexpr int GossipSubConnTagBumpMessageDelivery = 1;
inline constexpr int GossipSubConnTagMessageDeliveryCap = 15;

class tagTracer : public internalTracer {
 public:
  // `cmgr` must outlive the tracer.
  explicit tagTracer(libp2p::host::ConnManager* cmgr);
  tagTracer(const tagTracer&) = delete;
  tagTracer& operator=(const tagTracer&) = delete;

  // Takes the engine's message-ID function and the router's direct peers.
  void Start(MsgIdFunction msg_id, std::unordered_set<PeerId> direct);

  void AddPeer(const PeerId& p, const std::string& protocol) override;
  void RemovePeer(const PeerId& p) override {}
  void Join(const std::string& topic) override;
  void Leave(const std::string& topic) override;
  void Graft(const PeerId& p, const std::string& topic) override;
  void Prune(const PeerId& p, const std::string& topic) override;
  void ValidateMessage(const Message& m) override;
  void DuplicateMessage(const Message& m) override;
  void DeliverMessage(const Message& m) override;
  void RejectMessage(const Message& m, std::string_view reason) override;

 private:
  void addDeliveryTag(const std::string& topic);
  void removeDeliveryTag(const std::string& topic);
  void tagMeshPeer(const PeerId& p, const std::string& topic);
  void untagMeshPeer(const PeerId& p, const std::string& topic);
  std::vector<PeerId> nearFirstPeers(const Message& m);
  void bumpTagsForMessage(const PeerId& p, const Message& m);
  Status bumpDeliveryTag(const PeerId& p, const std::string& topic);

  std::shared_mutex mu_;
  libp2p::host::ConnManager* cmgr_;
  MsgIdFunction msgID_ = DefaultMsgIdFn;
  libp2p::host::Decayer* decayer_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<libp2p::host::DecayingTag>> decaying_;
  std::unordered_set<PeerId> direct_;
  std::unordered_map<std::string, std::unordered_set<PeerId>> nearFirst_;
};

std::shared_ptr<tagTracer> newTagTracer(libp2p::host::ConnManager* cmgr);

}  // namespace corvex::relay::network::pubsub
