// The byte encoding of the directory records. Every field number is below 16, so every key
// is one byte; int64, int32 and bool fields are varints, everything else is length-delimited.
#include <fmt/format.h>

#include "platform/protowire/record_fields.h"
#include "platform/protowire/record_text.h"
#include "platform/protowire/table.h"
#include "platform/protowire/table_list.h"
#include "platform/protowire/varint.h"
#include "relay/dozize/proto/message.h"

namespace corvex::relay::dozize::proto {

using protowire::Append;
using protowire::BackWriter;
using protowire::Field;
using protowire::FieldSpec;
using protowire::KeepUnknown;
using protowire::LenField;
using protowire::ListLen;
using protowire::MergeInto;
using protowire::MessageSpec;
using protowire::OptRecordLen;
using protowire::PutByteString;
using protowire::PutList;
using protowire::PutOptRecord;
using protowire::PutRecord;
using protowire::PutRecords;
using protowire::PutString;
using protowire::RecordsLen;
using protowire::StringFieldLen;
using protowire::TextRecord;
using protowire::TextRecords;
using protowire::ToBytes;
using protowire::ToString;
using protowire::TrimText;
using protowire::VarintSize;
using protowire::WireType;

namespace {

constexpr WireType kV = WireType::kVarint;
constexpr WireType kB = WireType::kBytes;

size_t IntField(int64_t v) { return v == 0 ? 0 : 1 + VarintSize(static_cast<uint64_t>(v)); }
void PutInt(BackWriter& w, uint32_t number, int64_t v) {
  if (v != 0) w.Varint(number, static_cast<uint64_t>(v));
}
// Diagnostic text pieces.
void Text(std::string* out, const char* name, const std::string& v) {
  protowire::TextString(out, name, v);
}
void Text(std::string* out, const char* name, int64_t v) {
  if (v != 0) *out += fmt::format("{}:{} ", name, v);
}

constexpr FieldSpec kClientFields[] = {{1, kB, "ClientInfo"},   {2, kB, "Publish"},
                                       {3, kB, "Join"},         {4, kV, "GeneratedAt"},
                                       {5, kB, "Signature"},    {6, kB, "DiscoverChannels"},
                                       {7, kB, "QueryChannels"}};
constexpr MessageSpec kClientSpec{"DozizeMessageClient", kClientFields};
constexpr FieldSpec kServerFields[] = {{1, kB, "StreamInfo"},
                                       {2, kV, "GeneratedAt"},
                                       {3, kB, "Signature"},
                                       {4, kB, "DiscoverChannels"},
                                       {5, kB, "QueriedChannels"}};
constexpr MessageSpec kServerSpec{"DozizeMessageServer", kServerFields};
constexpr FieldSpec kClientInfoFields[] = {
    {1, kB, "NetworkAddress"}, {2, kB, "NetworkId"}, {3, kB, "StreamId"}};
constexpr MessageSpec kClientInfoSpec{"ClientInfo", kClientInfoFields};
constexpr FieldSpec kPublishFields[] = {{1, kB, "Channel"}};
constexpr MessageSpec kPublishSpec{"StreamPublish", kPublishFields};
constexpr FieldSpec kPublishChannelFields[] = {
    {1, kB, "StreamId"},         {2, kB, "SessionId"},      {3, kB, "Description"},
    {4, kV, "SessionStartedAt"}, {5, kV, "SessionEndedAt"}, {6, kV, "LastSegmentAt"}};
constexpr MessageSpec kPublishChannelSpec{"StreamPublishChannel", kPublishChannelFields};
constexpr FieldSpec kDescriptionFields[] = {{1, kB, "Name"},
                                            {2, kB, "ShortDescription"},
                                            {3, kB, "LongDescription"},
                                            {4, kB, "CoverImage"}};
constexpr MessageSpec kDescriptionSpec{"StreamDescription", kDescriptionFields};
constexpr FieldSpec kJoinFields[] = {{3, kB, "StreamId"}};
constexpr MessageSpec kJoinSpec{"StreamJoin", kJoinFields};
constexpr FieldSpec kInfoFields[] = {{1, kB, "Channels"}};
constexpr MessageSpec kInfoSpec{"StreamInfo", kInfoFields};
constexpr FieldSpec kInfoChannelFields[] = {
    {1, kB, "StreamId"},       {2, kB, "SessionId"},       {3, kV, "SessionStartedAt"},
    {4, kV, "SessionEndedAt"}, {5, kV, "TotalPeers"},      {6, kB, "Peers"},
    {7, kB, "Info"},           {8, kV, "LastPublishedAt"}, {9, kV, "Online"}};
constexpr MessageSpec kInfoChannelSpec{"StreamInfoChannel", kInfoChannelFields};
constexpr FieldSpec kPeerFields[] = {{1, kB, "NetworkAddress"}, {2, kB, "NetworkId"}};
constexpr MessageSpec kPeerSpec{"Peer", kPeerFields};

}  // namespace

// --- DozizeMessageClient --------------------------------------------------------------------

size_t DozizeMessageClient::Size() const {
  return OptRecordLen(client_info) + OptRecordLen(publish) + OptRecordLen(join) +
         IntField(generated_at) + StringFieldLen(signature) + StringFieldLen(discover_channels) +
         ListLen(query_channels) + XXX_unrecognized.size();
}
void DozizeMessageClient::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutList(w, 7, query_channels);
  PutString(w, 6, discover_channels);
  PutByteString(w, 5, signature);
  PutInt(w, 4, generated_at);
  PutOptRecord(w, 3, join);
  PutOptRecord(w, 2, publish);
  PutOptRecord(w, 1, client_info);
}
Status DozizeMessageClient::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kClientSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        return MergeInto(&client_info, f);
      case 1:
        return MergeInto(&publish, f);
      case 2:
        return MergeInto(&join, f);
      case 3:
        generated_at = static_cast<int64_t>(f.value);
        break;
      case 4:
        signature = ToBytes(f.bytes);
        break;
      case 5:
        discover_channels = ToString(f.bytes);
        break;
      case 6:
        query_channels.push_back(ToString(f.bytes));
        break;
      default:
        KeepUnknown(&XXX_unrecognized, f);
    }
    return {};
  });
}
std::string DozizeMessageClient::String() const {
  std::string s;
  TextRecord(&s, "client_info", client_info);
  TextRecord(&s, "publish", publish);
  TextRecord(&s, "join", join);
  Text(&s, "generated_at", generated_at);
  if (!signature.empty()) s += fmt::format("signature:<{} bytes> ", signature.size());
  Text(&s, "discover_channels", discover_channels);
  for (const auto& q : query_channels) s += fmt::format("query_channels:{:?} ", q);
  return TrimText(std::move(s));
}

// --- DozizeMessageServer --------------------------------------------------------------------

size_t DozizeMessageServer::Size() const {
  return OptRecordLen(stream_info) + IntField(generated_at) + StringFieldLen(signature) +
         OptRecordLen(discover_channels) + OptRecordLen(queried_channels) + XXX_unrecognized.size();
}
void DozizeMessageServer::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOptRecord(w, 5, queried_channels);
  PutOptRecord(w, 4, discover_channels);
  PutByteString(w, 3, signature);
  PutInt(w, 2, generated_at);
  PutOptRecord(w, 1, stream_info);
}
Status DozizeMessageServer::MergeFrom(std::span<const uint8_t> in) {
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

size_t ClientInfo::Size() const {
  return StringFieldLen(network_address) + StringFieldLen(network_id) + StringFieldLen(stream_id) +
         XXX_unrecognized.size();
}
void ClientInfo::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutString(w, 3, stream_id);
  PutString(w, 2, network_id);
  PutString(w, 1, network_address);
}
Status ClientInfo::MergeFrom(std::span<const uint8_t> in) {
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

size_t StreamPublish::Size() const { return OptRecordLen(channel) + XXX_unrecognized.size(); }
void StreamPublish::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOptRecord(w, 1, channel);
}
Status StreamPublish::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kPublishSpec, [&](int index, const Field& f) -> Status {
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

size_t StreamPublishChannel::Size() const {
  return StringFieldLen(stream_id) + StringFieldLen(session_id) + OptRecordLen(description) +
         IntField(session_started_at) + IntField(session_ended_at) + IntField(last_segment_at) +
         XXX_unrecognized.size();
}
void StreamPublishChannel::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutInt(w, 6, last_segment_at);
  PutInt(w, 5, session_ended_at);
  PutInt(w, 4, session_started_at);
  PutOptRecord(w, 3, description);
  PutString(w, 2, session_id);
  PutString(w, 1, stream_id);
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

size_t StreamDescription::Size() const {
  return StringFieldLen(name) + StringFieldLen(short_description) +
         StringFieldLen(long_description) + StringFieldLen(cover_image) + XXX_unrecognized.size();
}
void StreamDescription::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutString(w, 4, cover_image);
  PutString(w, 3, long_description);
  PutString(w, 2, short_description);
  PutString(w, 1, name);
}
Status StreamDescription::MergeFrom(std::span<const uint8_t> in) {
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

size_t StreamJoin::Size() const { return ListLen(stream_id) + XXX_unrecognized.size(); }
void StreamJoin::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutList(w, 3, stream_id);
}
Status StreamJoin::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kJoinSpec, [&](int index, const Field& f) -> Status {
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

size_t StreamInfo::Size() const { return RecordsLen(channels) + XXX_unrecognized.size(); }
void StreamInfo::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutRecords(w, 1, channels);
}
Status StreamInfo::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kInfoSpec, [&](int index, const Field& f) -> Status {
    if (index == 0) return Append(&channels, f);
    KeepUnknown(&XXX_unrecognized, f);
    return {};
  });
}
std::string StreamInfo::String() const {
  std::string s;
  for (const auto& c : channels) s += fmt::format("channels:<{}> ", c.String());
  return TrimText(std::move(s));
}

// --- StreamInfoChannel ------------------------------------------------------------------------

size_t StreamInfoChannel::Size() const {
  return StringFieldLen(stream_id) + StringFieldLen(session_id) + IntField(session_started_at) +
         IntField(session_ended_at) + IntField(total_peers) + RecordsLen(peers) +
         OptRecordLen(info) + IntField(last_published_at) + (Online ? 2 : 0) +
         XXX_unrecognized.size();
}
void StreamInfoChannel::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  if (Online) w.Varint(9, 1);
  PutInt(w, 8, last_published_at);
  PutOptRecord(w, 7, info);
  PutRecords(w, 6, peers);
  PutInt(w, 5, total_peers);  // an int32 goes on the wire sign-extended to 64 bits
  PutInt(w, 4, session_ended_at);
  PutInt(w, 3, session_started_at);
  PutString(w, 2, session_id);
  PutString(w, 1, stream_id);
}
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
        total_peers = static_cast<int32_t>(static_cast<uint32_t>(f.value));
        break;
      case 5:
        return Append(&peers, f);
      case 6:
        return MergeInto(&info, f);
      case 7:
        last_published_at = static_cast<int64_t>(f.value);
        break;
      case 8:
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
  if (Online) s += "Online:true ";
  return TrimText(std::move(s));
}

// --- Peer -------------------------------------------------------------------------------------

size_t Peer::Size() const {
  return StringFieldLen(network_address) + StringFieldLen(network_id) + XXX_unrecognized.size();
}
void Peer::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutString(w, 2, network_id);
  PutString(w, 1, network_address);
}
Status Peer::MergeFrom(std::span<const uint8_t> in) {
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

std::span<const protowire::TableEntry> FieldTables() {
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
