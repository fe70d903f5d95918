// The byte encoding of the metrics records. Every field number is below 16, so every key is
// one byte; numbers are varints (uint32 fields keep the low 32 bits of what they read),
// texts and records are length-delimited.
#include <fmt/format.h>

#include "platform/protowire/record_fields.h"
#include "platform/protowire/record_text.h"
#include "platform/protowire/table.h"
#include "platform/protowire/table_list.h"
#include "platform/protowire/varint.h"
#include "relay/metrics/proto/message.h"

namespace corvex::relay::metrics::proto {

using protowire::Append;
using protowire::BackWriter;
using protowire::Field;
using protowire::FieldSpec;
using protowire::KeepUnknown;
using protowire::LenField;
using protowire::MergeInto;
using protowire::MessageSpec;
using protowire::OptRecordLen;
using protowire::PutByteString;
using protowire::PutOptRecord;
using protowire::PutRecords;
using protowire::PutString;
using protowire::RecordsLen;
using protowire::StringFieldLen;
using protowire::TextRecord;
using protowire::TextRecords;
using protowire::ToString;
using protowire::TrimText;
using protowire::VarintSize;
using protowire::WireType;

namespace {

constexpr WireType kV = WireType::kVarint;
constexpr WireType kB = WireType::kBytes;

size_t IntField(uint64_t v) { return v == 0 ? 0 : 1 + VarintSize(v); }
size_t IntField(int64_t v) { return IntField(static_cast<uint64_t>(v)); }
size_t IntField(uint32_t v) { return IntField(static_cast<uint64_t>(v)); }
void PutInt(BackWriter& w, uint32_t number, uint64_t v) {
  if (v != 0) w.Varint(number, v);
}
void PutInt(BackWriter& w, uint32_t number, int64_t v) {
  PutInt(w, number, static_cast<uint64_t>(v));
}
void PutInt(BackWriter& w, uint32_t number, uint32_t v) {
  PutInt(w, number, static_cast<uint64_t>(v));
}
int64_t AsInt64(const Field& f) { return static_cast<int64_t>(f.value); }
uint32_t AsUint32(const Field& f) { return static_cast<uint32_t>(f.value); }

// Log text pieces: "name:value " for each set field.
void Text(std::string* out, const char* name, const std::string& v) {
  protowire::TextString(out, name, v);
}
template <typename N>
void Text(std::string* out, const char* name, N v) {
  if (v != 0) *out += fmt::format("{}:{} ", name, v);
}

// The readers of this schema print the whole key in their illegal-tag error.
constexpr FieldSpec kReportFields[] = {
    {1, kB, "Info"}, {2, kB, "PublishStats"}, {3, kB, "DownloadStats"}};
constexpr MessageSpec kReportSpec{"MetricsReport", kReportFields, true};
constexpr FieldSpec kInfoFields[] = {{1, kB, "ReportId"},          {2, kV, "ProcessStartedAt"},
                                     {3, kV, "ReportGeneratedAt"}, {4, kB, "NetworkAddress"},
                                     {5, kB, "NetworkId"},         {6, kB, "StreamId"}};
constexpr MessageSpec kInfoSpec{"BasicInfo", kInfoFields, true};
constexpr FieldSpec kStatsFields[] = {{1, kB, "Sessions"}};
constexpr MessageSpec kPublishStatsSpec{"PublishStats", kStatsFields, true};
constexpr MessageSpec kDownloadStatsSpec{"DownloadStats", kStatsFields, true};
constexpr FieldSpec kPublishSessionFields[] = {{1, kB, "SessionId"},
                                               {2, kV, "StartedAt"},
                                               {3, kV, "EndedAt"},
                                               {4, kV, "SegmentsCount"},
                                               {5, kV, "SegmentsTotalBytes"}};
constexpr MessageSpec kPublishSessionSpec{"PublishSession", kPublishSessionFields, true};
constexpr FieldSpec kDownloadSessionFields[] = {
    {1, kB, "SessionId"},        {2, kB, "StreamId"},         {3, kV, "StartedAt"},
    {4, kV, "EndedAt"},          {5, kV, "SegmentsCount"},    {6, kV, "SegmentsTotalBytes"},
    {7, kV, "SlicesCount"},      {8, kV, "SlicesTotalBytes"}, {9, kV, "FirstSegmentDelay"},
    {10, kV, "MaxSegmentDelay"}, {11, kV, "SegmentDelay_0"},  {12, kV, "SegmentDelay_1"},
    {13, kV, "SegmentDelay_5"},  {14, kV, "AccumulatedDelay"}};
constexpr MessageSpec kDownloadSessionSpec{"DownloadSession", kDownloadSessionFields, true};

}  // namespace

// --- MetricsReport ----------------------------------------------------------------------------

size_t MetricsReport::Size() const {
  return OptRecordLen(info) + OptRecordLen(publish_stats) + OptRecordLen(download_stats) +
         XXX_unrecognized.size();
}
void MetricsReport::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutOptRecord(w, 3, download_stats);
  PutOptRecord(w, 2, publish_stats);
  PutOptRecord(w, 1, info);
}
Status MetricsReport::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kReportSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        return MergeInto(&info, f);
      case 1:
        return MergeInto(&publish_stats, f);
      case 2:
        return MergeInto(&download_stats, f);
      default:
        KeepUnknown(&XXX_unrecognized, f);
    }
    return {};
  });
}
std::string MetricsReport::String() const {
  std::string s;
  TextRecord(&s, "info", info);
  TextRecord(&s, "publish_stats", publish_stats);
  TextRecord(&s, "download_stats", download_stats);
  return TrimText(std::move(s));
}

// --- BasicInfo --------------------------------------------------------------------------------

size_t BasicInfo::Size() const {
  return StringFieldLen(report_id) + IntField(process_started_at) + IntField(report_generated_at) +
         StringFieldLen(network_address) + StringFieldLen(network_id) + StringFieldLen(stream_id) +
         XXX_unrecognized.size();
}
void BasicInfo::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutString(w, 6, stream_id);
  PutString(w, 5, network_id);
  PutString(w, 4, network_address);
  PutInt(w, 3, report_generated_at);
  PutInt(w, 2, process_started_at);
  PutString(w, 1, report_id);
}
Status BasicInfo::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kInfoSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        report_id = ToString(f.bytes);
        break;
      case 1:
        process_started_at = AsInt64(f);
        break;
      case 2:
        report_generated_at = AsInt64(f);
        break;
      case 3:
        network_address = ToString(f.bytes);
        break;
      case 4:
        network_id = ToString(f.bytes);
        break;
      case 5:
        stream_id = ToString(f.bytes);
        break;
      default:
        KeepUnknown(&XXX_unrecognized, f);
    }
    return {};
  });
}
std::string BasicInfo::String() const {
  std::string s;
  Text(&s, "report_id", report_id);
  Text(&s, "process_started_at", process_started_at);
  Text(&s, "report_generated_at", report_generated_at);
  Text(&s, "network_address", network_address);
  Text(&s, "network_id", network_id);
  Text(&s, "stream_id", stream_id);
  return TrimText(std::move(s));
}

// --- PublishStats / DownloadStats -------------------------------------------------------------

namespace {

// The two stats records are each one repeated record field, number 1.
template <typename Stats>
size_t StatsSize(const Stats& s) {
  return RecordsLen(s.sessions) + s.XXX_unrecognized.size();
}
template <typename Stats>
void StatsWriteBack(const Stats& s, BackWriter& w) {
  w.Raw(s.XXX_unrecognized);
  PutRecords(w, 1, s.sessions);
}
template <typename Stats>
Status StatsMerge(Stats& s, const MessageSpec& spec, std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, spec, [&](int index, const Field& f) -> Status {
    if (index == 0) return Append(&s.sessions, f);
    KeepUnknown(&s.XXX_unrecognized, f);
    return {};
  });
}
template <typename Stats>
std::string StatsText(const Stats& s) {
  std::string out;
  TextRecords(&out, "sessions", s.sessions);
  return TrimText(std::move(out));
}

}  // namespace

size_t PublishStats::Size() const { return StatsSize(*this); }
void PublishStats::WriteBack(BackWriter& w) const { StatsWriteBack(*this, w); }
Status PublishStats::MergeFrom(std::span<const uint8_t> in) {
  return StatsMerge(*this, kPublishStatsSpec, in);
}
std::string PublishStats::String() const { return StatsText(*this); }

size_t DownloadStats::Size() const { return StatsSize(*this); }
void DownloadStats::WriteBack(BackWriter& w) const { StatsWriteBack(*this, w); }
Status DownloadStats::MergeFrom(std::span<const uint8_t> in) {
  return StatsMerge(*this, kDownloadStatsSpec, in);
}
std::string DownloadStats::String() const { return StatsText(*this); }

// --- PublishSession ---------------------------------------------------------------------------

size_t PublishSession::Size() const {
  return StringFieldLen(session_id) + IntField(started_at) + IntField(ended_at) +
         IntField(segments_count) + IntField(segments_total_bytes) + XXX_unrecognized.size();
}
void PublishSession::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutInt(w, 5, segments_total_bytes);
  PutInt(w, 4, segments_count);
  PutInt(w, 3, ended_at);
  PutInt(w, 2, started_at);
  PutString(w, 1, session_id);
}
Status PublishSession::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kPublishSessionSpec,
                                  [&](int index, const Field& f) -> Status {
                                    switch (index) {
                                      case 0:
                                        session_id = ToString(f.bytes);
                                        break;
                                      case 1:
                                        started_at = AsInt64(f);
                                        break;
                                      case 2:
                                        ended_at = AsInt64(f);
                                        break;
                                      case 3:
                                        segments_count = AsUint32(f);
                                        break;
                                      case 4:
                                        segments_total_bytes = f.value;
                                        break;
                                      default:
                                        KeepUnknown(&XXX_unrecognized, f);
                                    }
                                    return {};
                                  });
}
std::string PublishSession::String() const {
  std::string s;
  Text(&s, "session_id", session_id);
  Text(&s, "started_at", started_at);
  Text(&s, "ended_at", ended_at);
  Text(&s, "segments_count", segments_count);
  Text(&s, "segments_total_bytes", segments_total_bytes);
  return TrimText(std::move(s));
}

// --- DownloadSession --------------------------------------------------------------------------

size_t DownloadSession::Size() const {
  return StringFieldLen(session_id) + StringFieldLen(stream_id) + IntField(started_at) +
         IntField(ended_at) + IntField(segments_count) + IntField(segments_total_bytes) +
         IntField(slices_count) + IntField(slices_total_bytes) + IntField(first_segment_delay) +
         IntField(max_segment_delay) + IntField(segment_delay_0) + IntField(segment_delay_1) +
         IntField(segment_delay_5) + IntField(accumulated_delay) + XXX_unrecognized.size();
}
void DownloadSession::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  PutInt(w, 14, accumulated_delay);
  PutInt(w, 13, segment_delay_5);
  PutInt(w, 12, segment_delay_1);
  PutInt(w, 11, segment_delay_0);
  PutInt(w, 10, max_segment_delay);
  PutInt(w, 9, first_segment_delay);
  PutInt(w, 8, slices_total_bytes);
  PutInt(w, 7, slices_count);
  PutInt(w, 6, segments_total_bytes);
  PutInt(w, 5, segments_count);
  PutInt(w, 4, ended_at);
  PutInt(w, 3, started_at);
  PutString(w, 2, stream_id);
  PutString(w, 1, session_id);
}
Status DownloadSession::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kDownloadSessionSpec,
                                  [&](int index, const Field& f) -> Status {
                                    switch (index) {
                                      case 0:
                                        session_id = ToString(f.bytes);
                                        break;
                                      case 1:
                                        stream_id = ToString(f.bytes);
                                        break;
                                      case 2:
                                        started_at = AsInt64(f);
                                        break;
                                      case 3:
                                        ended_at = AsInt64(f);
                                        break;
                                      case 4:
                                        segments_count = AsUint32(f);
                                        break;
                                      case 5:
                                        segments_total_bytes = f.value;
                                        break;
                                      case 6:
                                        slices_count = AsUint32(f);
                                        break;
                                      case 7:
                                        slices_total_bytes = f.value;
                                        break;
                                      case 8:
                                        first_segment_delay = AsInt64(f);
                                        break;
                                      case 9:
                                        max_segment_delay = AsInt64(f);
                                        break;
                                      case 10:
                                        segment_delay_0 = AsUint32(f);
                                        break;
                                      case 11:
                                        segment_delay_1 = AsUint32(f);
                                        break;
                                      case 12:
                                        segment_delay_5 = AsUint32(f);
                                        break;
                                      case 13:
                                        accumulated_delay = AsInt64(f);
                                        break;
                                      default:
                                        KeepUnknown(&XXX_unrecognized, f);
                                    }
                                    return {};
                                  });
}
std::string DownloadSession::String() const {
  std::string s;
  Text(&s, "session_id", session_id);
  Text(&s, "stream_id", stream_id);
  Text(&s, "started_at", started_at);
  Text(&s, "ended_at", ended_at);
  Text(&s, "segments_count", segments_count);
  Text(&s, "segments_total_bytes", segments_total_bytes);
  Text(&s, "slices_count", slices_count);
  Text(&s, "slices_total_bytes", slices_total_bytes);
  Text(&s, "first_segment_delay", first_segment_delay);
  Text(&s, "max_segment_delay", max_segment_delay);
  Text(&s, "segment_delay_0", segment_delay_0);
  Text(&s, "segment_delay_1", segment_delay_1);
  Text(&s, "segment_delay_5", segment_delay_5);
  Text(&s, "accumulated_delay", accumulated_delay);
  return TrimText(std::move(s));
}

std::span<const protowire::TableEntry> FieldTables() {
  static constexpr protowire::TableEntry kTables[] = {
      {&kReportSpec, protowire::Reencode<MetricsReport>},
      {&kInfoSpec, protowire::Reencode<BasicInfo>},
      {&kPublishStatsSpec, protowire::Reencode<PublishStats>},
      {&kDownloadStatsSpec, protowire::Reencode<DownloadStats>},
      {&kPublishSessionSpec, protowire::Reencode<PublishSession>},
      {&kDownloadSessionSpec, protowire::Reencode<DownloadSession>},
  };
  return kTables;
}

}  // namespace corvex::relay::metrics::proto
