// The text forms: each record's String() in the one-line protobuf text format (set fields
// in number order, `name: value`, nested records as `name: <...>`; unknown fields are not
// shown), and the names of the enum values. Debug logs show control records this way.
#include <fmt/format.h>

#include <charconv>

#include "relay/network/pubsub/pb/rpc.h"

namespace corvex::relay::network::pubsub::pb {

namespace {

// Printable ASCII stays; quotes, backslashes and every other byte are escaped, so any
// bytes from a peer give one line of plain text.
void Quote(std::string* out, std::string_view s) {
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out->push_back(static_cast<char>(c));
        } else {
          out->append(fmt::format("\\{:03o}", c));
        }
    }
  }
  out->push_back('"');
}

class Text {
 public:
  void Str(std::string_view name, std::string_view v) {
    Name(name);
    Quote(&out_, v);
  }
  void Bytes(std::string_view name, std::span<const uint8_t> v) {
    Str(name, protowire::AsString(v));
  }
  template <typename T>
  void Opt(std::string_view name, const std::optional<T>& v) {
    if (v) Str(name, std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
  }
  template <typename T>
  void List(std::string_view name, const std::vector<T>& list) {
    for (const auto& v : list)
      Str(name, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  void Plain(std::string_view name, std::string_view v) {
    Name(name);
    out_.append(v);
  }
  template <typename R>
  void Record(std::string_view name, const R& r) {
    Name(name);
    out_.push_back('<');
    out_.append(r.String());
    out_.push_back('>');
  }
  template <typename R>
  void Records(std::string_view name, const std::vector<R>& list) {
    for (const auto& r : list) Record(name, r);
  }
  std::string Take() { return std::move(out_); }

 private:
  void Name(std::string_view name) {
    if (!out_.empty()) out_.push_back(' ');
    out_.append(name);
    out_.append(":");
  }
  std::string out_;
};

template <typename E>
std::string EnumName(E v, std::string_view (*name)(int32_t)) {
  auto n = name(static_cast<int32_t>(v));
  return n.empty() ? std::to_string(static_cast<int32_t>(v)) : std::string(n);
}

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

// A quoted name of the enum or a plain decimal number, as JSON gives an enum value.
Status ReadEnumJson(std::string_view json, std::string_view enum_name,
                    std::string_view (*name)(int32_t), int32_t* out) {
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') {
    std::string_view want = json.substr(1, json.size() - 2);
    for (int32_t v = 0; v <= 2; v++) {
      if (name(v) == want) {
        *out = v;
        return {};
      }
    }
    return Fail(fmt::format("unrecognized enum value {} for enum {}", json, enum_name));
  }
  int32_t v = 0;
  auto [end, ec] = std::from_chars(json.data(), json.data() + json.size(), v);
  if (ec != std::errc() || end != json.data() + json.size() || json.empty()) {
    return Fail(fmt::format("cannot unmarshal {} into enum {}", json, enum_name));
  }
  *out = v;
  return {};
}

}  // namespace

std::string String(AuthMode m) { return EnumName(m, AuthName); }
std::string String(EncMode m) { return EnumName(m, EncName); }

Status UnmarshalJSON(std::string_view json, AuthMode* out) {
  int32_t v = 0;
  if (auto st = ReadEnumJson(json, "TopicDescriptor_AuthOpts_AuthMode", AuthName, &v); !st) {
    return st;
  }
  *out = static_cast<AuthMode>(v);
  return {};
}

Status UnmarshalJSON(std::string_view json, EncMode* out) {
  int32_t v = 0;
  if (auto st = ReadEnumJson(json, "TopicDescriptor_EncOpts_EncMode", EncName, &v); !st) {
    return st;
  }
  *out = static_cast<EncMode>(v);
  return {};
}

std::string RPC::String() const {
  Text t;
  t.Records("subscriptions", subscriptions);
  for (const auto& m : publish) t.Record("publish", *m);
  if (control) t.Record("control", *control);
  return t.Take();
}

std::string RPC::SubOpts::String() const {
  Text t;
  if (subscribe) t.Plain("subscribe", *subscribe ? "true" : "false");
  t.Opt("topicid", topicid);
  return t.Take();
}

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
