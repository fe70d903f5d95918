// The byte encoding of the pubsub records: sizes, the back-to-front encoder and the
// decoder. Every field number is below 16, so every key is one byte; varint fields are
// `subscribe`, `direction`, `backoff` and `mode`, everything else is length-delimited.
#include <algorithm>

#include "platform/protowire/table.h"
#include "platform/protowire/table_list.h"
#include "relay/network/pubsub/pb/codec_util.h"
#include "relay/network/pubsub/pb/rpc.h"

namespace corvex::relay::network::pubsub::pb {

using protowire::FieldSpec;
using protowire::MessageSpec;

using namespace codec;  // NOLINT: the shared field helpers

namespace {

constexpr FieldSpec kRpcFields[] = {
    {1, kB, "Subscriptions"}, {2, kB, "Publish"}, {3, kB, "Control"}};
constexpr MessageSpec kRpcSpec{"RPC", kRpcFields};
constexpr FieldSpec kSubOptsFields[] = {{1, kV, "Subscribe"}, {2, kB, "Topicid"}};
constexpr MessageSpec kSubOptsSpec{"SubOpts", kSubOptsFields};
constexpr FieldSpec kMessageFields[] = {{1, kB, "From"},     {2, kB, "Data"},      {3, kB, "Seqno"},
                                        {4, kB, "TopicIDs"}, {5, kB, "Signature"}, {6, kB, "Key"}};
constexpr MessageSpec kMessageSpec{"Message", kMessageFields};
constexpr FieldSpec kControlFields[] = {
    {1, kB, "Ihave"}, {2, kB, "Iwant"}, {3, kB, "Graft"}, {4, kB, "Prune"}};
constexpr MessageSpec kControlSpec{"ControlMessage", kControlFields};
constexpr FieldSpec kIHaveFields[] = {{1, kB, "TopicID"}, {2, kB, "MessageIDs"}};
constexpr MessageSpec kIHaveSpec{"ControlIHave", kIHaveFields};
constexpr FieldSpec kIWantFields[] = {{1, kB, "MessageIDs"}, {2, kB, "TopicID"}};
constexpr MessageSpec kIWantSpec{"ControlIWant", kIWantFields};
constexpr FieldSpec kGraftFields[] = {{1, kB, "TopicID"}, {2, kV, "Direction"}};
constexpr MessageSpec kGraftSpec{"ControlGraft", kGraftFields};
constexpr FieldSpec kPruneFields[] = {
    {1, kB, "TopicID"}, {2, kB, "Peers"}, {3, kV, "Backoff"}, {4, kV, "Direction"}};
constexpr MessageSpec kPruneSpec{"ControlPrune", kPruneFields};
constexpr FieldSpec kPeerInfoFields[] = {{1, kB, "PeerID"}, {2, kB, "SignedPeerRecord"}};
constexpr MessageSpec kPeerInfoSpec{"PeerInfo", kPeerInfoFields};
constexpr FieldSpec kTopicFields[] = {{1, kB, "Name"}, {2, kB, "Auth"}, {3, kB, "Enc"}};
constexpr MessageSpec kTopicSpec{"TopicDescriptor", kTopicFields};
constexpr FieldSpec kAuthFields[] = {{1, kV, "Mode"}, {2, kB, "Keys"}};
constexpr MessageSpec kAuthSpec{"AuthOpts", kAuthFields};
constexpr FieldSpec kEncFields[] = {{1, kV, "Mode"}, {2, kB, "KeyHashes"}};
constexpr MessageSpec kEncSpec{"EncOpts", kEncFields};

}  // namespace

// --- RPC ----------------------------------------------------------------------------------

size_t RPC::Size() const {
  size_t n = RecordsLen(subscriptions);
  for (const auto& m : publish) n += LenField(m->Size());
  if (control) n += LenField(control->Size());
  return n + XXX_unrecognized.size();
}

void RPC::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  if (control) PutRecord(w, 3, *control);
  for (auto it = publish.rbegin(); it != publish.rend(); ++it) PutRecord(w, 2, **it);
  PutRecords(w, 1, subscriptions);
}

Status RPC::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kRpcSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        return Append(&subscriptions, f);
      case 1: {
        auto m = std::make_shared<Message>();
        auto st = m->MergeFrom(f.bytes);
        publish.push_back(std::move(m));
        return st;
      }
      case 2:
        return MergeInto(&control, f);
      default:
        Keep(&XXX_unrecognized, f);
        return {};
    }
  });
}

size_t RPC::SubOpts::Size() const {
  return (subscribe ? 2 : 0) + OptLen(topicid) + XXX_unrecognized.size();
}

void RPC::SubOpts::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 2, topicid);
  if (subscribe) w.Varint(1, *subscribe ? 1 : 0);
}

Status RPC::SubOpts::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kSubOptsSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        subscribe = f.value != 0;
        break;
      case 1:
        topicid = ToString(f.bytes);
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

// --- Message ---------------------------------------------------------------------------------

size_t Message::Size() const {
  return OptLen(from) + OptLen(data) + OptLen(seqno) + ListLen(topicIDs) + OptLen(signature) +
         OptLen(key) + XXX_unrecognized.size();
}

void Message::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 6, key);
  PutOpt(w, 5, signature);
  PutList(w, 4, topicIDs);
  PutOpt(w, 3, seqno);
  PutOpt(w, 2, data);
  PutOpt(w, 1, from);
}

Status Message::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kMessageSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        from = ToBytes(f.bytes);
        break;
      case 1:
        data = ToBytes(f.bytes);
        break;
      case 2:
        seqno = ToBytes(f.bytes);
        break;
      case 3:
        topicIDs.push_back(ToString(f.bytes));
        break;
      case 4:
        signature = ToBytes(f.bytes);
        break;
      case 5:
        key = ToBytes(f.bytes);
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

// --- control records ---------------------------------------------------------------------------

size_t ControlMessage::Size() const {
  return RecordsLen(ihave) + RecordsLen(iwant) + RecordsLen(graft) + RecordsLen(prune) +
         XXX_unrecognized.size();
}

void ControlMessage::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutRecords(w, 4, prune);
  PutRecords(w, 3, graft);
  PutRecords(w, 2, iwant);
  PutRecords(w, 1, ihave);
}

Status ControlMessage::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kControlSpec, [&](int index, const Field& f) -> Status {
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

size_t ControlIHave::Size() const {
  return OptLen(topicID) + ListLen(messageIDs) + XXX_unrecognized.size();
}

void ControlIHave::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutList(w, 2, messageIDs);
  PutOpt(w, 1, topicID);
}

Status ControlIHave::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kIHaveSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        topicID = ToString(f.bytes);
        break;
      case 1:
        messageIDs.push_back(ToString(f.bytes));
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t ControlIWant::Size() const {
  return ListLen(messageIDs) + OptLen(topicID) + XXX_unrecognized.size();
}

void ControlIWant::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 2, topicID);
  PutList(w, 1, messageIDs);
}

Status ControlIWant::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kIWantSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        messageIDs.push_back(ToString(f.bytes));
        break;
      case 1:
        topicID = ToString(f.bytes);
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t ControlGraft::Size() const {
  return OptLen(topicID) + OptInt32(direction) + XXX_unrecognized.size();
}

void ControlGraft::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOptInt32(w, 2, direction);
  PutOpt(w, 1, topicID);
}

Status ControlGraft::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kGraftSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        topicID = ToString(f.bytes);
        break;
      case 1:
        direction = Low32(f.value);
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t ControlPrune::Size() const {
  return OptLen(topicID) + RecordsLen(peers) + (backoff ? 1 + VarintSize(*backoff) : 0) +
         OptInt32(direction) + XXX_unrecognized.size();
}

void ControlPrune::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOptInt32(w, 4, direction);
  if (backoff) w.Varint(3, *backoff);
  PutRecords(w, 2, peers);
  PutOpt(w, 1, topicID);
}

Status ControlPrune::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kPruneSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        topicID = ToString(f.bytes);
        return {};
      case 1:
        return Append(&peers, f);
      case 2:
        backoff = f.value;
        return {};
      case 3:
        direction = Low32(f.value);
        return {};
      default:
        Keep(&XXX_unrecognized, f);
        return {};
    }
  });
}

size_t PeerInfo::Size() const {
  return OptLen(peerID) + OptLen(signedPeerRecord) + XXX_unrecognized.size();
}

void PeerInfo::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOpt(w, 2, signedPeerRecord);
  PutOpt(w, 1, peerID);
}

Status PeerInfo::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kPeerInfoSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        peerID = ToBytes(f.bytes);
        break;
      case 1:
        signedPeerRecord = ToBytes(f.bytes);
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

// --- TopicDescriptor -------------------------------------------------------------------------

size_t TopicDescriptor::Size() const {
  return OptLen(name) + (auth ? LenField(auth->Size()) : 0) + (enc ? LenField(enc->Size()) : 0) +
         XXX_unrecognized.size();
}

void TopicDescriptor::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  if (enc) PutRecord(w, 3, *enc);
  if (auth) PutRecord(w, 2, *auth);
  PutOpt(w, 1, name);
}

Status TopicDescriptor::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kTopicSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        name = ToString(f.bytes);
        return {};
      case 1:
        return MergeInto(&auth, f);
      case 2:
        return MergeInto(&enc, f);
      default:
        Keep(&XXX_unrecognized, f);
        return {};
    }
  });
}

size_t TopicDescriptor::AuthOpts::Size() const {
  return OptEnum(mode) + ListLen(keys) + XXX_unrecognized.size();
}

void TopicDescriptor::AuthOpts::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutList(w, 2, keys);
  if (mode) w.Varint(1, SignExtend(static_cast<int32_t>(*mode)));
}

Status TopicDescriptor::AuthOpts::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kAuthSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        mode = static_cast<AuthMode>(Low32(f.value));
        break;
      case 1:
        keys.push_back(ToBytes(f.bytes));
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t TopicDescriptor::EncOpts::Size() const {
  return OptEnum(mode) + ListLen(keyHashes) + XXX_unrecognized.size();
}

void TopicDescriptor::EncOpts::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutList(w, 2, keyHashes);
  if (mode) w.Varint(1, SignExtend(static_cast<int32_t>(*mode)));
}

Status TopicDescriptor::EncOpts::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kEncSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        mode = static_cast<EncMode>(Low32(f.value));
        break;
      case 1:
        keyHashes.push_back(ToBytes(f.bytes));
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

std::span<const protowire::TableEntry> RpcFieldTables() {
  static constexpr protowire::TableEntry kTables[] = {
      {&kRpcSpec, protowire::Reencode<RPC>},
      {&kSubOptsSpec, protowire::Reencode<RPC::SubOpts>},
      {&kMessageSpec, protowire::Reencode<Message>},
      {&kControlSpec, protowire::Reencode<ControlMessage>},
      {&kIHaveSpec, protowire::Reencode<ControlIHave>},
      {&kIWantSpec, protowire::Reencode<ControlIWant>},
      {&kGraftSpec, protowire::Reencode<ControlGraft>},
      {&kPruneSpec, protowire::Reencode<ControlPrune>},
      {&kPeerInfoSpec, protowire::Reencode<PeerInfo>},
      {&kTopicSpec, protowire::Reencode<TopicDescriptor>},
      {&kAuthSpec, protowire::Reencode<TopicDescriptor::AuthOpts>},
      {&kEncSpec, protowire::Reencode<TopicDescriptor::EncOpts>},
  };
  return kTables;
}

}  // namespace corvex::relay::network::pubsub::pb
