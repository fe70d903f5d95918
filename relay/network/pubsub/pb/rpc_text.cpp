// The text forms: each record's String() in the one-line protobuf text format (set fields
// in number order, `name: value`, nested records as `name: <...>`; unknown fields are not
// shown), and the names of the enum values. Debug logs show control records this way.
#include <fmt/format.h>

#include <charconv>

#include "relay/network/pubsub/pb/rpc.h"
#include "relay/network/pubsub/pb/text_form.h"

namespace corvex::relay::network::pubsub::pb {

using namespace text;  // NOLINT: the shared text-form helpers

namespace {

// Returns an empty view for a value with no name. EnumName relies on that to print the decimal
// number instead, so no named value may map to empty text.
std::string_view AuthName(int32_t v) {
  switch (v) {
    case 0:
      return "NONE";
    case 1:
      return "KEY";
    case 2:
      return "WOT";
  }
  return {};
}

std::string_view EncName(int32_t v) {
  switch (v) {
    case 0:
      return "NONE";
    case 1:
      return "SHAREDKEY";
    case 2:
      return "WOT";
  }
  return {};
}

}  // namespace

// A named value prints its name and any other its number: 1 gives KEY, 7 gives 7.
std::string String(AuthMode m) { return EnumName(m, AuthName); }
std::string String(EncMode m) { return EnumName(m, EncName); }

Status UnmarshalJSON(std::string_view json, AuthMode* out) {
  int32_t v = 0;
  // The 2 is the highest value AuthName knows. When a case is added there, raise it too, or String
  // prints a name that this reader then rejects. On failure *out keeps its old value.
  if (auto st = ReadEnumJson(json, "TopicDescriptor_AuthOpts_AuthMode", AuthName, 2, &v); !st) {
    return st;
  }
  *out = static_cast<AuthMode>(v);
  return {};
}

Status UnmarshalJSON(std::string_view json, EncMode* out) {
  int32_t v = 0;
  // As for AuthMode, this bound must follow EncName's last case. A plain number above it is still
  // accepted and stored.
  if (auto st = ReadEnumJson(json, "TopicDescriptor_EncOpts_EncMode", EncName, 2, &v); !st) {
    return st;
  }
  *out = static_cast<EncMode>(v);
  return {};
}

std::string RPC::String() const {
  Text t;
  t.Records("subscriptions", subscriptions);
  // The entries are pointers, so Records, which calls String() on the elements themselves, does
  // not fit. Each must be non-null, as it is dereferenced unchecked.
  for (const auto& m : publish) t.Record("publish", *m);
  // Presence decides, not content: a control record that is set but has no fields prints as
  // control:<>.
  if (control) t.Record("control", *control);
  return t.Take();
}

std::string RPC::SubOpts::String() const {
  Text t;
  // An unset flag prints nothing, while one set to false prints subscribe:false, so the two stay
  // distinct.
  if (subscribe) t.Plain("subscribe", *subscribe ? "true" : "false");
  t.Opt("topicid", topicid);
  return t.Take();
}

// Binary and text fields alike go through Quote. A list repeats its name per element, so topics a
// and b print as topicIDs:"a" topicIDs:"b".
std::string Message::String() const {
  Text t;
  t.Opt("from", from);
  t.Opt("data", data);
  t.Opt("seqno", seqno);
  t.List("topicIDs", topicIDs);
  t.Opt("signature", signature);
  t.Opt("key", key);
  return t.Take();
}

std::string ControlMessage::String() const {
  Text t;
  t.Records("ihave", ihave);
  t.Records("iwant", iwant);
  t.Records("graft", graft);
  t.Records("prune", prune);
  return t.Take();
}

std::string ControlIHave::String() const {
  Text t;
  t.Opt("topicID", topicID);
  t.List("messageIDs", messageIDs);
  return t.Take();
}

std::string ControlIWant::String() const {
  Text t;
  // The list comes before topicID here, the reverse of ControlIHave, because output follows the
  // field numbers.
  t.List("messageIDs", messageIDs);
  t.Opt("topicID", topicID);
  return t.Take();
}

std::string ControlGraft::String() const {
  Text t;
  t.Opt("topicID", topicID);
  if (direction) t.Plain("direction", std::to_string(*direction));
  return t.Take();
}

std::string ControlPrune::String() const {
  Text t;
  t.Opt("topicID", topicID);
  t.Records("peers", peers);
  if (backoff) t.Plain("backoff", std::to_string(*backoff));
  if (direction) t.Plain("direction", std::to_string(*direction));
  return t.Take();
}

std::string PeerInfo::String() const {
  Text t;
  t.Opt("peerID", peerID);
  t.Opt("signedPeerRecord", signedPeerRecord);
  return t.Take();
}

std::string TopicDescriptor::String() const {
  Text t;
  t.Opt("name", name);
  if (auth) t.Record("auth", *auth);
  if (enc) t.Record("enc", *enc);
  return t.Take();
}

std::string TopicDescriptor::AuthOpts::String() const {
  Text t;
  // The pb:: qualifier is needed: inside this member, plain String finds the member function and
  // hides the enum overload.
  if (mode) t.Plain("mode", pb::String(*mode));
  t.List("keys", keys);
  return t.Take();
}

std::string TopicDescriptor::EncOpts::String() const {
  Text t;
  if (mode) t.Plain("mode", pb::String(*mode));
  t.List("keyHashes", keyHashes);
  return t.Take();
}

}  // namespace corvex::relay::network::pubsub::pb
