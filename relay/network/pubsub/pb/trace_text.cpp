// The text forms of the trace records (the one-line format of text_form.h) and the names of
// the event kinds.
#include "relay/network/pubsub/pb/text_form.h"
#include "relay/network/pubsub/pb/trace.h"

namespace corvex::relay::network::pubsub::pb {

using namespace text;  // NOLINT: the shared text-form helpers

namespace {

using TE = TraceEvent;

// The highest named kind. It bounds the table lookup in TypeName and is handed to the JSON reader,
// so it must move together with kNames when a kind is added.
constexpr int32_t kLastType = static_cast<int32_t>(TE::Type::PRUNE);

// The enum value is the index into kNames, so the names must stand in value order without gaps.
std::string_view TypeName(int32_t v) {
  static constexpr std::string_view kNames[] = {"PUBLISH_MESSAGE",
                                                "REJECT_MESSAGE",
                                                "DUPLICATE_MESSAGE",
                                                "DELIVER_MESSAGE",
                                                "ADD_PEER",
                                                "REMOVE_PEER",
                                                "RECV_RPC",
                                                "SEND_RPC",
                                                "DROP_RPC",
                                                "JOIN",
                                                "LEAVE",
                                                "GRAFT",
                                                "PRUNE"};
  // Both bounds are needed, since a decoded type can be any 32-bit value, negative ones included.
  // Outside the table the answer is an empty view, which stands for "no name".
  return v >= 0 && v <= kLastType ? kNames[v] : std::string_view();
}

// Tests presence, not content: a record that is set but empty is still handed to Record, and only
// an unset one is left out.
template <typename R>
void OptRecord(Text* t, std::string_view name, const std::optional<R>& r) {
  if (r) t->Record(name, *r);
}

// Shared by PublishMessage, DeliverMessage and MessageMeta. It is a template because these are
// separate types that merely have the same two field names.
template <typename R>
std::string IdTopics(const R& r) {
  Text t;
  t.Opt("messageID", r.messageID);
  t.List("topics", r.topics);
  return t.Take();
}

template <typename R>
std::string PeerTopic(const R& r) {
  Text t;
  t.Opt("peerID", r.peerID);
  t.Opt("topic", r.topic);
  return t.Take();
}

// The peer field is passed with its name because it is receivedFrom in one record and sendTo in
// the other two; meta has the same name in all three and is read from r.
template <typename R>
std::string PeerMeta(std::string_view peer_name, const std::optional<Bytes>& peer, const R& r) {
  Text t;
  t.Opt(peer_name, peer);
  OptRecord(&t, "meta", r.meta);
  return t.Take();
}

// Takes the field alone. Field numbers do not show in the text, so Join and Leave, which number
// their topic differently, can share it.
std::string Topic(const std::optional<std::string>& topic) {
  Text t;
  t.Opt("topic", topic);
  return t.Take();
}

}  // namespace

// A value without a name is printed as its number: 13 gives "13" and -1 gives "-1".
std::string String(TE::Type t) { return EnumName(t, TypeName); }

// Accepts a quoted name or a bare number, so "PRUNE" in quotes gives 12 and 13 is taken although
// it has no name. The value is read into a local first, and *out keeps its old value when the read
// fails.
Status UnmarshalJSON(std::string_view json, TE::Type* out) {
  int32_t v = 0;
  if (auto st = ReadEnumJson(json, "TraceEvent_Type", TypeName, kLastType, &v); !st) return st;
  *out = static_cast<TE::Type>(v);
  return {};
}

// Writes the set fields in field-number order. Unknown fields are not printed, so the text carries
// less than Marshal does when XXX_unrecognized is not empty.
std::string TE::String() const {
  Text t;
  // The pb:: is needed: inside this member the plain name String finds the member itself and hides
  // the function for the enum.
  if (type) t.Plain("type", pb::String(*type));
  t.Opt("peerID", peerID);
  if (timestamp) t.Plain("timestamp", std::to_string(*timestamp));
  OptRecord(&t, "publishMessage", publishMessage);
  OptRecord(&t, "rejectMessage", rejectMessage);
  OptRecord(&t, "duplicateMessage", duplicateMessage);
  OptRecord(&t, "deliverMessage", deliverMessage);
  OptRecord(&t, "addPeer", addPeer);
  OptRecord(&t, "removePeer", removePeer);
  OptRecord(&t, "recvRPC", recvRPC);
  OptRecord(&t, "sendRPC", sendRPC);
  OptRecord(&t, "dropRPC", dropRPC);
  OptRecord(&t, "join", join);
  OptRecord(&t, "leave", leave);
  OptRecord(&t, "graft", graft);
  OptRecord(&t, "prune", prune);
  return t.Take();
}

std::string TE::PublishMessage::String() const { return IdTopics(*this); }
std::string TE::DeliverMessage::String() const { return IdTopics(*this); }
std::string TE::MessageMeta::String() const { return IdTopics(*this); }

std::string TE::RejectMessage::String() const {
  Text t;
  t.Opt("messageID", messageID);
  t.Opt("receivedFrom", receivedFrom);
  t.Opt("reason", reason);
  t.List("topics", topics);
  return t.Take();
}

std::string TE::DuplicateMessage::String() const {
  Text t;
  t.Opt("messageID", messageID);
  t.Opt("receivedFrom", receivedFrom);
  t.List("topics", topics);
  return t.Take();
}

std::string TE::AddPeer::String() const {
  Text t;
  t.Opt("peerID", peerID);
  t.Opt("proto", proto);
  return t.Take();
}

std::string TE::RemovePeer::String() const {
  Text t;
  t.Opt("peerID", peerID);
  return t.Take();
}

// The first argument is the label in the text and must match the field's name in the schema,
// because protoc reads this form back.
std::string TE::RecvRPC::String() const { return PeerMeta("receivedFrom", receivedFrom, *this); }
std::string TE::SendRPC::String() const { return PeerMeta("sendTo", sendTo, *this); }
std::string TE::DropRPC::String() const { return PeerMeta("sendTo", sendTo, *this); }
std::string TE::Join::String() const { return Topic(topic); }
std::string TE::Leave::String() const { return Topic(topic); }
std::string TE::Graft::String() const { return PeerTopic(*this); }
std::string TE::Prune::String() const { return PeerTopic(*this); }
std::string TE::ControlGraftMeta::String() const { return Topic(topic); }

std::string TE::RPCMeta::String() const {
  Text t;
  t.Records("messages", messages);
  t.Records("subscription", subscription);
  // control is a single optional record and not a list, so it is absent when unset, while a set
  // one is written even with its four lists empty.
  OptRecord(&t, "control", control);
  return t.Take();
}

std::string TE::SubMeta::String() const {
  Text t;
  // The first test is for presence and the second for the value: a set false is printed as false,
  // and only an unset field is left out.
  if (subscribe) t.Plain("subscribe", *subscribe ? "true" : "false");
  t.Opt("topic", topic);
  return t.Take();
}

// All four fields are lists of records, so there is no presence to test here; whether the control
// record exists is decided by RPCMeta.
std::string TE::ControlMeta::String() const {
  Text t;
  t.Records("ihave", ihave);
  t.Records("iwant", iwant);
  t.Records("graft", graft);
  t.Records("prune", prune);
  return t.Take();
}

std::string TE::ControlIHaveMeta::String() const {
  Text t;
  t.Opt("topic", topic);
  t.List("messageIDs", messageIDs);
  return t.Take();
}

std::string TE::ControlIWantMeta::String() const {
  Text t;
  t.List("messageIDs", messageIDs);
  return t.Take();
}

// peers holds raw bytes and not text, yet goes through the same List call as the string topics of
// other records.
std::string TE::ControlPruneMeta::String() const {
  Text t;
  t.Opt("topic", topic);
  t.List("peers", peers);
  return t.Take();
}

// Nests the text of each event under the field name batch, which lets protoc encode a whole batch
// from this one string.
std::string TraceEventBatch::String() const {
  Text t;
  t.Records("batch", batch);
  return t.Take();
}

}  // namespace corvex::relay::network::pubsub::pb
