// The byte encoding of the directory records. Every field number is below 16, so every key
// is one byte; int64, int32 and bool fields are varints, everything else is length-delimited.
#include <fmt/format.h>

#include "platform/protowire/record_codec.h"
#include "platform/protowire/record_fields.h"
#include "platform/protowire/record_text.h"
#include "platform/protowire/table.h"
#include "platform/protowire/table_list.h"
#include "platform/protowire/varint.h"
#include "relay/dozize/proto/message.h"

namespace corvex::relay::dozize::proto {

using protowire::Append;
using protowire::BackWriter;
using protowire::F;
using protowire::Field;
using protowire::FieldList;
using protowire::KeepUnknown;
using protowire::MergeInto;
using protowire::MessageSpec;
using protowire::TextRecord;
using protowire::TextRecords;
using protowire::ToBytes;
using protowire::ToString;
using protowire::TrimText;

namespace {

// Diagnostic text pieces.
void Text(std::string* out, const char* name, const std::string& v) {
  protowire::TextString(out, name, v);
}
// Zero is left out, as proto3 leaves it off the wire, so an unset number and a stored 0 look alike
// in the text. A total_peers of 5 gives "total_peers:5 ", and the trailing space parts it from the
// next piece. An int32 argument widens to int64 and lands in this overload.
void Text(std::string* out, const char* name, int64_t v) {
  if (v != 0) *out += fmt::format("{}:{} ", name, v);
}

using ClientFields = FieldList<F<1, "ClientInfo", &DozizeMessageClient::client_info>,
                               F<2, "Publish", &DozizeMessageClient::publish>,
                               F<3, "Join", &DozizeMessageClient::join>,
                               F<4, "GeneratedAt", &DozizeMessageClient::generated_at>,
                               F<5, "Signature", &DozizeMessageClient::signature>,
                               F<6, "DiscoverChannels", &DozizeMessageClient::discover_channels>,
                               F<7, "QueryChannels", &DozizeMessageClient::query_channels>>;
// A spec hands DecodeMessage the record's name and its field list. Both spellings surface in
// decode errors, such as "wrong wireType = 0 for field NetworkAddress", so renaming an entry
// changes text that callers and tests may compare.
constexpr MessageSpec kClientSpec{"DozizeMessageClient", ClientFields::kFields};
using ServerFields = FieldList<F<1, "StreamInfo", &DozizeMessageServer::stream_info>,
                               F<2, "GeneratedAt", &DozizeMessageServer::generated_at>,
                               F<3, "Signature", &DozizeMessageServer::signature>,
                               F<4, "DiscoverChannels", &DozizeMessageServer::discover_channels>,
                               F<5, "QueriedChannels", &DozizeMessageServer::queried_channels>>;
// The numbering is not that of the client message: GeneratedAt is 2 here and 4 there, Signature is
// 3 here and 5 there. Bytes of one message must not be decoded as the other.
constexpr MessageSpec kServerSpec{"DozizeMessageServer", ServerFields::kFields};
using ClientInfoFields =
    FieldList<F<1, "NetworkAddress", &ClientInfo::network_address>,
              F<2, "NetworkId", &ClientInfo::network_id>, F<3, "StreamId", &ClientInfo::stream_id>>;
constexpr MessageSpec kClientInfoSpec{"ClientInfo", ClientInfoFields::kFields};
using PublishFields = FieldList<F<1, "Channel", &StreamPublish::channel>>;
constexpr MessageSpec kPublishSpec{"StreamPublish", PublishFields::kFields};
using PublishChannelFields =
    FieldList<F<1, "StreamId", &StreamPublishChannel::stream_id>,
              F<2, "SessionId", &StreamPublishChannel::session_id>,
              F<3, "Description", &StreamPublishChannel::description>,
              F<4, "SessionStartedAt", &StreamPublishChannel::session_started_at>,
              F<5, "SessionEndedAt", &StreamPublishChannel::session_ended_at>,
              F<6, "LastSegmentAt", &StreamPublishChannel::last_segment_at>>;
constexpr MessageSpec kPublishChannelSpec{"StreamPublishChannel", PublishChannelFields::kFields};
using DescriptionFields = FieldList<F<1, "Name", &StreamDescription::name>,
                                    F<2, "ShortDescription", &StreamDescription::short_description>,
                                    F<3, "LongDescription", &StreamDescription::long_description>,
                                    F<4, "CoverImage", &StreamDescription::cover_image>>;
constexpr MessageSpec kDescriptionSpec{"StreamDescription", DescriptionFields::kFields};
using JoinFields = FieldList<F<3, "StreamId", &StreamJoin::stream_id>>;
// The single entry has field number 3 but list position 0, and MergeFrom goes by the position.
// Fields 1 and 2 have no entry, so on input they are kept as unknown fields.
constexpr MessageSpec kJoinSpec{"StreamJoin", JoinFields::kFields};
using InfoFields = FieldList<F<1, "Channels", &StreamInfo::channels>>;
constexpr MessageSpec kInfoSpec{"StreamInfo", InfoFields::kFields};
// total_peers is an int32: it goes on the wire sign-extended to 64 bits.
using InfoChannelFields =
    FieldList<F<1, "StreamId", &StreamInfoChannel::stream_id>,
              F<2, "SessionId", &StreamInfoChannel::session_id>,
              F<3, "SessionStartedAt", &StreamInfoChannel::session_started_at>,
              F<4, "SessionEndedAt", &StreamInfoChannel::session_ended_at>,
              F<5, "TotalPeers", &StreamInfoChannel::total_peers>,
              F<6, "Peers", &StreamInfoChannel::peers>, F<7, "Info", &StreamInfoChannel::info>,
              F<8, "LastPublishedAt", &StreamInfoChannel::last_published_at>,
              F<9, "Online", &StreamInfoChannel::Online>>;
// List order decides the order on the wire: TotalPeers (5) goes out before LastPublishedAt (8),
// whatever order the members were assigned in. Keep the entries in ascending number, or the bytes
// stop matching those of other proto3 encoders.
constexpr MessageSpec kInfoChannelSpec{"StreamInfoChannel", InfoChannelFields::kFields};
using PeerFields =
    FieldList<F<1, "NetworkAddress", &Peer::network_address>, F<2, "NetworkId", &Peer::network_id>>;
constexpr MessageSpec kPeerSpec{"Peer", PeerFields::kFields};

}  // namespace

// --- DozizeMessageClient --------------------------------------------------------------------

size_t DozizeMessageClient::Size() const { return ClientFields::Size(*this); }
// Writing and Size walk the same field list, so a new entry reaches both at once and the computed
// size stays equal to the bytes produced. The decoder does not follow by itself: MergeFrom needs a
// matching case.
void DozizeMessageClient::WriteBack(BackWriter& w) const { ClientFields::WriteBack(*this, w); }
// Decodes on top of the current contents. A number, text or byte string in the input replaces the
// old value, a sub-record merges, a list grows, and a member whose field is missing from the input
// keeps what it had.
Status DozizeMessageClient::MergeFrom(std::span<const uint8_t> in) {
  // The index is the zero-based position in ClientFields, not the field number, so field 4 arrives
  // as 3. Inserting an entry in the middle of the list shifts every later case. The wire type is
  // checked against the list outside the callback, which is why the cases read f.value or f.bytes
  // without testing it.
  return protowire::DecodeMessage(in, kClientSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        // The nested status is returned directly, so an error deep inside a sub-record ends the
        // decoding of the whole message instead of being dropped.
        return MergeInto(&client_info, f);
      case 1:
        return MergeInto(&publish, f);
      case 2:
        return MergeInto(&join, f);
      case 3:
        // The varint holds the 64-bit two's complement pattern, so the cast restores negative
        // times. The zero time, -62135596800, travels as ten bytes and comes back unchanged.
        generated_at = static_cast<int64_t>(f.value);
        break;
      case 4:
        signature = ToBytes(f.bytes);
        break;
      case 5:
        discover_channels = ToString(f.bytes);
        break;
      case 6:
        // Each occurrence adds one element in input order, including an empty one, so decoding
        // into a message that already holds names extends the list.
        query_channels.push_back(ToString(f.bytes));
        break;
      default:
        // Fields outside the list are stored with their key and written again after the known
        // ones, so a record from a peer with a newer schema passes through without losing data.
        KeepUnknown(&XXX_unrecognized, f);
    }
    // An empty Status is success and lets decoding go on to the next field.
    return {};
  });
}
// Builds one-line text for diagnostics, in field-number order. It is not an encoding: the
// signature's contents and any unknown fields are missing from it, so it cannot be parsed back or
// used to compare two messages.
std::string DozizeMessageClient::String() const {
  std::string s;
  TextRecord(&s, "client_info", client_info);
  TextRecord(&s, "publish", publish);
  TextRecord(&s, "join", join);
  Text(&s, "generated_at", generated_at);
  // Just the length is shown, so 64 bytes of binary give "signature:<64 bytes> " and no raw bytes
  // reach the text.
  if (!signature.empty()) s += fmt::format("signature:<{} bytes> ", signature.size());
  Text(&s, "discover_channels", discover_channels);
  // The ? format quotes and escapes, so an empty name still shows as query_channels:"" and a line
  // break inside a name cannot split the output.
  for (const auto& q : query_channels) s += fmt::format("query_channels:{:?} ", q);
  return TrimText(std::move(s));
}

// --- DozizeMessageServer --------------------------------------------------------------------

size_t DozizeMessageServer::Size() const { return ServerFields::Size(*this); }
void DozizeMessageServer::WriteBack(BackWriter& w) const { ServerFields::WriteBack(*this, w); }
Status DozizeMessageServer::MergeFrom(std::span<const uint8_t> in) {
  // These positions belong to ServerFields. The signature is case 2 here but case 4 in the client
  // message, so cases cannot be copied between the two.
  return protowire::DecodeMessage(in, kServerSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        return MergeInto(&stream_info, f);
      case 1:
        generated_at = static_cast<int64_t>(f.value);
        break;
      case 2:
        signature = ToBytes(f.bytes);
        break;
      case 3:
        // The same member name is a plain string in the client message and a StreamInfo record
        // here, hence the merge instead of an assignment.
        return MergeInto(&discover_channels, f);
      case 4:
        return MergeInto(&queried_channels, f);
      default:
        KeepUnknown(&XXX_unrecognized, f);
    }
    return {};
  });
}
std::string DozizeMessageServer::String() const {
  std::string s;
  TextRecord(&s, "stream_info", stream_info);
  Text(&s, "generated_at", generated_at);
  if (!signature.empty()) s += fmt::format("signature:<{} bytes> ", signature.size());
  TextRecord(&s, "discover_channels", discover_channels);
  TextRecord(&s, "queried_channels", queried_channels);
  return TrimText(std::move(s));
}

// --- ClientInfo -------------------------------------------------------------------------------

size_t ClientInfo::Size() const { return ClientInfoFields::Size(*this); }
void ClientInfo::WriteBack(BackWriter& w) const { ClientInfoFields::WriteBack(*this, w); }
Status ClientInfo::MergeFrom(std::span<const uint8_t> in) {
  // When a text field occurs more than once, each assignment replaces the one before, so the last
  // occurrence stays.
  return protowire::DecodeMessage(in, kClientInfoSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        network_address = ToString(f.bytes);
        break;
      case 1:
        network_id = ToString(f.bytes);
        break;
      case 2:
        stream_id = ToString(f.bytes);
        break;
      default:
        KeepUnknown(&XXX_unrecognized, f);
    }
    return {};
  });
}
std::string ClientInfo::String() const {
  std::string s;
  Text(&s, "network_address", network_address);
  Text(&s, "network_id", network_id);
  Text(&s, "stream_id", stream_id);
  return TrimText(std::move(s));
}

// --- StreamPublish ----------------------------------------------------------------------------

size_t StreamPublish::Size() const { return PublishFields::Size(*this); }
void StreamPublish::WriteBack(BackWriter& w) const { PublishFields::WriteBack(*this, w); }
Status StreamPublish::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kPublishSpec, [&](int index, const Field& f) -> Status {
    // With one known field a plain test replaces the switch. A second entry in PublishFields would
    // reach KeepUnknown until it is handled here, and its value would then sit in the unknown
    // bytes while the member stayed unset.
    if (index == 0) return MergeInto(&channel, f);
    KeepUnknown(&XXX_unrecognized, f);
    return {};
  });
}
std::string StreamPublish::String() const {
  std::string s;
  TextRecord(&s, "channel", channel);
  return TrimText(std::move(s));
}

// --- StreamPublishChannel ---------------------------------------------------------------------

size_t StreamPublishChannel::Size() const { return PublishChannelFields::Size(*this); }
void StreamPublishChannel::WriteBack(BackWriter& w) const {
  PublishChannelFields::WriteBack(*this, w);
}
Status StreamPublishChannel::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kPublishChannelSpec,
                                  [&](int index, const Field& f) -> Status {
                                    switch (index) {
                                      case 0:
                                        stream_id = ToString(f.bytes);
                                        break;
                                      case 1:
                                        session_id = ToString(f.bytes);
                                        break;
                                      case 2:
                                        // A repeated description updates the existing one field by
                                        // field. After name "a" with cover "c", a second record
                                        // holding just name "b" leaves name "b" and cover "c".
                                        return MergeInto(&description, f);
                                      case 3:
                                        session_started_at = static_cast<int64_t>(f.value);
                                        break;
                                      case 4:
                                        session_ended_at = static_cast<int64_t>(f.value);
                                        break;
                                      case 5:
                                        last_segment_at = static_cast<int64_t>(f.value);
                                        break;
                                      default:
                                        KeepUnknown(&XXX_unrecognized, f);
                                    }
                                    return {};
                                  });
}
// The two forms of "no time" differ in this text: an end time of 0 is omitted, while the zero time
// is a nonzero number and prints as session_ended_at:-62135596800.
std::string StreamPublishChannel::String() const {
  std::string s;
  Text(&s, "stream_id", stream_id);
  Text(&s, "session_id", session_id);
  TextRecord(&s, "description", description);
  Text(&s, "session_started_at", session_started_at);
  Text(&s, "session_ended_at", session_ended_at);
  Text(&s, "last_segment_at", last_segment_at);
  return TrimText(std::move(s));
}

// --- StreamDescription ------------------------------------------------------------------------

size_t StreamDescription::Size() const { return DescriptionFields::Size(*this); }
void StreamDescription::WriteBack(BackWriter& w) const { DescriptionFields::WriteBack(*this, w); }
Status StreamDescription::MergeFrom(std::span<const uint8_t> in) {
  // Texts are copied as raw bytes with no UTF-8 check, so code that shows a name or description
  // has to cope with invalid sequences.
  return protowire::DecodeMessage(in, kDescriptionSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        name = ToString(f.bytes);
        break;
      case 1:
        short_description = ToString(f.bytes);
        break;
      case 2:
        long_description = ToString(f.bytes);
        break;
      case 3:
        cover_image = ToString(f.bytes);
        break;
      default:
        KeepUnknown(&XXX_unrecognized, f);
    }
    return {};
  });
}
std::string StreamDescription::String() const {
  std::string s;
  Text(&s, "name", name);
  Text(&s, "short_description", short_description);
  Text(&s, "long_description", long_description);
  Text(&s, "cover_image", cover_image);
  return TrimText(std::move(s));
}

// --- StreamJoin -------------------------------------------------------------------------------

size_t StreamJoin::Size() const { return JoinFields::Size(*this); }
void StreamJoin::WriteBack(BackWriter& w) const { JoinFields::WriteBack(*this, w); }
Status StreamJoin::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kJoinSpec, [&](int index, const Field& f) -> Status {
    // Position 0 is field number 3 on the wire. Empty ids are appended too, which keeps the
    // element count equal to the sender's.
    if (index == 0) {
      stream_id.push_back(ToString(f.bytes));
    } else {
      KeepUnknown(&XXX_unrecognized, f);
    }
    return {};
  });
}
std::string StreamJoin::String() const {
  std::string s;
  for (const auto& id : stream_id) s += fmt::format("stream_id:{:?} ", id);
  return TrimText(std::move(s));
}

// --- StreamInfo -------------------------------------------------------------------------------

size_t StreamInfo::Size() const { return InfoFields::Size(*this); }
void StreamInfo::WriteBack(BackWriter& w) const { InfoFields::WriteBack(*this, w); }
Status StreamInfo::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kInfoSpec, [&](int index, const Field& f) -> Status {
    // Every occurrence becomes a new channel and none is merged into an earlier one, even when
    // both carry the same stream_id. Callers that need unique channels have to remove duplicates
    // themselves.
    if (index == 0) return Append(&channels, f);
    KeepUnknown(&XXX_unrecognized, f);
    return {};
  });
}
std::string StreamInfo::String() const {
  std::string s;
  // Each channel is rendered by its own String and wrapped in angle brackets. A channel with
  // nothing to show gives "channels:<> ", so the number of elements stays visible.
  for (const auto& c : channels) s += fmt::format("channels:<{}> ", c.String());
  return TrimText(std::move(s));
}

// --- StreamInfoChannel ------------------------------------------------------------------------

size_t StreamInfoChannel::Size() const { return InfoChannelFields::Size(*this); }
void StreamInfoChannel::WriteBack(BackWriter& w) const { InfoChannelFields::WriteBack(*this, w); }
Status StreamInfoChannel::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kInfoChannelSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        stream_id = ToString(f.bytes);
        break;
      case 1:
        session_id = ToString(f.bytes);
        break;
      case 2:
        session_started_at = static_cast<int64_t>(f.value);
        break;
      case 3:
        session_ended_at = static_cast<int64_t>(f.value);
        break;
      case 4:
        // The value is cut to its low 32 bits before it becomes signed. Sixty-four one bits become
        // 0xffffffff and then -1, and 4294967301 (2^32 + 5) becomes 5: a count outside the int32
        // range wraps without an error.
        total_peers = static_cast<int32_t>(static_cast<uint32_t>(f.value));
        break;
      case 5:
        // peers is a list and info a single record, so a second peers field adds a peer while a
        // second info field merges into the first.
        return Append(&peers, f);
      case 6:
        return MergeInto(&info, f);
      case 7:
        last_published_at = static_cast<int64_t>(f.value);
        break;
      case 8:
        // Any nonzero varint counts as true. An input of 2 is therefore written back as 1, and
        // re-encoding may not reproduce the received bytes exactly.
        Online = f.value != 0;
        break;
      default:
        KeepUnknown(&XXX_unrecognized, f);
    }
    return {};
  });
}
std::string StreamInfoChannel::String() const {
  std::string s;
  Text(&s, "stream_id", stream_id);
  Text(&s, "session_id", session_id);
  Text(&s, "session_started_at", session_started_at);
  Text(&s, "session_ended_at", session_ended_at);
  Text(&s, "total_peers", total_peers);
  for (const auto& p : peers) s += fmt::format("peers:<{}> ", p.String());
  TextRecord(&s, "info", info);
  Text(&s, "last_published_at", last_published_at);
  // False is omitted here just as it is on the wire, so a missing Online means offline or not set.
  if (Online) s += "Online:true ";
  return TrimText(std::move(s));
}

// --- Peer -------------------------------------------------------------------------------------

size_t Peer::Size() const { return PeerFields::Size(*this); }
void Peer::WriteBack(BackWriter& w) const { PeerFields::WriteBack(*this, w); }
Status Peer::MergeFrom(std::span<const uint8_t> in) {
  // Numbers 1 and 2 match those of ClientInfo, but ClientInfo's field 3 has no entry here.
  // Decoding such bytes as a Peer succeeds and leaves the stream id among the unknown fields.
  return protowire::DecodeMessage(in, kPeerSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        network_address = ToString(f.bytes);
        break;
      case 1:
        network_id = ToString(f.bytes);
        break;
      default:
        KeepUnknown(&XXX_unrecognized, f);
    }
    return {};
  });
}
std::string Peer::String() const {
  std::string s;
  Text(&s, "network_address", network_address);
  Text(&s, "network_id", network_id);
  return TrimText(std::move(s));
}

// Gives code outside this file access to the specs, which have internal linkage, each paired with
// a re-encode function for its own record type. The list is kept by hand: a new record type is
// absent until a row is added, and a row must name the spec and type that belong together.
std::span<const protowire::TableEntry> FieldTables() {
  // Static storage is required because the returned span just points at the array; with an
  // automatic array it would dangle once the function returned.
  static constexpr protowire::TableEntry kTables[] = {
      {&kClientSpec, protowire::Reencode<DozizeMessageClient>},
      {&kServerSpec, protowire::Reencode<DozizeMessageServer>},
      {&kClientInfoSpec, protowire::Reencode<ClientInfo>},
      {&kPublishSpec, protowire::Reencode<StreamPublish>},
      {&kPublishChannelSpec, protowire::Reencode<StreamPublishChannel>},
      {&kDescriptionSpec, protowire::Reencode<StreamDescription>},
      {&kJoinSpec, protowire::Reencode<StreamJoin>},
      {&kInfoSpec, protowire::Reencode<StreamInfo>},
      {&kInfoChannelSpec, protowire::Reencode<StreamInfoChannel>},
      {&kPeerSpec, protowire::Reencode<Peer>},
  };
  return kTables;
}

}  // namespace corvex::relay::dozize::proto
