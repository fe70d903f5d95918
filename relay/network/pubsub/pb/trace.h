// The pubsub trace records of "trace.proto" (protobuf package "pubsub.pb", proto2):
// `TraceEvent`, which describes one step of the pubsub engine's work, with its event kind
// `TraceEvent::Type` and its 21 nested detail and summary records, and `TraceEventBatch`,
// a list of events. An event sink (the engine's tracer) receives them; the relay node
// installs none, so nothing builds them yet.
//
// Presence, unknown-field keeping, getters and the codec operations are those of the RPC
// records (rpc.h), with one difference: `Unmarshal` merges into what the record already
// holds instead of clearing it first. Single fields are replaced by what arrives, lists
// grow, and a single nested record that arrives again is decoded into the one already
// there. Call Reset() first for a fresh decode.
//
// `TraceEvent` field 16 (`prune`) is the only field of either schema whose key is two
// bytes (82 01). `Leave` has no field 1: its `topic` is number 2.
//
// Thread safety: as the RPC records: no lock; one thread builds or decodes a record, and
// after that any number of threads may call the const members at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/network/pubsub/pb/rpc.h"

namespace corvex::relay::network::pubsub::pb {

// Where a trace record's type sits in the schema: the file, the top-level message (0 for
// `TraceEvent`, 1 for `TraceEventBatch`) and, for a nested message, its place in
// `TraceEvent`'s nested list, counted from 0 (-1 for a top-level message).
struct TraceDescriptor {
  std::string_view file;
  int message;
  int nested;
};

// The codec operations of a trace record: those of every pubsub record, with a merging
// Unmarshal, and Merge, which merges another record of the same type into this one.
template <typename Derived>
struct TraceCodec : Codec<Derived> {
  Status Unmarshal(std::span<const uint8_t> data) {
    return static_cast<Derived&>(*this).MergeFrom(data);
  }
  // Decoding our own encoding cannot fail, so the result is not looked at.
  void Merge(const Derived& from) { (void)static_cast<Derived&>(*this).MergeFrom(from.Marshal()); }
  static constexpr TraceDescriptor Descriptor() {
    return {"trace.proto", Derived::kMessageIndex, Derived::kNestedIndex};
  }
};

// Declares the members every trace record has beyond its fields.
#define CORVEX_PB_TRACE_RECORD(FullName, Message, Nested) \
  static constexpr std::string_view kFullName = FullName; \
  static constexpr int kMessageIndex = Message;           \
  static constexpr int kNestedIndex = Nested;             \
  Bytes XXX_unrecognized;                                 \
  size_t Size() const;                                    \
  void WriteBack(protowire::BackWriter& w) const;         \
  Status MergeFrom(std::span<const uint8_t> data);        \
  std::string String() const;

#define CORVEX_PB_NESTED_TRACE_RECORD(Name, Nested) \
  CORVEX_PB_TRACE_RECORD("pubsub.pb.TraceEvent." #Name, 0, Nested)

struct TraceEvent : TraceCodec<TraceEvent> {
  // The event kind, and so which detail field goes with it.
  enum class Type : int32_t {
    PUBLISH_MESSAGE = 0,    // publishMessage: this node published a message
    REJECT_MESSAGE = 1,     // rejectMessage: a received message was rejected
    DUPLICATE_MESSAGE = 2,  // duplicateMessage: a received message had been seen before
    DELIVER_MESSAGE = 3,    // deliverMessage: a message was accepted
    ADD_PEER = 4,           // addPeer
    REMOVE_PEER = 5,        // removePeer
    RECV_RPC = 6,           // recvRPC: an RPC arrived from a peer
    SEND_RPC = 7,           // sendRPC: an RPC was queued for a peer
    DROP_RPC = 8,           // dropRPC: an RPC for a peer was dropped
    JOIN = 9,               // join: the router joined a topic
    LEAVE = 10,             // leave: the router left a topic
    GRAFT = 11,             // graft: the router linked a peer for a topic
    PRUNE = 12,             // prune: the router unlinked a peer for a topic
  };

  // Peer IDs below are in their raw (multihash byte) form; message IDs are the bytes the
  // engine's message-ID function gives.

  struct PublishMessage : TraceCodec<PublishMessage> {
    std::optional<Bytes> messageID;   // 1
    std::vector<std::string> topics;  // 2
    CORVEX_PB_NESTED_TRACE_RECORD(PublishMessage, 0)
    std::span<const uint8_t> GetMessageID() const { return detail::View(messageID); }
    std::span<const std::string> GetTopics() const { return topics; }
  };

  struct RejectMessage : TraceCodec<RejectMessage> {
    std::optional<Bytes> messageID;     // 1
    std::optional<Bytes> receivedFrom;  // 2, the neighbour that forwarded it
    std::optional<std::string> reason;  // 3, one of the engine's rejection texts
    std::vector<std::string> topics;    // 4
    CORVEX_PB_NESTED_TRACE_RECORD(RejectMessage, 1)
    std::span<const uint8_t> GetMessageID() const { return detail::View(messageID); }
    std::span<const uint8_t> GetReceivedFrom() const { return detail::View(receivedFrom); }
    std::string_view GetReason() const { return detail::View(reason); }
    std::span<const std::string> GetTopics() const { return topics; }
  };

  struct DuplicateMessage : TraceCodec<DuplicateMessage> {
    std::optional<Bytes> messageID;     // 1
    std::optional<Bytes> receivedFrom;  // 2
    std::vector<std::string> topics;    // 3
    CORVEX_PB_NESTED_TRACE_RECORD(DuplicateMessage, 2)
    std::span<const uint8_t> GetMessageID() const { return detail::View(messageID); }
    std::span<const uint8_t> GetReceivedFrom() const { return detail::View(receivedFrom); }
    std::span<const std::string> GetTopics() const { return topics; }
  };

  struct DeliverMessage : TraceCodec<DeliverMessage> {
    std::optional<Bytes> messageID;   // 1
    std::vector<std::string> topics;  // 2
    CORVEX_PB_NESTED_TRACE_RECORD(DeliverMessage, 3)
    std::span<const uint8_t> GetMessageID() const { return detail::View(messageID); }
    std::span<const std::string> GetTopics() const { return topics; }
  };

  struct AddPeer : TraceCodec<AddPeer> {
    std::optional<Bytes> peerID;       // 1
    std::optional<std::string> proto;  // 2, the pubsub protocol ID the peer speaks
    CORVEX_PB_NESTED_TRACE_RECORD(AddPeer, 4)
    std::span<const uint8_t> GetPeerID() const { return detail::View(peerID); }
    std::string_view GetProto() const { return detail::View(proto); }
  };

  struct RemovePeer : TraceCodec<RemovePeer> {
    std::optional<Bytes> peerID;  // 1
    CORVEX_PB_NESTED_TRACE_RECORD(RemovePeer, 5)
    std::span<const uint8_t> GetPeerID() const { return detail::View(peerID); }
  };

  // The RPC summaries.

  struct MessageMeta : TraceCodec<MessageMeta> {
    std::optional<Bytes> messageID;   // 1
    std::vector<std::string> topics;  // 2
    CORVEX_PB_NESTED_TRACE_RECORD(MessageMeta, 14)
    std::span<const uint8_t> GetMessageID() const { return detail::View(messageID); }
    std::span<const std::string> GetTopics() const { return topics; }
  };

  struct SubMeta : TraceCodec<SubMeta> {
    std::optional<bool> subscribe;     // 1, unset when the entry had none
    std::optional<std::string> topic;  // 2
    CORVEX_PB_NESTED_TRACE_RECORD(SubMeta, 15)
    bool GetSubscribe() const { return subscribe.value_or(false); }
    std::string_view GetTopic() const { return detail::View(topic); }
  };

  struct ControlIHaveMeta : TraceCodec<ControlIHaveMeta> {
    std::optional<std::string> topic;  // 1
    std::vector<Bytes> messageIDs;     // 2
    CORVEX_PB_NESTED_TRACE_RECORD(ControlIHaveMeta, 17)
    std::string_view GetTopic() const { return detail::View(topic); }
    std::span<const Bytes> GetMessageIDs() const { return messageIDs; }
  };

  struct ControlIWantMeta : TraceCodec<ControlIWantMeta> {
    std::vector<Bytes> messageIDs;  // 1
    CORVEX_PB_NESTED_TRACE_RECORD(ControlIWantMeta, 18)
    std::span<const Bytes> GetMessageIDs() const { return messageIDs; }
  };

  struct ControlGraftMeta : TraceCodec<ControlGraftMeta> {
    std::optional<std::string> topic;  // 1
    CORVEX_PB_NESTED_TRACE_RECORD(ControlGraftMeta, 19)
    std::string_view GetTopic() const { return detail::View(topic); }
  };

  struct ControlPruneMeta : TraceCodec<ControlPruneMeta> {
    std::optional<std::string> topic;  // 1
    std::vector<Bytes> peers;          // 2, peer IDs of the PRUNE's peer records
    CORVEX_PB_NESTED_TRACE_RECORD(ControlPruneMeta, 20)
    std::string_view GetTopic() const { return detail::View(topic); }
    std::span<const Bytes> GetPeers() const { return peers; }
  };

  struct ControlMeta : TraceCodec<ControlMeta> {
    std::vector<ControlIHaveMeta> ihave;  // 1
    std::vector<ControlIWantMeta> iwant;  // 2
    std::vector<ControlGraftMeta> graft;  // 3
    std::vector<ControlPruneMeta> prune;  // 4
    CORVEX_PB_NESTED_TRACE_RECORD(ControlMeta, 16)
    std::span<const ControlIHaveMeta> GetIhave() const { return ihave; }
    std::span<const ControlIWantMeta> GetIwant() const { return iwant; }
    std::span<const ControlGraftMeta> GetGraft() const { return graft; }
    std::span<const ControlPruneMeta> GetPrune() const { return prune; }
  };

  struct RPCMeta : TraceCodec<RPCMeta> {
    std::vector<MessageMeta> messages;   // 1, one per published message of the RPC
    std::vector<SubMeta> subscription;   // 2, one per subscription entry
    std::optional<ControlMeta> control;  // 3, set exactly when the RPC has control
    CORVEX_PB_NESTED_TRACE_RECORD(RPCMeta, 13)
    std::span<const MessageMeta> GetMessages() const { return messages; }
    std::span<const SubMeta> GetSubscription() const { return subscription; }
    const ControlMeta* GetControl() const { return control ? &*control : nullptr; }
  };

  struct RecvRPC : TraceCodec<RecvRPC> {
    std::optional<Bytes> receivedFrom;  // 1
    std::optional<RPCMeta> meta;        // 2
    CORVEX_PB_NESTED_TRACE_RECORD(RecvRPC, 6)
    std::span<const uint8_t> GetReceivedFrom() const { return detail::View(receivedFrom); }
    const RPCMeta* GetMeta() const { return meta ? &*meta : nullptr; }
  };

  struct SendRPC : TraceCodec<SendRPC> {
    std::optional<Bytes> sendTo;  // 1
    std::optional<RPCMeta> meta;  // 2
    CORVEX_PB_NESTED_TRACE_RECORD(SendRPC, 7)
    std::span<const uint8_t> GetSendTo() const { return detail::View(sendTo); }
    const RPCMeta* GetMeta() const { return meta ? &*meta : nullptr; }
  };

  struct DropRPC : TraceCodec<DropRPC> {
    std::optional<Bytes> sendTo;  // 1
    std::optional<RPCMeta> meta;  // 2
    CORVEX_PB_NESTED_TRACE_RECORD(DropRPC, 8)
    std::span<const uint8_t> GetSendTo() const { return detail::View(sendTo); }
    const RPCMeta* GetMeta() const { return meta ? &*meta : nullptr; }
  };

  struct Join : TraceCodec<Join> {
    std::optional<std::string> topic;  // 1
    CORVEX_PB_NESTED_TRACE_RECORD(Join, 9)
    std::string_view GetTopic() const { return detail::View(topic); }
  };

  struct Leave : TraceCodec<Leave> {
    std::optional<std::string> topic;  // 2 (there is no field 1)
    CORVEX_PB_NESTED_TRACE_RECORD(Leave, 10)
    std::string_view GetTopic() const { return detail::View(topic); }
  };

  struct Graft : TraceCodec<Graft> {
    std::optional<Bytes> peerID;       // 1
    std::optional<std::string> topic;  // 2
    CORVEX_PB_NESTED_TRACE_RECORD(Graft, 11)
    std::span<const uint8_t> GetPeerID() const { return detail::View(peerID); }
    std::string_view GetTopic() const { return detail::View(topic); }
  };

  struct Prune : TraceCodec<Prune> {
    std::optional<Bytes> peerID;       // 1
    std::optional<std::string> topic;  // 2
    CORVEX_PB_NESTED_TRACE_RECORD(Prune, 12)
    std::span<const uint8_t> GetPeerID() const { return detail::View(peerID); }
    std::string_view GetTopic() const { return detail::View(topic); }
  };

  std::optional<Type> type;                          // 1, any 32-bit value as read
  std::optional<Bytes> peerID;                       // 2, the local node
  std::optional<int64_t> timestamp;                  // 3, wall-clock ns since the epoch
  std::optional<PublishMessage> publishMessage;      // 4
  std::optional<RejectMessage> rejectMessage;        // 5
  std::optional<DuplicateMessage> duplicateMessage;  // 6
  std::optional<DeliverMessage> deliverMessage;      // 7
  std::optional<AddPeer> addPeer;                    // 8
  std::optional<RemovePeer> removePeer;              // 9
  std::optional<RecvRPC> recvRPC;                    // 10
  std::optional<SendRPC> sendRPC;                    // 11
  std::optional<DropRPC> dropRPC;                    // 12
  std::optional<Join> join;                          // 13
  std::optional<Leave> leave;                        // 14
  std::optional<Graft> graft;                        // 15
  std::optional<Prune> prune;                        // 16
  CORVEX_PB_TRACE_RECORD("pubsub.pb.TraceEvent", 0, -1)

  Type GetType() const { return type.value_or(Type::PUBLISH_MESSAGE); }
  std::span<const uint8_t> GetPeerID() const { return detail::View(peerID); }
  int64_t GetTimestamp() const { return timestamp.value_or(0); }
  const PublishMessage* GetPublishMessage() const { return Ptr(publishMessage); }
  const RejectMessage* GetRejectMessage() const { return Ptr(rejectMessage); }
  const DuplicateMessage* GetDuplicateMessage() const { return Ptr(duplicateMessage); }
  const DeliverMessage* GetDeliverMessage() const { return Ptr(deliverMessage); }
  const AddPeer* GetAddPeer() const { return Ptr(addPeer); }
  const RemovePeer* GetRemovePeer() const { return Ptr(removePeer); }
  const RecvRPC* GetRecvRPC() const { return Ptr(recvRPC); }
  const SendRPC* GetSendRPC() const { return Ptr(sendRPC); }
  const DropRPC* GetDropRPC() const { return Ptr(dropRPC); }
  const Join* GetJoin() const { return Ptr(join); }
  const Leave* GetLeave() const { return Ptr(leave); }
  const Graft* GetGraft() const { return Ptr(graft); }
  const Prune* GetPrune() const { return Ptr(prune); }

 private:
  template <typename T>
  static const T* Ptr(const std::optional<T>& v) {
    return v ? &*v : nullptr;
  }
};

struct TraceEventBatch : TraceCodec<TraceEventBatch> {
  std::vector<TraceEvent> batch;  // 1, in order
  CORVEX_PB_TRACE_RECORD("pubsub.pb.TraceEventBatch", 1, -1)
  std::span<const TraceEvent> GetBatch() const { return batch; }
};

#undef CORVEX_PB_NESTED_TRACE_RECORD
#undef CORVEX_PB_TRACE_RECORD

// The enum's operations, as for the RPC enums (rpc.h); its JSON errors name it
// "TraceEvent_Type".
inline std::optional<TraceEvent::Type> Enum(TraceEvent::Type t) { return t; }
std::string String(TraceEvent::Type t);
Status UnmarshalJSON(std::string_view json, TraceEvent::Type* out);

// The texts the pubsub engine gives as `reason` of a rejected message.
inline constexpr std::string_view RejectBlacklistedPeer = "blacklisted peer";
inline constexpr std::string_view RejectBlacklistedSource = "blacklisted source";
inline constexpr std::string_view RejectUnexpectedSignature = "unexpected signature";
inline constexpr std::string_view RejectUnexpectedAuthInfo = "unexpected auth info";
inline constexpr std::string_view RejectMissingSignature = "missing signature";
inline constexpr std::string_view RejectSelfOrigin = "self originated message";
inline constexpr std::string_view RejectValidationQueueFull = "validation queue full";
inline constexpr std::string_view RejectInvalidSignature = "invalid signature";
inline constexpr std::string_view RejectValidationFailed = "validation failed";
inline constexpr std::string_view RejectValidationThrottled = "validation throttled";

// Getters on a trace record that may be absent: a null record reads as an empty one.
#define CORVEX_PB_NULL_SAFE_GETTER(Type, Getter)             \
  inline auto Getter(const Type* r)->decltype(r->Getter()) { \
    return r ? r->Getter() : decltype(r->Getter()){};        \
  }
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetType)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetPeerID)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetTimestamp)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetPublishMessage)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetRejectMessage)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetDuplicateMessage)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetDeliverMessage)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetAddPeer)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetRemovePeer)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetRecvRPC)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetSendRPC)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetDropRPC)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetJoin)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetLeave)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetGraft)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent, GetPrune)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::PublishMessage, GetMessageID)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::PublishMessage, GetTopics)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::RejectMessage, GetMessageID)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::RejectMessage, GetReceivedFrom)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::RejectMessage, GetReason)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::RejectMessage, GetTopics)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::DuplicateMessage, GetMessageID)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::DuplicateMessage, GetReceivedFrom)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::DuplicateMessage, GetTopics)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::DeliverMessage, GetMessageID)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::DeliverMessage, GetTopics)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::AddPeer, GetPeerID)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::AddPeer, GetProto)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::RemovePeer, GetPeerID)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::RecvRPC, GetReceivedFrom)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::RecvRPC, GetMeta)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::SendRPC, GetSendTo)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::SendRPC, GetMeta)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::DropRPC, GetSendTo)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::DropRPC, GetMeta)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::Join, GetTopic)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::Leave, GetTopic)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::Graft, GetPeerID)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::Graft, GetTopic)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::Prune, GetPeerID)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::Prune, GetTopic)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::RPCMeta, GetMessages)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::RPCMeta, GetSubscription)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::RPCMeta, GetControl)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::MessageMeta, GetMessageID)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::MessageMeta, GetTopics)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::SubMeta, GetSubscribe)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::SubMeta, GetTopic)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::ControlMeta, GetIhave)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::ControlMeta, GetIwant)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::ControlMeta, GetGraft)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::ControlMeta, GetPrune)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::ControlIHaveMeta, GetTopic)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::ControlIHaveMeta, GetMessageIDs)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::ControlIWantMeta, GetMessageIDs)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::ControlGraftMeta, GetTopic)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::ControlPruneMeta, GetTopic)
CORVEX_PB_NULL_SAFE_GETTER(TraceEvent::ControlPruneMeta, GetPeers)
CORVEX_PB_NULL_SAFE_GETTER(TraceEventBatch, GetBatch)
#undef CORVEX_PB_NULL_SAFE_GETTER

// The field tables of this codec's records, each beside its record type, for the check that
// the encoder writes what the tables say (platform/protowire/table_list.h).
std::span<const protowire::TableEntry> TraceFieldTables();

}  // namespace corvex::relay::network::pubsub::pb
