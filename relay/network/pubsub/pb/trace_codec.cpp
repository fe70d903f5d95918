// The byte encoding of the trace records: their field lists (sizes and the back-to-front
// encoder come from them) and the merging decoder. Varint fields are `type`, `timestamp` and
// `subscribe`; everything else is length-delimited. Every key is one byte except that of
// `TraceEvent.prune` (82 01).
#include "platform/protowire/record_codec.h"
#include "platform/protowire/table_list.h"
#include "relay/network/pubsub/pb/codec_util.h"
#include "relay/network/pubsub/pb/trace.h"

namespace corvex::relay::network::pubsub::pb {

using protowire::F;
using protowire::FieldList;
using protowire::MessageSpec;

using namespace codec;  // NOLINT: the shared field helpers

namespace {

using TE = TraceEvent;

using EventFields = FieldList<
    F<1, "Type", &TE::type>, F<2, "PeerID", &TE::peerID>, F<3, "Timestamp", &TE::timestamp>,
    F<4, "PublishMessage", &TE::publishMessage>, F<5, "RejectMessage", &TE::rejectMessage>,
    F<6, "DuplicateMessage", &TE::duplicateMessage>, F<7, "DeliverMessage", &TE::deliverMessage>,
    F<8, "AddPeer", &TE::addPeer>, F<9, "RemovePeer", &TE::removePeer>,
    F<10, "RecvRPC", &TE::recvRPC>, F<11, "SendRPC", &TE::sendRPC>, F<12, "DropRPC", &TE::dropRPC>,
    F<13, "Join", &TE::join>, F<14, "Leave", &TE::leave>, F<15, "Graft", &TE::graft>,
    F<16, "Prune", &TE::prune>>;
// The decoder callbacks below switch on a field's position in its list, counted from 0, and not on
// its wire number. In this list the two differ by one: Type is number 1 and case 0, Prune is
// number 16 and case 15. Inserting or moving an entry therefore shifts the cases in TE::MergeFrom,
// and both must change together. The long key of Prune follows from its number: 16 * 8 + 2 = 130,
// which no longer fits the seven bits of one varint byte, while field 15 gives 122 and does.
constexpr MessageSpec kEventSpec{"TraceEvent", EventFields::kFields};
// The three records that are a message ID and its topics share their fields.
template <typename R>
using IdTopicsFields = FieldList<F<1, "MessageID", &R::messageID>, F<2, "Topics", &R::topics>>;
// The shared template is instantiated once per record because the member pointers belong to
// different types. The resulting specs have the same names and numbers for their fields and differ
// in the record name, so each decoder has to pass the spec of its own type.
constexpr MessageSpec kPublishSpec{"PublishMessage", IdTopicsFields<TE::PublishMessage>::kFields};
constexpr MessageSpec kDeliverSpec{"DeliverMessage", IdTopicsFields<TE::DeliverMessage>::kFields};
constexpr MessageSpec kMessageMetaSpec{"MessageMeta", IdTopicsFields<TE::MessageMeta>::kFields};
using RejectFields = FieldList<F<1, "MessageID", &TE::RejectMessage::messageID>,
                               F<2, "ReceivedFrom", &TE::RejectMessage::receivedFrom>,
                               F<3, "Reason", &TE::RejectMessage::reason>,
                               F<4, "Topics", &TE::RejectMessage::topics>>;
constexpr MessageSpec kRejectSpec{"RejectMessage", RejectFields::kFields};
using DuplicateFields = FieldList<F<1, "MessageID", &TE::DuplicateMessage::messageID>,
                                  F<2, "ReceivedFrom", &TE::DuplicateMessage::receivedFrom>,
                                  F<3, "Topics", &TE::DuplicateMessage::topics>>;
constexpr MessageSpec kDuplicateSpec{"DuplicateMessage", DuplicateFields::kFields};
using AddPeerFields =
    FieldList<F<1, "PeerID", &TE::AddPeer::peerID>, F<2, "Proto", &TE::AddPeer::proto>>;
constexpr MessageSpec kAddPeerSpec{"AddPeer", AddPeerFields::kFields};
using RemovePeerFields = FieldList<F<1, "PeerID", &TE::RemovePeer::peerID>>;
constexpr MessageSpec kRemovePeerSpec{"RemovePeer", RemovePeerFields::kFields};
using RecvFields =
    FieldList<F<1, "ReceivedFrom", &TE::RecvRPC::receivedFrom>, F<2, "Meta", &TE::RecvRPC::meta>>;
// Field 1 has the same number here as SendTo has in SendRPC and DropRPC, but another name and
// another member. That is why this record has its own list, while its decoder can still share
// PeerMetaMerge with those two.
constexpr MessageSpec kRecvSpec{"RecvRPC", RecvFields::kFields};
// SendRPC and DropRPC: a destination and an RPC summary.
template <typename R>
using SendFields = FieldList<F<1, "SendTo", &R::sendTo>, F<2, "Meta", &R::meta>>;
constexpr MessageSpec kSendSpec{"SendRPC", SendFields<TE::SendRPC>::kFields};
constexpr MessageSpec kDropSpec{"DropRPC", SendFields<TE::DropRPC>::kFields};
// Records whose one field is an optional topic, number 1.
template <typename R>
using Topic1Fields = FieldList<F<1, "Topic", &R::topic>>;
constexpr MessageSpec kJoinSpec{"Join", Topic1Fields<TE::Join>::kFields};
constexpr MessageSpec kGraftMetaSpec{"ControlGraftMeta",
                                     Topic1Fields<TE::ControlGraftMeta>::kFields};
using LeaveFields = FieldList<F<2, "Topic", &TE::Leave::topic>>;
// The only field of Leave is number 2, so its key byte is 2 * 8 + 2 = 0x12, where Join has 0x0a.
// It is still the first entry of its list and reaches the decoder as index 0, which lets
// TopicMerge serve both records. A field numbered 1 is not in this list and ends up among the
// unrecognized ones.
constexpr MessageSpec kLeaveSpec{"Leave", LeaveFields::kFields};
// Graft and Prune: an optional peer ID and an optional topic.
template <typename R>
using PeerTopicFields = FieldList<F<1, "PeerID", &R::peerID>, F<2, "Topic", &R::topic>>;
constexpr MessageSpec kTraceGraftSpec{"Graft", PeerTopicFields<TE::Graft>::kFields};
constexpr MessageSpec kTracePruneSpec{"Prune", PeerTopicFields<TE::Prune>::kFields};
using RpcMetaFields = FieldList<F<1, "Messages", &TE::RPCMeta::messages>,
                                F<2, "Subscription", &TE::RPCMeta::subscription>,
                                F<3, "Control", &TE::RPCMeta::control>>;
constexpr MessageSpec kRpcMetaSpec{"RPCMeta", RpcMetaFields::kFields};
using SubMetaFields =
    FieldList<F<1, "Subscribe", &TE::SubMeta::subscribe>, F<2, "Topic", &TE::SubMeta::topic>>;
constexpr MessageSpec kSubMetaSpec{"SubMeta", SubMetaFields::kFields};
using ControlMetaFields =
    FieldList<F<1, "Ihave", &TE::ControlMeta::ihave>, F<2, "Iwant", &TE::ControlMeta::iwant>,
              F<3, "Graft", &TE::ControlMeta::graft>, F<4, "Prune", &TE::ControlMeta::prune>>;
constexpr MessageSpec kControlMetaSpec{"ControlMeta", ControlMetaFields::kFields};
using IHaveMetaFields = FieldList<F<1, "Topic", &TE::ControlIHaveMeta::topic>,
                                  F<2, "MessageIDs", &TE::ControlIHaveMeta::messageIDs>>;
constexpr MessageSpec kIHaveMetaSpec{"ControlIHaveMeta", IHaveMetaFields::kFields};
using IWantMetaFields = FieldList<F<1, "MessageIDs", &TE::ControlIWantMeta::messageIDs>>;
constexpr MessageSpec kIWantMetaSpec{"ControlIWantMeta", IWantMetaFields::kFields};
using PruneMetaFields = FieldList<F<1, "Topic", &TE::ControlPruneMeta::topic>,
                                  F<2, "Peers", &TE::ControlPruneMeta::peers>>;
constexpr MessageSpec kPruneMetaSpec{"ControlPruneMeta", PruneMetaFields::kFields};
using BatchFields = FieldList<F<1, "Batch", &TraceEventBatch::batch>>;
constexpr MessageSpec kBatchSpec{"TraceEventBatch", BatchFields::kFields};

// Shared decoder of the records built on IdTopicsFields; `spec` must be the one made for R. It
// merges and does not reset: a repeated message ID replaces the earlier one, while topics are
// added behind those already in `r`. For example 0a 01 07 12 01 61 12 01 62 sets messageID to the
// single byte 07 and appends "a" and then "b". Decoding the same bytes again into the same record
// leaves the ID as it is and makes the topics a, b, a, b.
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
      // An index that matches no list entry is a field this record does not know. It goes to Keep
      // along with the record's own XXX_unrecognized, and decoding carries on with success.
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
  // `peer` is passed apart from `r` because the member behind field 1 is called receivedFrom in
  // one record and sendTo in the others. The caller must point it at a member of the same `r`, or
  // the ID would land in a different record from its meta.
  return protowire::DecodeMessage(in, spec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        *peer = ToBytes(f.bytes);
        return {};
      // The summary is a nested record, so decoding it can fail. Its Status is returned as the
      // callback's result, whereas the plain ID above has nothing to report and returns success.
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
  // Both fields are single values, so the last occurrence on the wire wins: two topic fields "a"
  // and "b" leave "b". A field absent from the input leaves the member as it was before the call.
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
    // Index 0 means the first entry of the spec, whatever its wire number: number 1 for Join and
    // ControlGraftMeta, number 2 for Leave. Comparing with a wire number here would break one of
    // the two groups.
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

size_t TE::Size() const { return EventFields::Size(*this); }

// Fields are laid down from the end of the output towards its start, so the bytes of a nested
// record are in place before its length prefix is needed. Size and WriteBack use the same list,
// which keeps the computed size and the written fields in step when an entry is added.
void TE::WriteBack(BackWriter& w) const { EventFields::WriteBack(*this, w); }

// Merges an encoded event into this one without clearing it first, so a caller that wants only the
// decoded content must start from a fresh object. The cases follow the order of EventFields. If a
// later field fails, nothing here undoes the members already set by earlier ones.
Status TE::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kEventSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      // Only the low 32 bits of the varint are used, and the number is cast without a check
      // against the known enumerators. Code that switches on `type` after decoding must therefore
      // be ready for a value it has no case for. The bytes 08 05, for instance, store the number
      // 5.
      case 0:
        type = static_cast<Type>(Low32(f.value));
        return {};
      case 1:
        peerID = ToBytes(f.bytes);
        return {};
      // The cast turns the unsigned wire value back into a signed one bit for bit, so a varint of
      // 64 one bits becomes -1.
      case 2:
        timestamp = static_cast<int64_t>(f.value);
        return {};
      // From here to case 15 each field holds a nested record, and the Status of decoding it is
      // passed on. The code does not tie these members to `type`: an event may arrive with several
      // of them set, or with none that fits its type.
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

size_t TE::PublishMessage::Size() const { return IdTopicsFields<TE::PublishMessage>::Size(*this); }
void TE::PublishMessage::WriteBack(BackWriter& w) const {
  IdTopicsFields<TE::PublishMessage>::WriteBack(*this, w);
}
// The template argument is deduced from `this`, but the spec is named by hand. As the specs share
// one C++ type, passing that of a sibling record would still compile.
Status TE::PublishMessage::MergeFrom(std::span<const uint8_t> in) {
  return IdTopicsMerge(this, in, kPublishSpec);
}

size_t TE::DeliverMessage::Size() const { return IdTopicsFields<TE::DeliverMessage>::Size(*this); }
void TE::DeliverMessage::WriteBack(BackWriter& w) const {
  IdTopicsFields<TE::DeliverMessage>::WriteBack(*this, w);
}
Status TE::DeliverMessage::MergeFrom(std::span<const uint8_t> in) {
  return IdTopicsMerge(this, in, kDeliverSpec);
}

size_t TE::MessageMeta::Size() const { return IdTopicsFields<TE::MessageMeta>::Size(*this); }
void TE::MessageMeta::WriteBack(BackWriter& w) const {
  IdTopicsFields<TE::MessageMeta>::WriteBack(*this, w);
}
Status TE::MessageMeta::MergeFrom(std::span<const uint8_t> in) {
  return IdTopicsMerge(this, in, kMessageMetaSpec);
}

size_t TE::RejectMessage::Size() const { return RejectFields::Size(*this); }

void TE::RejectMessage::WriteBack(BackWriter& w) const { RejectFields::WriteBack(*this, w); }

// Reason sits between ReceivedFrom and Topics, so topics are case 3 here but case 2 in
// DuplicateMessage. The two switches look alike and cannot be swapped or merged without also
// accounting for that shift.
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
      // Topics accumulate, one element per occurrence and in wire order, with no check for
      // duplicates. The three fields before it keep only their last value.
      case 3:
        topics.push_back(ToString(f.bytes));
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t TE::DuplicateMessage::Size() const { return DuplicateFields::Size(*this); }

void TE::DuplicateMessage::WriteBack(BackWriter& w) const { DuplicateFields::WriteBack(*this, w); }

// On the wire, Topics is number 3 here and number 4 in RejectMessage. Bytes of one record read as
// the other would put the reason text among the topics, as both are length-delimited.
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

size_t TE::AddPeer::Size() const { return AddPeerFields::Size(*this); }

void TE::AddPeer::WriteBack(BackWriter& w) const { AddPeerFields::WriteBack(*this, w); }

// The peer ID is copied as raw bytes and the protocol as a string; neither is checked for content
// or length here. Either may be missing from the input, which is not an error in this callback.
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

size_t TE::RemovePeer::Size() const { return RemovePeerFields::Size(*this); }

void TE::RemovePeer::WriteBack(BackWriter& w) const { RemovePeerFields::WriteBack(*this, w); }

Status TE::RemovePeer::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kRemovePeerSpec, [&](int index, const Field& f) -> Status {
    // With a single listed field there is one index to test, and everything else falls through to
    // the unrecognized fields. A second entry in RemovePeerFields would need its own branch, or
    // its value would be kept as unrecognized.
    if (index == 0) {
      peerID = ToBytes(f.bytes);
    } else {
      Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

// --- RPC events ----------------------------------------------------------------------------

size_t TE::RecvRPC::Size() const { return RecvFields::Size(*this); }

void TE::RecvRPC::WriteBack(BackWriter& w) const { RecvFields::WriteBack(*this, w); }

// Passes the address of receivedFrom, the member that RecvFields binds to field 1. Encoder and
// decoder agree on that member only because the two places name the same one.
Status TE::RecvRPC::MergeFrom(std::span<const uint8_t> in) {
  return PeerMetaMerge(this, &receivedFrom, in, kRecvSpec);
}

size_t TE::SendRPC::Size() const { return SendFields<TE::SendRPC>::Size(*this); }

void TE::SendRPC::WriteBack(BackWriter& w) const { SendFields<TE::SendRPC>::WriteBack(*this, w); }

Status TE::SendRPC::MergeFrom(std::span<const uint8_t> in) {
  return PeerMetaMerge(this, &sendTo, in, kSendSpec);
}

size_t TE::DropRPC::Size() const { return SendFields<TE::DropRPC>::Size(*this); }

void TE::DropRPC::WriteBack(BackWriter& w) const { SendFields<TE::DropRPC>::WriteBack(*this, w); }

// DropRPC and SendRPC have the same byte layout, so their encodings cannot be told apart by
// content. In an event it is the field number, 11 for SendRPC and 12 for DropRPC, that says which
// record follows.
Status TE::DropRPC::MergeFrom(std::span<const uint8_t> in) {
  return PeerMetaMerge(this, &sendTo, in, kDropSpec);
}

// --- router events -------------------------------------------------------------------------

size_t TE::Join::Size() const { return Topic1Fields<TE::Join>::Size(*this); }

void TE::Join::WriteBack(BackWriter& w) const { Topic1Fields<TE::Join>::WriteBack(*this, w); }

Status TE::Join::MergeFrom(std::span<const uint8_t> in) { return TopicMerge(this, in, kJoinSpec); }

size_t TE::Leave::Size() const { return LeaveFields::Size(*this); }

void TE::Leave::WriteBack(BackWriter& w) const { LeaveFields::WriteBack(*this, w); }

// Must be given kLeaveSpec and not kJoinSpec, although both work with TopicMerge. With the latter,
// the topic under number 2 would match no entry and `topic` would stay unset.
Status TE::Leave::MergeFrom(std::span<const uint8_t> in) {
  return TopicMerge(this, in, kLeaveSpec);
}

size_t TE::Graft::Size() const { return PeerTopicFields<TE::Graft>::Size(*this); }

void TE::Graft::WriteBack(BackWriter& w) const { PeerTopicFields<TE::Graft>::WriteBack(*this, w); }

// This is the Graft event, with a peer ID at number 1 and the topic at 2. The ControlGraftMeta
// summary further down has its topic at number 1, so the two need their separate specs.
Status TE::Graft::MergeFrom(std::span<const uint8_t> in) {
  return PeerTopicMerge(this, in, kTraceGraftSpec);
}

size_t TE::Prune::Size() const { return PeerTopicFields<TE::Prune>::Size(*this); }

void TE::Prune::WriteBack(BackWriter& w) const { PeerTopicFields<TE::Prune>::WriteBack(*this, w); }

Status TE::Prune::MergeFrom(std::span<const uint8_t> in) {
  return PeerTopicMerge(this, in, kTracePruneSpec);
}

// --- RPC summaries -------------------------------------------------------------------------

size_t TE::RPCMeta::Size() const { return RpcMetaFields::Size(*this); }

void TE::RPCMeta::WriteBack(BackWriter& w) const { RpcMetaFields::WriteBack(*this, w); }

// Messages and subscriptions are lists, so each occurrence goes through Append. Control is a
// single nested record and goes through MergeInto. All three can fail on malformed nested bytes,
// which is why these cases return a Status and do not break to a common success.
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

size_t TE::SubMeta::Size() const { return SubMetaFields::Size(*this); }

void TE::SubMeta::WriteBack(BackWriter& w) const { SubMetaFields::WriteBack(*this, w); }

Status TE::SubMeta::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kSubMetaSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      // Any nonzero varint counts as true: 08 01 and 08 02 both set it, and 08 00 sets it to
      // false. The full value is compared, so a number whose low bits are all zero is still true.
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

size_t TE::ControlMeta::Size() const { return ControlMetaFields::Size(*this); }

void TE::ControlMeta::WriteBack(BackWriter& w) const { ControlMetaFields::WriteBack(*this, w); }

// The four members are lists, and an occurrence of a field goes to the list for its number. Order
// is kept within each list, but how the kinds were interleaved in the input is not recorded. The
// encoder writes by field list, so a re-encoded record may have its fields in another order than
// the input.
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

size_t TE::ControlIHaveMeta::Size() const { return IHaveMetaFields::Size(*this); }

void TE::ControlIHaveMeta::WriteBack(BackWriter& w) const { IHaveMetaFields::WriteBack(*this, w); }

Status TE::ControlIHaveMeta::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kIHaveMetaSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        topic = ToString(f.bytes);
        break;
      // Message IDs are raw bytes, not text, so they use ToBytes where the topic uses ToString.
      // Each occurrence adds one ID; an empty one still adds an element, so the length of the list
      // matches the number of fields received.
      case 1:
        messageIDs.push_back(ToBytes(f.bytes));
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t TE::ControlIWantMeta::Size() const { return IWantMetaFields::Size(*this); }

void TE::ControlIWantMeta::WriteBack(BackWriter& w) const { IWantMetaFields::WriteBack(*this, w); }

Status TE::ControlIWantMeta::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kIWantMetaSpec, [&](int index, const Field& f) -> Status {
    // The ID list is field 1 here but field 2 in ControlIHaveMeta, which has a topic ahead of it.
    // Repeated decoding into the same object extends the list.
    if (index == 0) {
      messageIDs.push_back(ToBytes(f.bytes));
    } else {
      Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t TE::ControlGraftMeta::Size() const {
  return Topic1Fields<TE::ControlGraftMeta>::Size(*this);
}

void TE::ControlGraftMeta::WriteBack(BackWriter& w) const {
  Topic1Fields<TE::ControlGraftMeta>::WriteBack(*this, w);
}

// Uses the topic-only decoder, since this summary carries no peer ID, unlike the Graft event.
Status TE::ControlGraftMeta::MergeFrom(std::span<const uint8_t> in) {
  return TopicMerge(this, in, kGraftMetaSpec);
}

size_t TE::ControlPruneMeta::Size() const { return PruneMetaFields::Size(*this); }

void TE::ControlPruneMeta::WriteBack(BackWriter& w) const { PruneMetaFields::WriteBack(*this, w); }

Status TE::ControlPruneMeta::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kPruneMetaSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        topic = ToString(f.bytes);
        break;
      // Peers are collected as raw IDs in wire order, and a peer listed twice appears twice. The
      // topic, in contrast, is replaced by each later occurrence.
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

size_t TraceEventBatch::Size() const { return BatchFields::Size(*this); }

void TraceEventBatch::WriteBack(BackWriter& w) const { BatchFields::WriteBack(*this, w); }

// Every occurrence of field 1 is one complete event, appended after those already held. Because of
// this, two encoded batches joined end to end decode as one batch with the events of the first
// followed by those of the second.
Status TraceEventBatch::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kBatchSpec, [&](int index, const Field& f) -> Status {
    if (index == 0) return Append(&batch, f);
    Keep(&XXX_unrecognized, f);
    return {};
  });
}

// Lists each spec of this codec beside the function that re-encodes its record type, so that code
// outside can go through all the formats without naming the types. A new record needs a line here
// as well as its field list, spec and methods. The pairing is made by hand: the spec and the type
// in a row must describe the same record.
std::span<const protowire::TableEntry> TraceFieldTables() {
  // Static storage is what makes the return value usable: the span only refers to the array, and
  // with an automatic array it would dangle once the function returned. The specs it points to are
  // namespace constants and live just as long.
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
