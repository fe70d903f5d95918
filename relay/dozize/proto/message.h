// The stream-directory records of "dozize/proto/message.proto" (protobuf package
// "dozize.proto", proto3): one `DozizeMessageClient` goes from the node to the directory
// per exchange and one `DozizeMessageServer` comes back.
//
// Presence follows proto3: a number, bool or text field at its default (0, false, "") is
// not written, and reads the same as absent; a singular nested record is a std::optional,
// and a present one is written even when empty. `XXX_unrecognized` keeps, in arrival order,
// the whole bytes (key included) of every field the record's type does not define; they
// are written back after the defined fields.
//
// Codec (message_codec.cpp), the same on every record:
//   Size()          the exact length of the encoding;
//   Marshal()       the encoding, in field-number order, lists in list order;
//   Unmarshal(b)    clears the record and decodes into it; errors are the fixed
//                   "proto: ..." texts (and "unexpected EOF"). A repeated occurrence of a
//                   singular record merges into it; texts are taken as raw bytes.
//   String()        a compact one-line text for diagnostics.
// The getters give a field's value, and the field's default (0, false, empty text, empty
// list, an empty record) when the record holding it is absent:
// reply.GetStreamInfo().GetChannels() is empty for a reply without `stream_info`.
//
// Thread safety: records carry no lock. One thread builds a record; once handed on it is
// only read, and any number of threads may call the const members at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/protowire/back_writer.h"
#include "platform/protowire/table_list.h"

namespace corvex::relay::dozize::proto {

using Bytes = std::vector<uint8_t>;

// Codec operations shared by every record; `Derived` supplies Size(), WriteBack(),
// MergeFrom() and String().
template <typename Derived>
struct Codec {
  Bytes Marshal() const {
    const auto& self = static_cast<const Derived&>(*this);
    Bytes out(self.Size());
    protowire::BackWriter w(out);
    self.WriteBack(w);
    return out;
  }
  Status Unmarshal(std::span<const uint8_t> data) {
    auto& self = static_cast<Derived&>(*this);
    self = Derived{};
    return self.MergeFrom(data);
  }
  void Reset() { static_cast<Derived&>(*this) = Derived{}; }
  bool operator==(const Codec&) const = default;
  // The empty record, for the getters of an absent one.
  static const Derived& Default() {
    static const Derived empty{};
    return empty;
  }
};

#define CORVEX_DOZIZE_CODEC_MEMBERS               \
  size_t Size() const;                            \
  void WriteBack(protowire::BackWriter& w) const; \
  Status MergeFrom(std::span<const uint8_t> in);  \
  std::string String() const;                     \
  Bytes XXX_unrecognized

struct StreamDescription : Codec<StreamDescription> {
  std::string name;               // 1
  std::string short_description;  // 2
  std::string long_description;   // 3
  std::string cover_image;        // 4
  CORVEX_DOZIZE_CODEC_MEMBERS;

  const std::string& GetName() const { return name; }
  const std::string& GetShortDescription() const { return short_description; }
  const std::string& GetLongDescription() const { return long_description; }
  const std::string& GetCoverImage() const { return cover_image; }
  bool operator==(const StreamDescription&) const = default;
};

struct ClientInfo : Codec<ClientInfo> {
  std::string network_address;  // 1: listen multiaddresses joined by ","
  std::string network_id;       // 2: peer ID text
  std::string stream_id;        // 3: wallet address text
  CORVEX_DOZIZE_CODEC_MEMBERS;

  const std::string& GetNetworkAddress() const { return network_address; }
  const std::string& GetNetworkId() const { return network_id; }
  const std::string& GetStreamId() const { return stream_id; }
  bool operator==(const ClientInfo&) const = default;
};

struct StreamPublishChannel : Codec<StreamPublishChannel> {
  std::string stream_id;                         // 1
  std::string session_id;                        // 2
  std::optional<StreamDescription> description;  // 3
  int64_t session_started_at = 0;                // 4: Unix seconds
  int64_t session_ended_at = 0;                  // 5
  int64_t last_segment_at = 0;                   // 6
  CORVEX_DOZIZE_CODEC_MEMBERS;

  const std::string& GetStreamId() const { return stream_id; }
  const std::string& GetSessionId() const { return session_id; }
  const StreamDescription& GetDescription() const {
    return description ? *description : StreamDescription::Default();
  }
  int64_t GetSessionStartedAt() const { return session_started_at; }
  int64_t GetSessionEndedAt() const { return session_ended_at; }
  int64_t GetLastSegmentAt() const { return last_segment_at; }
  bool operator==(const StreamPublishChannel&) const = default;
};

struct StreamPublish : Codec<StreamPublish> {
  std::optional<StreamPublishChannel> channel;  // 1
  CORVEX_DOZIZE_CODEC_MEMBERS;

  const StreamPublishChannel& GetChannel() const {
    return channel ? *channel : StreamPublishChannel::Default();
  }
  bool operator==(const StreamPublish&) const = default;
};

struct StreamJoin : Codec<StreamJoin> {
  std::vector<std::string> stream_id;  // 3 (1 and 2 unused)
  CORVEX_DOZIZE_CODEC_MEMBERS;

  const std::vector<std::string>& GetStreamId() const { return stream_id; }
  bool operator==(const StreamJoin&) const = default;
};

struct DozizeMessageClient : Codec<DozizeMessageClient> {
  std::optional<ClientInfo> client_info;    // 1
  std::optional<StreamPublish> publish;     // 2
  std::optional<StreamJoin> join;           // 3
  int64_t generated_at = 0;                 // 4
  Bytes signature;                          // 5
  std::string discover_channels;            // 6
  std::vector<std::string> query_channels;  // 7
  CORVEX_DOZIZE_CODEC_MEMBERS;

  const ClientInfo& GetClientInfo() const {
    return client_info ? *client_info : ClientInfo::Default();
  }
  const StreamPublish& GetPublish() const { return publish ? *publish : StreamPublish::Default(); }
  const StreamJoin& GetJoin() const { return join ? *join : StreamJoin::Default(); }
  int64_t GetGeneratedAt() const { return generated_at; }
  const Bytes& GetSignature() const { return signature; }
  const std::string& GetDiscoverChannels() const { return discover_channels; }
  const std::vector<std::string>& GetQueryChannels() const { return query_channels; }
  bool operator==(const DozizeMessageClient&) const = default;
};

struct Peer : Codec<Peer> {
  std::string network_address;  // 1
  std::string network_id;       // 2
  CORVEX_DOZIZE_CODEC_MEMBERS;

  const std::string& GetNetworkAddress() const { return network_address; }
  const std::string& GetNetworkId() const { return network_id; }
  bool operator==(const Peer&) const = default;
};

struct StreamInfoChannel : Codec<StreamInfoChannel> {
  std::string stream_id;                  // 1
  std::string session_id;                 // 2
  int64_t session_started_at = 0;         // 3
  int64_t session_ended_at = 0;           // 4
  int32_t total_peers = 0;                // 5
  std::vector<Peer> peers;                // 6
  std::optional<StreamDescription> info;  // 7
  int64_t last_published_at = 0;          // 8
  bool Online = false;                    // 9
  CORVEX_DOZIZE_CODEC_MEMBERS;

  const std::string& GetStreamId() const { return stream_id; }
  const std::string& GetSessionId() const { return session_id; }
  int64_t GetSessionStartedAt() const { return session_started_at; }
  int64_t GetSessionEndedAt() const { return session_ended_at; }
  int32_t GetTotalPeers() const { return total_peers; }
  const std::vector<Peer>& GetPeers() const { return peers; }
  const StreamDescription& GetInfo() const { return info ? *info : StreamDescription::Default(); }
  int64_t GetLastPublishedAt() const { return last_published_at; }
  bool GetOnline() const { return Online; }
  bool operator==(const StreamInfoChannel&) const = default;
};

struct StreamInfo : Codec<StreamInfo> {
  std::vector<StreamInfoChannel> channels;  // 1
  CORVEX_DOZIZE_CODEC_MEMBERS;

  const std::vector<StreamInfoChannel>& GetChannels() const { return channels; }
  bool operator==(const StreamInfo&) const = default;
};

struct DozizeMessageServer : Codec<DozizeMessageServer> {
  std::optional<StreamInfo> stream_info;        // 1
  int64_t generated_at = 0;                     // 2
  Bytes signature;                              // 3
  std::optional<StreamInfo> discover_channels;  // 4
  std::optional<StreamInfo> queried_channels;   // 5
  CORVEX_DOZIZE_CODEC_MEMBERS;

  const StreamInfo& GetStreamInfo() const {
    return stream_info ? *stream_info : StreamInfo::Default();
  }
  int64_t GetGeneratedAt() const { return generated_at; }
  const Bytes& GetSignature() const { return signature; }
  const StreamInfo& GetDiscoverChannels() const {
    return discover_channels ? *discover_channels : StreamInfo::Default();
  }
  const StreamInfo& GetQueriedChannels() const {
    return queried_channels ? *queried_channels : StreamInfo::Default();
  }
  bool operator==(const DozizeMessageServer&) const = default;
};

#undef CORVEX_DOZIZE_CODEC_MEMBERS

// The Unix seconds of 0001-01-01 00:00:00 UTC: how the node writes a time that has not
// happened yet.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// The field tables of this codec's records, each beside its record type, for the check that
// the encoder writes what the tables say (platform/protowire/table_list.h).
std::span<const protowire::TableEntry> FieldTables();

}  // namespace corvex::relay::dozize::proto
