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
  bool operator==(const StreamDescription&) const = default;
};

struct ClientInfo : Codec<ClientInfo> {
  std::string network_address;  // 1: listen multiaddresses joined by ","
  std::string network_id;       // 2: peer ID text
  std::string stream_id;        // 3: wallet address text
  CORVEX_DOZIZE_CODEC_MEMBERS;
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
  bool operator==(const StreamPublishChannel&) const = default;
};

struct StreamPublish : Codec<StreamPublish> {
  std::optional<StreamPublishChannel> channel;  // 1
  CORVEX_DOZIZE_CODEC_MEMBERS;
  bool operator==(const StreamPublish&) const = default;
};

struct StreamJoin : Codec<StreamJoin> {
  std::vector<std::string> stream_id;  // 3 (1 and 2 unused)
  CORVEX_DOZIZE_CODEC_MEMBERS;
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
  bool operator==(const DozizeMessageClient&) const = default;
};

struct Peer : Codec<Peer> {
  std::string network_address;  // 1
  std::string network_id;       // 2
  CORVEX_DOZIZE_CODEC_MEMBERS;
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
  bool operator==(const StreamInfoChannel&) const = default;
};

struct StreamInfo : Codec<StreamInfo> {
  std::vector<StreamInfoChannel> channels;  // 1
  CORVEX_DOZIZE_CODEC_MEMBERS;
  bool operator==(const StreamInfo&) const = default;
};

struct DozizeMessageServer : Codec<DozizeMessageServer> {
  std::optional<StreamInfo> stream_info;        // 1
  int64_t generated_at = 0;                     // 2
  Bytes signature;                              // 3
  std::optional<StreamInfo> discover_channels;  // 4
  std::optional<StreamInfo> queried_channels;   // 5
  CORVEX_DOZIZE_CODEC_MEMBERS;
  bool operator==(const DozizeMessageServer&) const = default;
};

#undef CORVEX_DOZIZE_CODEC_MEMBERS

// The Unix seconds of 0001-01-01 00:00:00 UTC: how the node writes a time that has not
// happened yet.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

}  // namespace corvex::relay::dozize::proto
