// The stream messages of "pb.proto" (protobuf package "flarn.proto", proto3): what a live
// stream topic carries (`StreamMessage`: a `Segment` slice or the `StreamInfo`
// description), the stored description, chat lines (`Chat`) and the followed streams
// (`FollowedStream`).
//
// Presence follows proto3: a field holding its type's default (0, 0.0 of either sign, "",
// an empty list) is not written, and a field absent on the wire reads as that default. The
// oneof `inner` of StreamMessage is the one exception: a set member is written even when
// it is empty, and a later occurrence on the wire replaces the member, never merges into it.
// `XXX_unrecognized` keeps the whole bytes of every unknown field in arrival order; they
// are written back after the known fields.
//
// Codec, the same on every message:
//   Size()           the exact length of the encoding;
//   Marshal()        the encoding in a new buffer of exactly Size() bytes (never fails);
//   MarshalTo(out)   the same into out, resized to Size() (its room is used as it is);
//   Unmarshal(bytes) decodes into the message over what is there, field by field; errors
//                    are the fixed "proto: ..." texts and "unexpected EOF"; fields decoded
//                    before an error stay set;
//   Reset(), String() (the one-line text form, for logs).
//
// Thread safety: values without locks; any number of threads may read one at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "platform/protowire/back_writer.h"
#include "platform/protowire/table_list.h"

namespace corvex::relay::common::proto {

using Bytes = std::vector<uint8_t>;

template <typename Derived>
struct Codec {
  Bytes Marshal() const {
    Bytes out;
    MarshalTo(out);
    return out;
  }
  void MarshalTo(Bytes& out) const {
    const auto& self = static_cast<const Derived&>(*this);
    out.resize(self.Size());
    protowire::BackWriter w(out);
    self.WriteBack(w);
  }
  void Reset() { static_cast<Derived&>(*this) = Derived{}; }
};

// `StreamInfo` ("flarn.proto.StreamInfo"): a stream's description.
struct StreamInfo : Codec<StreamInfo> {
  std::string name;               // 1
  std::string short_description;  // 2
  std::string long_description;   // 3
  std::string cover_image;        // 4
  Bytes XXX_unrecognized;

  const std::string& GetName() const { return name; }
  const std::string& GetShortDescription() const { return short_description; }
  const std::string& GetLongDescription() const { return long_description; }
  const std::string& GetCoverImage() const { return cover_image; }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  corvex::Status Unmarshal(std::span<const uint8_t> data);
  std::string String() const;
};

// `Segment` ("flarn.proto.Segment"): one slice of an MPEG-TS segment.
struct Segment : Codec<Segment> {
  std::string name;         // 1, the segment's name (key of reassembly)
  uint64_t seq = 0;         // 2
  int32_t len = 0;          // 3, bytes of the whole segment
  double duration = 0;      // 4, seconds, of the whole segment
  int32_t part = 0;         // 5, 0-based
  int32_t totalParts = 0;   // 6
  int32_t publishedAt = 0;  // 7, never set
  Bytes data;               // 8, this slice's bytes
  Bytes XXX_unrecognized;

  const std::string& GetName() const { return name; }
  uint64_t GetSeq() const { return seq; }
  int32_t GetLen() const { return len; }
  double GetDuration() const { return duration; }
  int32_t GetPart() const { return part; }
  int32_t GetTotalParts() const { return totalParts; }
  int32_t GetPublishedAt() const { return publishedAt; }
  std::span<const uint8_t> GetData() const { return data; }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  corvex::Status Unmarshal(std::span<const uint8_t> data);
  std::string String() const;
};

// `StreamMessage` ("flarn.proto.StreamMessage"): the payload of a live stream topic.
struct StreamMessage : Codec<StreamMessage> {
  std::variant<std::monostate, Segment, StreamInfo> inner;  // 1 segment | 2 info
  Bytes XXX_unrecognized;

  // The member only when it is the one set; null otherwise.
  const Segment* GetSegment() const { return std::get_if<Segment>(&inner); }
  const StreamInfo* GetInfo() const { return std::get_if<StreamInfo>(&inner); }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  corvex::Status Unmarshal(std::span<const uint8_t> data);
  std::string String() const;
};

// `Chat` ("flarn.proto.Chat"): one chat line.
struct Chat : Codec<Chat> {
  std::string uuid;     // 1
  std::string channel;  // 2
  std::string from;     // 3
  std::string body;     // 4
  int64_t sentAt = 0;   // 5, Unix seconds
  Bytes XXX_unrecognized;

  const std::string& GetUuid() const { return uuid; }
  const std::string& GetChannel() const { return channel; }
  const std::string& GetFrom() const { return from; }
  const std::string& GetBody() const { return body; }
  int64_t GetSentAt() const { return sentAt; }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  corvex::Status Unmarshal(std::span<const uint8_t> data);
  std::string String() const;
};

// `FollowedStream` ("flarn.proto.FollowedStream"): the streams the user follows.
struct FollowedStream : Codec<FollowedStream> {
  std::vector<std::string> id;  // 1, in the order added
  Bytes XXX_unrecognized;

  const std::vector<std::string>& GetId() const { return id; }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  corvex::Status Unmarshal(std::span<const uint8_t> data);
  std::string String() const;
};

// Getters on a message that may be absent: a null message reads as an empty one.
#define CORVEX_PROTO_NULL_SAFE(Type, Getter)                               \
  inline auto Getter(const Type* m)->std::decay_t<decltype(m->Getter())> { \
    return m ? m->Getter() : std::decay_t<decltype(m->Getter())>{};        \
  }
CORVEX_PROTO_NULL_SAFE(StreamInfo, GetName)
CORVEX_PROTO_NULL_SAFE(StreamInfo, GetShortDescription)
CORVEX_PROTO_NULL_SAFE(StreamInfo, GetLongDescription)
CORVEX_PROTO_NULL_SAFE(StreamInfo, GetCoverImage)
CORVEX_PROTO_NULL_SAFE(Segment, GetName)
CORVEX_PROTO_NULL_SAFE(Segment, GetSeq)
CORVEX_PROTO_NULL_SAFE(Segment, GetLen)
CORVEX_PROTO_NULL_SAFE(Segment, GetDuration)
CORVEX_PROTO_NULL_SAFE(Segment, GetPart)
CORVEX_PROTO_NULL_SAFE(Segment, GetTotalParts)
CORVEX_PROTO_NULL_SAFE(Segment, GetPublishedAt)
CORVEX_PROTO_NULL_SAFE(Segment, GetData)
CORVEX_PROTO_NULL_SAFE(StreamMessage, GetSegment)
CORVEX_PROTO_NULL_SAFE(StreamMessage, GetInfo)
CORVEX_PROTO_NULL_SAFE(Chat, GetUuid)
CORVEX_PROTO_NULL_SAFE(Chat, GetChannel)
CORVEX_PROTO_NULL_SAFE(Chat, GetFrom)
CORVEX_PROTO_NULL_SAFE(Chat, GetBody)
CORVEX_PROTO_NULL_SAFE(Chat, GetSentAt)
CORVEX_PROTO_NULL_SAFE(FollowedStream, GetId)
#undef CORVEX_PROTO_NULL_SAFE

// The field tables of this codec's records, each beside its record type, for the check that
// the encoder writes what the tables say (platform/protowire/table_list.h).
std::span<const protowire::TableEntry> FieldTables();

}  // namespace corvex::relay::common::proto
