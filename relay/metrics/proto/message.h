// The metrics report of "metrics/proto/message.proto" (protobuf package "proto", proto3):
// one `MetricsReport` goes from the relay node to its metrics collector per report interval,
// holding who reports (`BasicInfo`) and every publish and download session since the
// process started.
//
// Presence follows proto3: a number or text at its default (0, "") is not written and reads
// the same as absent. A nested record is a std::optional; a present one is written even when
// it encodes to nothing (its key and a zero length), so a report with no sessions still
// carries "12 00 1a 00". Numbers are plain varints: an int64 goes as its 64-bit two's
// complement, so a negative value always takes ten bytes; nothing is zig-zag or fixed-width.
// `XXX_unrecognized` keeps, in arrival order, the whole bytes (key included) of every field
// the record's type does not define; they are written back after the defined fields.
//
// Codec (message_codec.cpp), the same on every record:
//   Size()           the exact length of the encoding;
//   Marshal()        the encoding in a new buffer of exactly Size() bytes (never fails);
//   MarshalTo(buf)   the encoding at the start of buf, which holds at least Size() bytes;
//                    gives the number of bytes written;
//   Unmarshal(b)     decodes into the record over what it holds: a number or text met again
//                    replaces the value, a nested record met again merges into it, a
//                    repeated record appends. Errors are the fixed "proto: ..." texts and
//                    "unexpected EOF"; fields decoded before the error stay set;
//   Reset()          back to the empty record;
//   String()         a compact one-line text for logs.
// The getters give a field's zero value when the record holding it is absent:
// report.GetInfo().GetReportId() is "" for a report without `info`.
//
// Thread safety: records carry no lock. One thread builds or decodes a record; once handed
// on it is only read, and any number of threads may call the const members at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/protowire/back_writer.h"
#include "platform/protowire/table_list.h"

namespace corvex::relay::metrics::proto {

using Bytes = std::vector<uint8_t>;

// The schema file's name and the full names of its six messages, in declaration order.
inline constexpr std::string_view kSchemaFile = "metrics/proto/message.proto";
inline constexpr std::array<std::string_view, 6> kMessageNames = {
    "proto.MetricsReport",  "proto.BasicInfo",     "proto.PublishStats",
    "proto.PublishSession", "proto.DownloadStats", "proto.DownloadSession"};

// Codec operations shared by every record; `Derived` supplies Size(), WriteBack(),
// MergeFrom() and String().
template <typename Derived>
struct Codec {
  Bytes Marshal() const {
    Bytes out(static_cast<const Derived&>(*this).Size());
    MarshalTo(out);
    return out;
  }
  size_t MarshalTo(std::span<uint8_t> buf) const {
    const auto& self = static_cast<const Derived&>(*this);
    size_t n = self.Size();
    protowire::BackWriter w(buf.first(n));
    self.WriteBack(w);
    return n;
  }
  Status Unmarshal(std::span<const uint8_t> data) {
    return static_cast<Derived&>(*this).MergeFrom(data);
  }
  void Reset() { static_cast<Derived&>(*this) = Derived{}; }
  bool operator==(const Codec&) const = default;
  // The empty record, for getters of an absent one.
  static const Derived& Default() {
    static const Derived empty{};
    return empty;
  }
};

#define CORVEX_METRICS_CODEC_MEMBERS              \
  size_t Size() const;                            \
  void WriteBack(protowire::BackWriter& w) const; \
  Status MergeFrom(std::span<const uint8_t> in);  \
  std::string String() const;                     \
  Bytes XXX_unrecognized

// `proto.BasicInfo`: who reports and when.
struct BasicInfo : Codec<BasicInfo> {
  std::string report_id;            // 1: UUID of the process run
  int64_t process_started_at = 0;   // 2: Unix seconds
  int64_t report_generated_at = 0;  // 3: Unix seconds
  std::string network_address;      // 4: listen multiaddresses joined by ","
  std::string network_id;           // 5: peer ID text
  std::string stream_id;            // 6: wallet address text
  CORVEX_METRICS_CODEC_MEMBERS;

  const std::string& GetReportId() const { return report_id; }
  int64_t GetProcessStartedAt() const { return process_started_at; }
  int64_t GetReportGeneratedAt() const { return report_generated_at; }
  const std::string& GetNetworkAddress() const { return network_address; }
  const std::string& GetNetworkId() const { return network_id; }
  const std::string& GetStreamId() const { return stream_id; }
  bool operator==(const BasicInfo&) const = default;
};

// `proto.PublishSession`: one period of publishing the node's own stream.
struct PublishSession : Codec<PublishSession> {
  std::string session_id;             // 1
  int64_t started_at = 0;             // 2: Unix seconds
  int64_t ended_at = 0;               // 3: Unix seconds
  uint32_t segments_count = 0;        // 4
  uint64_t segments_total_bytes = 0;  // 5
  CORVEX_METRICS_CODEC_MEMBERS;

  const std::string& GetSessionId() const { return session_id; }
  int64_t GetStartedAt() const { return started_at; }
  int64_t GetEndedAt() const { return ended_at; }
  uint32_t GetSegmentsCount() const { return segments_count; }
  uint64_t GetSegmentsTotalBytes() const { return segments_total_bytes; }
  bool operator==(const PublishSession&) const = default;
};

// `proto.PublishStats`.
struct PublishStats : Codec<PublishStats> {
  std::vector<PublishSession> sessions;  // 1
  CORVEX_METRICS_CODEC_MEMBERS;

  const std::vector<PublishSession>& GetSessions() const { return sessions; }
  bool operator==(const PublishStats&) const = default;
};

// `proto.DownloadSession`: one period of having joined another node's stream. Its field
// numbers differ from PublishSession's from started_at on.
struct DownloadSession : Codec<DownloadSession> {
  std::string session_id;             // 1
  std::string stream_id;              // 2
  int64_t started_at = 0;             // 3: Unix seconds
  int64_t ended_at = 0;               // 4: Unix seconds
  uint32_t segments_count = 0;        // 5
  uint64_t segments_total_bytes = 0;  // 6
  uint32_t slices_count = 0;          // 7
  uint64_t slices_total_bytes = 0;    // 8
  int64_t first_segment_delay = 0;    // 9: milliseconds
  int64_t max_segment_delay = 0;      // 10: milliseconds
  uint32_t segment_delay_0 = 0;       // 11: delays below 1 s
  uint32_t segment_delay_1 = 0;       // 12: delays in [1 s, 5 s)
  uint32_t segment_delay_5 = 0;       // 13: delays of 5 s or more
  int64_t accumulated_delay = 0;      // 14: milliseconds, may be negative
  CORVEX_METRICS_CODEC_MEMBERS;

  const std::string& GetSessionId() const { return session_id; }
  const std::string& GetStreamId() const { return stream_id; }
  int64_t GetStartedAt() const { return started_at; }
  int64_t GetEndedAt() const { return ended_at; }
  uint32_t GetSegmentsCount() const { return segments_count; }
  uint64_t GetSegmentsTotalBytes() const { return segments_total_bytes; }
  uint32_t GetSlicesCount() const { return slices_count; }
  uint64_t GetSlicesTotalBytes() const { return slices_total_bytes; }
  int64_t GetFirstSegmentDelay() const { return first_segment_delay; }
  int64_t GetMaxSegmentDelay() const { return max_segment_delay; }
  uint32_t GetSegmentDelay_0() const { return segment_delay_0; }
  uint32_t GetSegmentDelay_1() const { return segment_delay_1; }
  uint32_t GetSegmentDelay_5() const { return segment_delay_5; }
  int64_t GetAccumulatedDelay() const { return accumulated_delay; }
  bool operator==(const DownloadSession&) const = default;
};

// `proto.DownloadStats`.
struct DownloadStats : Codec<DownloadStats> {
  std::vector<DownloadSession> sessions;  // 1
  CORVEX_METRICS_CODEC_MEMBERS;

  const std::vector<DownloadSession>& GetSessions() const { return sessions; }
  bool operator==(const DownloadStats&) const = default;
};

// `proto.MetricsReport`: one report; keys 0x0a, 0x12, 0x1a.
struct MetricsReport : Codec<MetricsReport> {
  std::optional<BasicInfo> info;                // 1
  std::optional<PublishStats> publish_stats;    // 2
  std::optional<DownloadStats> download_stats;  // 3
  CORVEX_METRICS_CODEC_MEMBERS;

  const BasicInfo& GetInfo() const { return info ? *info : BasicInfo::Default(); }
  const PublishStats& GetPublishStats() const {
    return publish_stats ? *publish_stats : PublishStats::Default();
  }
  const DownloadStats& GetDownloadStats() const {
    return download_stats ? *download_stats : DownloadStats::Default();
  }
  bool operator==(const MetricsReport&) const = default;
};

#undef CORVEX_METRICS_CODEC_MEMBERS

// The field tables of this codec's records, each beside its record type, for the check that
// the encoder writes what the tables say (platform/protowire/table_list.h).
std::span<const protowire::TableEntry> FieldTables();

}  // namespace corvex::relay::metrics::proto
