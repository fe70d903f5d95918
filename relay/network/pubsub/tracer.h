// Trace fan-out of an engine.
//
// internalTracer is what the engine's own observers implement (connection tags, peer
// scoring); they receive ten events. pubsubTracer hands each event to every internal
// tracer in list order; message events of the node's own messages (ReceivedFrom = own ID)
// are not passed on, peer and topic events always are.
//
// EventTracer is an outside observer (WithEventTracer): it receives one structured record,
// a pb::TraceEvent, for each of thirteen steps, the node's own messages included: the
// message steps, the peer and topic steps, and the wire-level ones (PublishMessage,
// RecvRPC, SendRPC, DropRPC), which carry a summary of the RPC (its message IDs and topics,
// its subscription entries and its control entries, not the message bodies). Records are
// built only when an event tracer is installed; the node installs none.
//
// Thread safety: a pubsubTracer is fixed after construction; events are raised from the
// event loop, validation workers and validator tasks at once, so internal tracers and the
// event tracer must accept concurrent calls, and return quickly: they run on those threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/network/pubsub/message.h"
#include "relay/network/pubsub/pb/trace.h"

namespace corvex::relay::network::pubsub {

class internalTracer {
 public:
  virtual ~internalTracer() = default;
  virtual void AddPeer(const PeerId& p, const std::string& protocol) = 0;
  virtual void DeliverMessage(const Message& m) = 0;
  virtual void DuplicateMessage(const Message& m) = 0;
  virtual void Graft(const PeerId& p, const std::string& topic) = 0;
  virtual void Join(const std::string& topic) = 0;
  virtual void Leave(const std::string& topic) = 0;
  virtual void Prune(const PeerId& p, const std::string& topic) = 0;
  virtual void RejectMessage(const Message& m, std::string_view reason) = 0;
  virtual void RemovePeer(const PeerId& p) = 0;
  virtual void ValidateMessage(const Message& m) = 0;
};

class EventTracer {
 public:
  virtual ~EventTracer() = default;
  virtual void Trace(const pb::TraceEvent& evt) = 0;
};

// Reject reasons, one vocabulary for every dropped message.
inline constexpr char RejectBlacklistedPeer[] = "blacklisted peer";
inline constexpr char RejectBlacklistedSource[] = "blacklisted source";
inline constexpr char RejectMissingSignature[] = "missing signature";
inline constexpr char RejectInvalidSignature[] = "invalid signature";
inline constexpr char RejectUnexpectedSignature[] = "unexpected signature";
inline constexpr char RejectUnexpectedAuthInfo[] = "unexpected auth info";
inline constexpr char RejectSelfOrigin[] = "self originated message";
inline constexpr char RejectValidationQueueFull[] = "validation queue full";
inline constexpr char RejectValidationFailed[] = "validation failed";
inline constexpr char RejectValidationIgnored[] = "validation ignored";
inline constexpr char RejectValidationThrottled[] = "validation throttled";

class pubsubTracer {
 public:
  pubsubTracer(PeerId pid, MsgIdFunction msg_id) : pid_(std::move(pid)), msg_id_(msg_id) {}

  void AddInternal(std::shared_ptr<internalTracer> t) { internal_.push_back(std::move(t)); }
  void SetEventTracer(std::shared_ptr<EventTracer> t) { tracer_ = std::move(t); }

  void PublishMessage(const Message& m);
  void RecvRPC(const RPC& rpc);
  void SendRPC(const RPC& rpc, const PeerId& p);
  void DropRPC(const RPC& rpc, const PeerId& p);

  void ValidateMessage(const Message& m);
  void RejectMessage(const Message& m, std::string_view reason);
  void DuplicateMessage(const Message& m);
  void DeliverMessage(const Message& m);
  void AddPeer(const PeerId& p, const std::string& protocol);
  void RemovePeer(const PeerId& p);
  void Join(const std::string& topic);
  void Leave(const std::string& topic);
  void Graft(const PeerId& p, const std::string& topic);
  void Prune(const PeerId& p, const std::string& topic);

 private:
  bool Own(const Message& m) const { return m.ReceivedFrom == pid_; }
  // A record of `type` from this node, stamped now.
  pb::TraceEvent Event(pb::TraceEvent::Type type) const;
  pb::Bytes MsgIdBytes(const pb::Message& m) const;
  pb::TraceEvent::RPCMeta Meta(const RPC& rpc) const;

  PeerId pid_;
  MsgIdFunction msg_id_;
  std::vector<std::shared_ptr<internalTracer>> internal_;
  std::shared_ptr<EventTracer> tracer_;
};

}  // namespace corvex::relay::network::pubsub
