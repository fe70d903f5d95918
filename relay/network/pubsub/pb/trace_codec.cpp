// The byte encoding of the trace records: sizes, the back-to-front encoder and the merging
// decoder. Varint fields are `type`, `timestamp` and `subscribe`; everything else is
// length-delimited. Every key is one byte except that of `TraceEvent.prune` (82 01).
#include "platform/protowire/table_list.h"
#include "relay/network/pubsub/pb/codec_util.h"
#include "relay/network/pubsub/pb/trace.h"

namespace corvex::relay::network::pubsub::pb {

using protowire::FieldSpec;
using protowire::MessageSpec;

using namespace codec;  // NOLINT: the shared field helpers

namespace {

using TE = TraceEvent;

constexpr FieldSpec kEventFields[] = {
    {1, kV, "Type"},           {2, kB, "PeerID"},        {3, kV, "Timestamp"},
    {4, kB, "PublishMessage"}, {5, kB, "RejectMessage"}, {6, kB, "DuplicateMessage"},
    {7, kB, "DeliverMessage"}, {8, kB, "AddPeer"},       {9, kB, "RemovePeer"},
    {10, kB, "RecvRPC"},       {11, kB, "SendRPC"},      {12, kB, "DropRPC"},
    {13, kB, "Join"},          {14, kB, "Leave"},        {15, kB, "Graft"},
    {16, kB, "Prune"}};
constexpr MessageSpec kEventSpec{"TraceEvent", kEventFields};
constexpr FieldSpec kIdTopicsFields[] = {{1, kB, "MessageID"}, {2, kB, "Topics"}};
constexpr MessageSpec kPublishSpec{"PublishMessage", kIdTopicsFields};
constexpr MessageSpec kDeliverSpec{"DeliverMessage", kIdTopicsFields};
constexpr MessageSpec kMessageMetaSpec{"MessageMeta", kIdTopicsFields};
constexpr FieldSpec kRejectFields[] = {
    {1, kB, "MessageID"}, {2, kB, "ReceivedFrom"}, {3, kB, "Reason"}, {4, kB, "Topics"}};
constexpr MessageSpec kRejectSpec{"RejectMessage", kRejectFields};
constexpr FieldSpec kDuplicateFields[] = {
    {1, kB, "MessageID"}, {2, kB, "ReceivedFrom"}, {3, kB, "Topics"}};
constexpr MessageSpec kDuplicateSpec{"DuplicateMessage", kDuplicateFields};
constexpr FieldSpec kAddPeerFields[] = {{1, kB, "PeerID"}, {2, kB, "Proto"}};
constexpr MessageSpec kAddPeerSpec{"AddPeer", kAddPeerFields};
constexpr FieldSpec kRemovePeerFields[] = {{1, kB, "PeerID"}};
constexpr MessageSpec kRemovePeerSpec{"RemovePeer", kRemovePeerFields};
constexpr FieldSpec kRecvFields[] = {{1, kB, "ReceivedFrom"}, {2, kB, "Meta"}};
constexpr MessageSpec kRecvSpec{"RecvRPC", kRecvFields};
constexpr FieldSpec kSendFields[] = {{1, kB, "SendTo"}, {2, kB, "Meta"}};
constexpr MessageSpec kSendSpec{"SendRPC", kSendFields};
constexpr MessageSpec kDropSpec{"DropRPC", kSendFields};
constexpr FieldSpec kTopic1Fields[] = {{1, kB, "Topic"}};
constexpr MessageSpec kJoinSpec{"Join", kTopic1Fields};
constexpr MessageSpec kGraftMetaSpec{"ControlGraftMeta", kTopic1Fields};
constexpr FieldSpec kTopic2Fields[] = {{2, kB, "Topic"}};
constexpr MessageSpec kLeaveSpec{"Leave", kTopic2Fields};
constexpr FieldSpec kPeerTopicFields[] = {{1, kB, "PeerID"}, {2, kB, "Topic"}};
constexpr MessageSpec kTraceGraftSpec{"Graft", kPeerTopicFields};
constexpr MessageSpec kTracePruneSpec{"Prune", kPeerTopicFields};
constexpr FieldSpec kRpcMetaFields[] = {
    {1, kB, "Messages"}, {2, kB, "Subscription"}, {3, kB, "Control"}};
constexpr MessageSpec kRpcMetaSpec{"RPCMeta", kRpcMetaFields};
constexpr FieldSpec kSubMetaFields[] = {{1, kV, "Subscribe"}, {2, kB, "Topic"}};
constexpr MessageSpec kSubMetaSpec{"SubMeta", kSubMetaFields};
constexpr FieldSpec kControlMetaFields[] = {
    {1, kB, "Ihave"}, {2, kB, "Iwant"}, {3, kB, "Graft"}, {4, kB, "Prune"}};
constexpr MessageSpec kControlMetaSpec{"ControlMeta", kControlMetaFields};
constexpr FieldSpec kIHaveMetaFields[] = {{1, kB, "Topic"}, {2, kB, "MessageIDs"}};
constexpr MessageSpec kIHaveMetaSpec{"ControlIHaveMeta", kIHaveMetaFields};
constexpr FieldSpec kIWantMetaFields[] = {{1, kB, "MessageIDs"}};
constexpr MessageSpec kIWantMetaSpec{"ControlIWantMeta", kIWantMetaFields};
constexpr FieldSpec kPruneMetaFields[] = {{1, kB, "Topic"}, {2, kB, "Peers"}};
constexpr MessageSpec kPruneMetaSpec{"ControlPruneMeta", kPruneMetaFields};
constexpr FieldSpec kBatchFields[] = {{1, kB, "Batch"}};
constexpr MessageSpec kBatchSpec{"TraceEventBatch", kBatchFields};

// The three records that are a message ID and its topics share their codec.
template <typename R>
size_t IdTopicsSize(const R& r) {
  return OptLen(r.messageID) + ListLen(r.topics) + r.XXX_unrecognized.size();
}
template <typename R>
void IdTopicsWrite(const R& r, BackWriter& w) {
  w.Raw(r.XXX_unrecognized);
  PutList(w, 2, r.topics);
  PutOpt(w, 1, r.messageID);
}
template <typename R>
Status IdTopicsMerge(R* r, std::span<const uint8_t> in, const MessageSpec& spec) {
  return protowire::DecodeMessage(in, spec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        r->messageID = ToBytes(f.bytes);
        break;
      case 1:
        r->topics.push_back(ToString(f.bytes));
        break;
      default:
        Keep(&r->XXX_unrecognized, f);
    }
    return {};
  });
}

// Records of a peer ID or destination and an RPC summary.
template <typename R>
Status PeerMetaMerge(R* r, std::optional<Bytes>* peer, std::span<const uint8_t> in,
                     const MessageSpec& spec) {
  return protowire::DecodeMessage(in, spec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        *peer = ToBytes(f.bytes);
        return {};
      case 1:
        return MergeInto(&r->meta, f);
      default:
        Keep(&r->XXX_unrecognized, f);
        return {};
    }
  });
}

// Records of an optional peer ID and an optional topic, fields 1 and 2.
template <typename R>
Status PeerTopicMerge(R* r, std::span<const uint8_t> in, const MessageSpec& spec) {
  return protowire::DecodeMessage(in, spec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        r->peerID = ToBytes(f.bytes);
        break;
      case 1:
        r->topic = ToString(f.bytes);
        break;
      default:
        Keep(&r->XXX_unrecognized, f);
    }
    return {};
  });
}

// Records whose one field is an optional topic.
template <typename R>
Status TopicMerge(R* r, std::span<const uint8_t> in, const MessageSpec& spec) {
  return protowire::DecodeMessage(in, spec, [&](int index, const Field& f) -> Status {
    if (index == 0) {
      r->topic = ToString(f.bytes);
    } else {
      Keep(&r->XXX_unrecognized, f);
    }
    return {};
  });
}

}  // namespace

// --- TraceEvent ----------------------------------------------------------------------------

size_t TE::Size() const {
  return OptEnum(type) + OptLen(peerID) +
         (timestamp ? 1 + VarintSize(static_cast<uint64_t>(*timestamp)) : 0) +
         OptRecordLen(publishMessage) + OptRecordLen(rejectMessage) + OptRecordLen(duplicateMessage) +
         OptRecordLen(deliverMessage) + OptRecordLen(addPeer) + OptRecordLen(removePeer) +
         OptRecordLen(recvRPC) + OptRecordLen(sendRPC) + OptRecordLen(dropRPC) + OptRecordLen(join) +
         OptRecordLen(leave) + OptRecordLen(graft) + OptRecordLen(prune, 2) + XXX_unrecognized.size();
}

void TE::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOptRecord(w, 16, prune);
  PutOptRecord(w, 15, graft);
  PutOptRecord(w, 14, leave);
  PutOptRecord(w, 13, join);
  PutOptRecord(w, 12, dropRPC);
  PutOptRecord(w, 11, sendRPC);
  PutOptRecord(w, 10, recvRPC);
  PutOptRecord(w, 9, removePeer);
  PutOptRecord(w, 8, addPeer);
  PutOptRecord(w, 7, deliverMessage);
  PutOptRecord(w, 6, duplicateMessage);
  PutOptRecord(w, 5, rejectMessage);
  PutOptRecord(w, 4, publishMessage);
  if (timestamp) w.Varint(3, static_cast<uint64_t>(*timestamp));
  PutOpt(w, 2, peerID);
  if (type) w.Varint(1, SignExtend(static_cast<int32_t>(*type)));
}

Status TE::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kEventSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        type = static_cast<Type>(Low32(f.value));
        return {};
      case 1:
        peerID = ToBytes(f.bytes);
        return {};
      case 2:
        timestamp = static_cast<int64_t>(f.value);
        return {};
      case 3:
        return MergeInto(&publishMessage, f);
      case 4:
        return MergeInto(&rejectMessage, f);
      case 5:
        return MergeInto(&duplicateMessage, f);
      case 6:
        return MergeInto(&deliverMessage, f);
      case 7:
        return MergeInto(&addPeer, f);
      case 8:
        return MergeInto(&removePeer, f);
      case 9:
        return MergeInto(&recvRPC, f);
      case 10:
        return MergeInto(&sendRPC, f);
      case 11:
        return MergeInto(&dropRPC, f);
      case 12:
        return MergeInto(&join, f);
      case 13:
        return MergeInto(&leave, f);
      case 14:
        return MergeInto(&graft, f);
      case 15:
        return MergeInto(&prune, f);
      default:
        Keep(&XXX_unrecognized, f);
        return {};
    }
  });
}

// --- message events ------------------------------------------------------------------------

size_t TE::PublishMessage::Size() const { return IdTopicsSize(*this); }
void TE::PublishMessage::WriteBack(BackWriter& w) const { IdTopicsWrite(*this, w); }
Status TE::PublishMessage::MergeFrom(std::span<const uint8_t> in) {
  return IdTopicsMerge(this, in, kPublishSpec);
}

size_t TE::DeliverMessage::Size() const { return IdTopicsSize(*this); }
void TE::DeliverMessage::WriteBack(BackWriter& w) const { IdTopicsWrite(*this, w); }
Status TE::DeliverMessage::MergeFrom(std::span<const uint8_t> in) {
  return IdTopicsMerge(this, in, kDeliverSpec);
}

size_t TE::MessageMeta::Size() const { return IdTopicsSize(*this); }
void TE::MessageMeta::WriteBack(BackWriter& w) const { IdTopicsWrite(*this, w); }
Status TE::MessageMeta::MergeFrom(std::span<const uint8_t> in) {
  return IdTopicsMerge(this, in, kMessageMetaSpec);
}

size_t TE::RejectMessage::Size() const {
  return OptLen(messageID) + OptLen(receivedFrom) + OptLen(reason) + ListLen(topics) +
         XXX_unrecognized.size();
}

void TE::RejectMessage::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutList(w, 4, topics);
  PutOpt(w, 3, reason);
  PutOpt(w, 2, receivedFrom);
  PutOpt(w, 1, messageID);
}

Status TE::RejectMessage::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kRejectSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        messageID = ToBytes(f.bytes);
        break;
      case 1:
        receivedFrom = ToBytes(f.bytes);
        break;
      case 2:
        reason = ToString(f.bytes);
        break;
      case 3:
        topics.push_back(ToString(f.bytes));
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t TE::DuplicateMessage::Size() const {
  return OptLen(messageID) + OptLen(receivedFrom) + ListLen(topics) + XXX_unrecognized.size();
}

void TE::DuplicateMessage::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutList(w, 3, topics);
  PutOpt(w, 2, receivedFrom);
  PutOpt(w, 1, messageID);
}

Status TE::DuplicateMessage::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kDuplicateSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        messageID = ToBytes(f.bytes);
        break;
      case 1:
        receivedFrom = ToBytes(f.bytes);
        break;
      case 2:
        topics.push_back(ToString(f.bytes));
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

// --- peer events ---------------------------------------------------------------------------

size_t TE::AddPeer::Size() const {
  return OptLen(peerID) + OptLen(proto) + XXX_unrecognized.size();
}

void TE::AddPeer::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 2, proto);
  PutOpt(w, 1, peerID);
}

Status TE::AddPeer::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kAddPeerSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        peerID = ToBytes(f.bytes);
        break;
      case 1:
        proto = ToString(f.bytes);
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t TE::RemovePeer::Size() const { return OptLen(peerID) + XXX_unrecognized.size(); }

void TE::RemovePeer::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 1, peerID);
}

Status TE::RemovePeer::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kRemovePeerSpec, [&](int index, const Field& f) -> Status {
    if (index == 0) {
      peerID = ToBytes(f.bytes);
    } else {
      Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

// --- RPC events ----------------------------------------------------------------------------

size_t TE::RecvRPC::Size() const {
  return OptLen(receivedFrom) + OptRecordLen(meta) + XXX_unrecognized.size();
}

void TE::RecvRPC::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOptRecord(w, 2, meta);
  PutOpt(w, 1, receivedFrom);
}

Status TE::RecvRPC::MergeFrom(std::span<const uint8_t> in) {
  return PeerMetaMerge(this, &receivedFrom, in, kRecvSpec);
}

size_t TE::SendRPC::Size() const {
  return OptLen(sendTo) + OptRecordLen(meta) + XXX_unrecognized.size();
}

void TE::SendRPC::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOptRecord(w, 2, meta);
  PutOpt(w, 1, sendTo);
}

Status TE::SendRPC::MergeFrom(std::span<const uint8_t> in) {
  return PeerMetaMerge(this, &sendTo, in, kSendSpec);
}

size_t TE::DropRPC::Size() const {
  return OptLen(sendTo) + OptRecordLen(meta) + XXX_unrecognized.size();
}

void TE::DropRPC::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOptRecord(w, 2, meta);
  PutOpt(w, 1, sendTo);
}

Status TE::DropRPC::MergeFrom(std::span<const uint8_t> in) {
  return PeerMetaMerge(this, &sendTo, in, kDropSpec);
}

// --- router events -------------------------------------------------------------------------

size_t TE::Join::Size() const { return OptLen(topic) + XXX_unrecognized.size(); }

void TE::Join::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 1, topic);
}

Status TE::Join::MergeFrom(std::span<const uint8_t> in) { return TopicMerge(this, in, kJoinSpec); }

size_t TE::Leave::Size() const { return OptLen(topic) + XXX_unrecognized.size(); }

void TE::Leave::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 2, topic);
}

Status TE::Leave::MergeFrom(std::span<const uint8_t> in) {
  return TopicMerge(this, in, kLeaveSpec);
}

size_t TE::Graft::Size() const { return OptLen(peerID) + OptLen(topic) + XXX_unrecognized.size(); }

void TE::Graft::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 2, topic);
  PutOpt(w, 1, peerID);
}

Status TE::Graft::MergeFrom(std::span<const uint8_t> in) {
  return PeerTopicMerge(this, in, kTraceGraftSpec);
}

size_t TE::Prune::Size() const { return OptLen(peerID) + OptLen(topic) + XXX_unrecognized.size(); }

void TE::Prune::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 2, topic);
  PutOpt(w, 1, peerID);
}

Status TE::Prune::MergeFrom(std::span<const uint8_t> in) {
  return PeerTopicMerge(this, in, kTracePruneSpec);
}

// --- RPC summaries -------------------------------------------------------------------------

size_t TE::RPCMeta::Size() const {
  return RecordsLen(messages) + RecordsLen(subscription) + OptRecordLen(control) +
         XXX_unrecognized.size();
}

void TE::RPCMeta::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOptRecord(w, 3, control);
  PutRecords(w, 2, subscription);
  PutRecords(w, 1, messages);
}

Status TE::RPCMeta::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kRpcMetaSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        return Append(&messages, f);
      case 1:
        return Append(&subscription, f);
      case 2:
        return MergeInto(&control, f);
      default:
        Keep(&XXX_unrecognized, f);
        return {};
    }
  });
}

size_t TE::SubMeta::Size() const {
  return (subscribe ? 2 : 0) + OptLen(topic) + XXX_unrecognized.size();
}

void TE::SubMeta::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 2, topic);
  if (subscribe) w.Varint(1, *subscribe ? 1 : 0);
}

Status TE::SubMeta::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kSubMetaSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        subscribe = f.value != 0;
        break;
      case 1:
        topic = ToString(f.bytes);
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t TE::ControlMeta::Size() const {
  return RecordsLen(ihave) + RecordsLen(iwant) + RecordsLen(graft) + RecordsLen(prune) +
         XXX_unrecognized.size();
}

void TE::ControlMeta::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutRecords(w, 4, prune);
  PutRecords(w, 3, graft);
  PutRecords(w, 2, iwant);
  PutRecords(w, 1, ihave);
}

Status TE::ControlMeta::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kControlMetaSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        return Append(&ihave, f);
      case 1:
        return Append(&iwant, f);
      case 2:
        return Append(&graft, f);
      case 3:
        return Append(&prune, f);
      default:
        Keep(&XXX_unrecognized, f);
        return {};
    }
  });
}

size_t TE::ControlIHaveMeta::Size() const {
  return OptLen(topic) + ListLen(messageIDs) + XXX_unrecognized.size();
}

void TE::ControlIHaveMeta::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutList(w, 2, messageIDs);
  PutOpt(w, 1, topic);
}

Status TE::ControlIHaveMeta::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kIHaveMetaSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        topic = ToString(f.bytes);
        break;
      case 1:
        messageIDs.push_back(ToBytes(f.bytes));
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t TE::ControlIWantMeta::Size() const { return ListLen(messageIDs) + XXX_unrecognized.size(); }

void TE::ControlIWantMeta::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutList(w, 1, messageIDs);
}

Status TE::ControlIWantMeta::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kIWantMetaSpec, [&](int index, const Field& f) -> Status {
    if (index == 0) {
      messageIDs.push_back(ToBytes(f.bytes));
    } else {
      Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t TE::ControlGraftMeta::Size() const { return OptLen(topic) + XXX_unrecognized.size(); }

void TE::ControlGraftMeta::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 1, topic);
}

Status TE::ControlGraftMeta::MergeFrom(std::span<const uint8_t> in) {
  return TopicMerge(this, in, kGraftMetaSpec);
}

size_t TE::ControlPruneMeta::Size() const {
  return OptLen(topic) + ListLen(peers) + XXX_unrecognized.size();
}

void TE::ControlPruneMeta::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutList(w, 2, peers);
  PutOpt(w, 1, topic);
}

Status TE::ControlPruneMeta::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kPruneMetaSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        topic = ToString(f.bytes);
        break;
      case 1:
        peers.push_back(ToBytes(f.bytes));
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

// --- TraceEventBatch -----------------------------------------------------------------------

size_t TraceEventBatch::Size() const { return RecordsLen(batch) + XXX_unrecognized.size(); }

void TraceEventBatch::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutRecords(w, 1, batch);
}

Status TraceEventBatch::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kBatchSpec, [&](int index, const Field& f) -> Status {
    if (index == 0) return Append(&batch, f);
    Keep(&XXX_unrecognized, f);
    return {};
  });
}

std::span<const protowire::TableEntry> TraceFieldTables() {
  static constexpr protowire::TableEntry kTables[] = {
      {&kEventSpec, protowire::Reencode<TE>},
      {&kPublishSpec, protowire::Reencode<TE::PublishMessage>},
      {&kDeliverSpec, protowire::Reencode<TE::DeliverMessage>},
      {&kMessageMetaSpec, protowire::Reencode<TE::MessageMeta>},
      {&kRejectSpec, protowire::Reencode<TE::RejectMessage>},
      {&kDuplicateSpec, protowire::Reencode<TE::DuplicateMessage>},
      {&kAddPeerSpec, protowire::Reencode<TE::AddPeer>},
      {&kRemovePeerSpec, protowire::Reencode<TE::RemovePeer>},
      {&kRecvSpec, protowire::Reencode<TE::RecvRPC>},
      {&kSendSpec, protowire::Reencode<TE::SendRPC>},
      {&kDropSpec, protowire::Reencode<TE::DropRPC>},
      {&kJoinSpec, protowire::Reencode<TE::Join>},
      {&kGraftMetaSpec, protowire::Reencode<TE::ControlGraftMeta>},
      {&kLeaveSpec, protowire::Reencode<TE::Leave>},
      {&kTraceGraftSpec, protowire::Reencode<TE::Graft>},
      {&kTracePruneSpec, protowire::Reencode<TE::Prune>},
      {&kRpcMetaSpec, protowire::Reencode<TE::RPCMeta>},
      {&kSubMetaSpec, protowire::Reencode<TE::SubMeta>},
      {&kControlMetaSpec, protowire::Reencode<TE::ControlMeta>},
      {&kIHaveMetaSpec, protowire::Reencode<TE::ControlIHaveMeta>},
      {&kIWantMetaSpec, protowire::Reencode<TE::ControlIWantMeta>},
      {&kPruneMetaSpec, protowire::Reencode<TE::ControlPruneMeta>},
      {&kBatchSpec, protowire::Reencode<TraceEventBatch>},
  };
  return kTables;
}

}  // namespace corvex::relay::network::pubsub::pb
