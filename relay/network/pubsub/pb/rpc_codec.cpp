// The byte encoding of the pubsub records: their field lists (sizes and the back-to-front
// encoder come from them) and the decoder. Every key is one byte; varint fields are
// `subscribe`, `direction`, `backoff` and `mode`, everything else is length-delimited.
#include <algorithm>

#include "platform/protowire/record_codec.h"
#include "platform/protowire/table.h"
#include "platform/protowire/table_list.h"
#include "relay/network/pubsub/pb/codec_util.h"
#include "relay/network/pubsub/pb/rpc.h"

namespace corvex::relay::network::pubsub::pb {

using protowire::F;
using protowire::FieldList;
using protowire::MessageSpec;

using namespace codec;  // NOLINT: the shared field helpers

namespace {

using RpcFields = FieldList<F<1, "Subscriptions", &RPC::subscriptions>,
                            F<2, "Publish", &RPC::publish>, F<3, "Control", &RPC::control>>;
// The position of an entry in the field list, counted from 0, is the index the decoder hands to
// the switch in MergeFrom; the number in F<> is what travels on the wire. Inserting or reordering
// entries therefore means renumbering the cases of that record's MergeFrom and the indexes used by
// the cost counters below.
constexpr MessageSpec kRpcSpec{"RPC", RpcFields::kFields};
using SubOptsFields =
    FieldList<F<1, "Subscribe", &RPC::SubOpts::subscribe>, F<2, "Topicid", &RPC::SubOpts::topicid>>;
// Both strings reach error texts, so their spelling counts: a varint where the topic belongs gives
// "proto: wrong wireType = 0 for field Topicid", and a bad tag gives "proto: SubOpts: illegal tag
// ...".
constexpr MessageSpec kSubOptsSpec{"SubOpts", SubOptsFields::kFields};
using MessageFields =
    FieldList<F<1, "From", &Message::from>, F<2, "Data", &Message::data>,
              F<3, "Seqno", &Message::seqno>, F<4, "TopicIDs", &Message::topicIDs>,
              F<5, "Signature", &Message::signature>, F<6, "Key", &Message::key>>;
constexpr MessageSpec kMessageSpec{"Message", MessageFields::kFields};
using ControlFields =
    FieldList<F<1, "Ihave", &ControlMessage::ihave>, F<2, "Iwant", &ControlMessage::iwant>,
              F<3, "Graft", &ControlMessage::graft>, F<4, "Prune", &ControlMessage::prune>>;
constexpr MessageSpec kControlSpec{"ControlMessage", ControlFields::kFields};
using IHaveFields = FieldList<F<1, "TopicID", &ControlIHave::topicID>,
                              F<2, "MessageIDs", &ControlIHave::messageIDs>>;
constexpr MessageSpec kIHaveSpec{"ControlIHave", IHaveFields::kFields};
using IWantFields = FieldList<F<1, "MessageIDs", &ControlIWant::messageIDs>,
                              F<2, "TopicID", &ControlIWant::topicID>>;
// The order is the reverse of ControlIHave: here the message IDs are field 1 and the topic is
// field 2. The decode switch and the `ids` argument of CountIds (0 here, 1 for ControlIHave)
// depend on that difference.
constexpr MessageSpec kIWantSpec{"ControlIWant", IWantFields::kFields};
using GraftFields =
    FieldList<F<1, "TopicID", &ControlGraft::topicID>, F<2, "Direction", &ControlGraft::direction>>;
constexpr MessageSpec kGraftSpec{"ControlGraft", GraftFields::kFields};
using PruneFields =
    FieldList<F<1, "TopicID", &ControlPrune::topicID>, F<2, "Peers", &ControlPrune::peers>,
              F<3, "Backoff", &ControlPrune::backoff>, F<4, "Direction", &ControlPrune::direction>>;
constexpr MessageSpec kPruneSpec{"ControlPrune", PruneFields::kFields};
using PeerInfoFields = FieldList<F<1, "PeerID", &PeerInfo::peerID>,
                                 F<2, "SignedPeerRecord", &PeerInfo::signedPeerRecord>>;
constexpr MessageSpec kPeerInfoSpec{"PeerInfo", PeerInfoFields::kFields};
using TopicFields =
    FieldList<F<1, "Name", &TopicDescriptor::name>, F<2, "Auth", &TopicDescriptor::auth>,
              F<3, "Enc", &TopicDescriptor::enc>>;
constexpr MessageSpec kTopicSpec{"TopicDescriptor", TopicFields::kFields};
using AuthFields = FieldList<F<1, "Mode", &TopicDescriptor::AuthOpts::mode>,
                             F<2, "Keys", &TopicDescriptor::AuthOpts::keys>>;
constexpr MessageSpec kAuthSpec{"AuthOpts", AuthFields::kFields};
using EncFields = FieldList<F<1, "Mode", &TopicDescriptor::EncOpts::mode>,
                            F<2, "KeyHashes", &TopicDescriptor::EncOpts::keyHashes>>;
constexpr MessageSpec kEncSpec{"EncOpts", EncFields::kFields};

}  // namespace

// --- RPC ----------------------------------------------------------------------------------

size_t RPC::Size() const { return RpcFields::Size(*this); }

// Fields go out in list order, which is number order, whatever order they were set in. Kept
// unknown bytes follow them, so 20 07 1a 00 is written again as 1a 00 20 07.
void RPC::WriteBack(BackWriter& w) const { RpcFields::WriteBack(*this, w); }

// Merges the input into what the record already holds: list fields grow, and the control block is
// merged with an existing one. Nothing is cleared first, so a caller that wants the input alone
// must start from an empty record. A failed status ends the decode and leaves the fields read so
// far in place.
Status RPC::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kRpcSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        return Append(&subscriptions, f);
      case 1: {
        auto m = std::make_shared<Message>();
        auto st = m->MergeFrom(f.bytes);
        // The message is pushed whether or not its decode succeeded, and the status is returned
        // afterwards, so after an error the last entry may be half filled. The decode has to come
        // before the push: the list holds pointers to const messages, and `m` is null once moved.
        publish.push_back(std::move(m));
        return st;
      }
      case 2:
        // A second control field adds to the first instead of replacing it: 1a 02 0a 00 followed
        // by 1a 02 12 00 encodes again as the single block 1a 04 0a 00 12 00.
        return MergeInto(&control, f);
      default:
        // An unknown field reaches the callback with a negative index and so lands here. Its raw
        // bytes, key included, are kept and written back unchanged by WriteBack.
        Keep(&XXX_unrecognized, f);
        return {};
    }
  });
}

size_t RPC::SubOpts::Size() const { return SubOptsFields::Size(*this); }

void RPC::SubOpts::WriteBack(BackWriter& w) const { SubOptsFields::WriteBack(*this, w); }

// Both fields are singular, so when one appears twice the later value wins.
Status RPC::SubOpts::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kSubOptsSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        // A varint other than 0 counts as true, so the value is normalised: 08 07 decodes to true
        // and is written back as 08 01. A 0 still sets the field, which keeps "unsubscribe" apart
        // from "not given".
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

size_t Message::Size() const { return MessageFields::Size(*this); }

void Message::WriteBack(BackWriter& w) const { MessageFields::WriteBack(*this, w); }

// The byte fields are overwritten on each occurrence, so a message with `from` given as "a" and
// then "b" keeps "b". A field of length 0 is set to an empty value and stays distinct from one
// that never arrived; the encoder writes the former and omits the latter.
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
        // Repeated field: each occurrence is one entry, in wire order, and an empty topic is kept
        // as an empty string.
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

size_t ControlMessage::Size() const { return ControlFields::Size(*this); }

void ControlMessage::WriteBack(BackWriter& w) const { ControlFields::WriteBack(*this, w); }

// The four fields are lists of nested records. Append decodes one occurrence, and its status goes
// straight back, so an error deep inside a prune surfaces as the status of the whole RPC.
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

size_t ControlIHave::Size() const { return IHaveFields::Size(*this); }

void ControlIHave::WriteBack(BackWriter& w) const { IHaveFields::WriteBack(*this, w); }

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

size_t ControlIWant::Size() const { return IWantFields::Size(*this); }

void ControlIWant::WriteBack(BackWriter& w) const { IWantFields::WriteBack(*this, w); }

// The cases are swapped compared with ControlIHave because the field list is; copying a case from
// one to the other would mix up IDs and topic.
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

size_t ControlGraft::Size() const { return GraftFields::Size(*this); }

void ControlGraft::WriteBack(BackWriter& w) const { GraftFields::WriteBack(*this, w); }

Status ControlGraft::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kGraftSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        topicID = ToString(f.bytes);
        break;
      case 1:
        // The varint carries 64 bits but the field has 32, so the upper half is dropped. Minus one
        // arrives as a ten-byte varint of all ones and its low half is -1 again; 80 80 80 80 70 is
        // 7 * 2^32, whose low half is 0.
        direction = Low32(f.value);
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

size_t ControlPrune::Size() const { return PruneFields::Size(*this); }

void ControlPrune::WriteBack(BackWriter& w) const { PruneFields::WriteBack(*this, w); }

Status ControlPrune::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kPruneSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        topicID = ToString(f.bytes);
        // This switch returns from its cases, unlike the simpler records, because `peers` has a
        // status of its own to pass on.
        return {};
      case 1:
        return Append(&peers, f);
      case 2:
        // Taken at its full 64 bits, unlike `direction`: the largest uint64 survives a round trip.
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

size_t PeerInfo::Size() const { return PeerInfoFields::Size(*this); }

void PeerInfo::WriteBack(BackWriter& w) const { PeerInfoFields::WriteBack(*this, w); }

// Both fields are opaque bytes here; the signed record is carried along without being parsed or
// checked.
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

size_t TopicDescriptor::Size() const { return TopicFields::Size(*this); }

void TopicDescriptor::WriteBack(BackWriter& w) const { TopicFields::WriteBack(*this, w); }

// `auth` and `enc` are single nested records, so a repeated one merges into the first: its mode
// replaces the earlier mode, while its keys or key hashes are added to the list.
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

size_t TopicDescriptor::AuthOpts::Size() const { return AuthFields::Size(*this); }

void TopicDescriptor::AuthOpts::WriteBack(BackWriter& w) const { AuthFields::WriteBack(*this, w); }

Status TopicDescriptor::AuthOpts::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kAuthSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        // The number is cast without a range check, so a mode with no name is preserved and goes
        // out again unchanged. Code that switches on the mode has to handle values outside the
        // enum.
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

size_t TopicDescriptor::EncOpts::Size() const { return EncFields::Size(*this); }

void TopicDescriptor::EncOpts::WriteBack(BackWriter& w) const { EncFields::WriteBack(*this, w); }

Status TopicDescriptor::EncOpts::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kEncSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        // Same treatment as the auth mode: a value of -2 comes back as -2.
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

// --- decoded cost -----------------------------------------------------------------------------

const Error kErrDecodedTooLarge("rpc too large once decoded");

namespace {

// What one allocation costs beyond its bytes: the allocator's header and rounding.
constexpr size_t kAllocOverhead = 16;
// A list's entries, counted at twice their size: a vector grows by doubling.
template <class T>
constexpr size_t kEntry = 2 * sizeof(T);

// Counts the cost of one record's fields into `*cost`, stopping once it passes `limit`.
// `nested` counts a nested record's body (by its own spec), given its field index.
template <class Nested>
void CountRecord(std::span<const uint8_t> in, const MessageSpec& spec, size_t limit, size_t* cost,
                 Nested&& nested) {
  (void)protowire::DecodeMessage(in, spec, [&](int index, const Field& f) -> Status {
    // Tested before a field is counted, so the total can pass the limit by what the last field
    // added. Nested counts share `*cost` and repeat the test, which lets a stop deep inside a
    // record end the outer levels at their next field. The error serves to break off the walk; its
    // status is discarded, and so is that of a malformed record, which merely ends the count of
    // that record.
    if (*cost > limit) return Fail(kErrDecodedTooLarge);
    if (index < 0) {
      *cost += f.raw.size();  // kept as unrecognised bytes
      return {};
    }
    nested(index, f);
    return {};
  });
}

// A string or byte string held in its own allocation (short strings live inline).
size_t Held(size_t n) { return n > 15 ? n + kAllocOverhead : 0; }

// Byte fields are charged for their length plus an allocation at every occurrence, although a
// repeated one replaces its predecessor when decoded. The estimate thus leans high for such input.
void CountMessage(std::span<const uint8_t> in, size_t limit, size_t* cost) {
  CountRecord(in, kMessageSpec, limit, cost, [&](int index, const Field& f) {
    // Index 3 is `topicIDs`, the one list in the record. With 32-byte strings, a topic of 7
    // characters costs 64 for its doubled entry and nothing more, as it fits inline.
    if (index == 3) {
      *cost += kEntry<std::string> + Held(f.bytes.size());
    } else {
      *cost += f.bytes.size() + kAllocOverhead;  // one of the byte fields
    }
  });
}

// Serves the records whose fields are strings, string lists and numbers. `ids` is the index of the
// string list, whose entries need list space besides their text; -1 says there is none, and never
// matches because unknown fields are dealt with before this callback runs. With 32-byte strings, a
// 46-byte message ID costs 64 + 62 = 126.
void CountIds(std::span<const uint8_t> in, const MessageSpec& spec, int ids, size_t limit,
              size_t* cost) {
  CountRecord(in, spec, limit, cost, [&](int index, const Field& f) {
    *cost += (index == ids ? kEntry<std::string> : 0) + Held(f.bytes.size());
  });
}

// Backoff and direction add nothing, since they lie inside the record, which CountControl has
// already charged as a list entry.
void CountPrune(std::span<const uint8_t> in, size_t limit, size_t* cost) {
  CountRecord(in, kPruneSpec, limit, cost, [&](int index, const Field& f) {
    if (index == 0) *cost += Held(f.bytes.size());
    if (index != 1) return;
    *cost += kEntry<PeerInfo>;
    // A peer is charged for its entry even if its body is empty, then for its two byte fields,
    // each as an allocation of its own.
    CountRecord(f.bytes, kPeerInfoSpec, limit, cost,
                [&](int, const Field& g) { *cost += g.bytes.size() + kAllocOverhead; });
  });
}

// Charges the list entry of each control record before looking into its body. This is what makes
// empty records count: the two bytes 0a 00 cost a whole doubled ControlIHave.
void CountControl(std::span<const uint8_t> in, size_t limit, size_t* cost) {
  CountRecord(in, kControlSpec, limit, cost, [&](int index, const Field& f) {
    switch (index) {
      case 0:
        *cost += kEntry<ControlIHave>;
        return CountIds(f.bytes, kIHaveSpec, 1, limit, cost);
      case 1:
        *cost += kEntry<ControlIWant>;
        return CountIds(f.bytes, kIWantSpec, 0, limit, cost);
      case 2:
        *cost += kEntry<ControlGraft>;
        return CountIds(f.bytes, kGraftSpec, -1, limit, cost);
      // Index 3, prune, is the one left: CountRecord filters out unknown fields before they get
      // here.
      default:
        *cost += kEntry<ControlPrune>;
        return CountPrune(f.bytes, limit, cost);
    }
  });
}

}  // namespace

// Walks the encoded body without building any record, so the cost is known before memory is spent
// on decoding. The count starts at the RPC itself, and an empty body costs sizeof(RPC). The caller
// compares the result with `limit`; up to the limit it is the full estimate, above it just a sign
// that counting stopped.
size_t RPCDecodedCost(std::span<const uint8_t> body, size_t limit) {
  size_t cost = sizeof(RPC);
  CountRecord(body, kRpcSpec, limit, &cost, [&](int index, const Field& f) {
    switch (index) {
      case 0:
        cost += kEntry<RPC::SubOpts>;
        // No string list in a subscription, hence -1; the topic is charged if it is too long to
        // live inline.
        return CountIds(f.bytes, kSubOptsSpec, -1, limit, &cost);
      case 1:
        // The record and its control block share one allocation; the list holds a pointer.
        cost += sizeof(Message) + 2 * sizeof(void*) + kAllocOverhead +
                kEntry<std::shared_ptr<const Message>>;
        return CountMessage(f.bytes, limit, &cost);
      // Index 2, the control block. It gets no charge of its own here; its lists and their
      // contents are counted, and a block sent in several parts adds up across them.
      default:
        return CountControl(f.bytes, limit, &cost);
    }
  });
  return cost;
}

// Pairs each spec with the function that re-encodes its record type. The specs have internal
// linkage, so other files reach them through this table. A new record type needs a row here, and
// its spec and type must match, since nothing in the row ties one to the other.
std::span<const protowire::TableEntry> RpcFieldTables() {
  // Static storage keeps the returned span valid after the call; a plain local array would leave
  // it dangling.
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
