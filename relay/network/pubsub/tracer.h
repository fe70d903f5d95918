// Trace fan-out of an engine.
//
// internalTracer is what the engine's own observers implement (connection tags, peer
// scoring); they receive ten events. pubsubTracer hands each event to every internal
// tracer in list order; message events of the node's own messages (ReceivedFrom = own ID)
// are not passed on, peer and topic events always are. The wire-level points
// (PublishMessage, RecvRPC, SendRPC, DropRPC) serve only an outside event tracer, which no
// option of this engine installs, so they do nothing.
//
// Thread safety: a pubsubTracer is fixed after construction; events are raised from the
// event loop, validation workers and validator tasks at once, so internal tracers must
// accept concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/network/pubsub/message.h"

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

  void PublishMessage(const Message&) {}
  void RecvRPC(const RPC&) {}
  void SendRPC(const RPC&, const PeerId&) {}
  void DropRPC(const RPC&, const PeerId&) {}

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
  PeerId pid_;
  MsgIdFunction msg_id_;
  std::vector<std::shared_ptr<internalTracer>> internal_;
};

}  // namespace corvex::relay::network::pubsub
