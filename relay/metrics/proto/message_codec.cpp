// The byte encoding of the metrics records. Every field number is below 16, so every key is
// one byte; numbers are varints (uint32 fields keep the low 32 bits of what they read),
// texts and records are length-delimited.
#include <fmt/format.h>

#include "platform/protowire/record_codec.h"
#include "platform/protowire/record_fields.h"
#include "platform/protowire/record_text.h"
#include "platform/protowire/table.h"
#include "platform/protowire/table_list.h"
#include "platform/protowire/varint.h"
#include "relay/metrics/proto/message.h"

namespace corvex::relay::metrics::proto {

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
using protowire::ToString;
using protowire::TrimText;

namespace {

// A negative number arrives as the unsigned value of its two's complement, so the cast brings the
// sign back: a varint with all 64 bits set becomes -1.
int64_t AsInt64(const Field& f) { return static_cast<int64_t>(f.value); }
// The cast drops bits 32 and up instead of reporting an error, so a wire value of 2^32 + 5 is
// stored as 5.
uint32_t AsUint32(const Field& f) { return static_cast<uint32_t>(f.value); }

// Log text pieces: "name:value " for each set field.
void Text(std::string* out, const char* name, const std::string& v) {
  // This overload wins for std::string because a non-template is preferred to an equally good
  // template. Without it the template below would be picked and fail to compile on comparing a
  // string with 0.
  protowire::TextString(out, name, v);
}
// Serves the signed and unsigned number fields alike. The type is deduced from the member passed
// in, so a field can change width without an edit to the String() methods.
template <typename N>
void Text(std::string* out, const char* name, N v) {
  // Zero is skipped because proto3 does not tell it from an absent number. Negative values pass
  // the test: -300 gives "accumulated_delay:-300 ". The piece ends in a space, so the finished
  // text needs TrimText.
  if (v != 0) *out += fmt::format("{}:{} ", name, v);
}

// The readers of this schema print the whole key in their illegal-tag error.
using ReportFields = FieldList<F<1, "Info", &MetricsReport::info>,
                               F<2, "PublishStats", &MetricsReport::publish_stats>,
                               F<3, "DownloadStats", &MetricsReport::download_stats>>;
// The first argument is the record name that errors such as "proto: MetricsReport: illegal tag 0
// (wire type 2)" print, and the names in the list appear in the wrong-wire-type errors. Renaming
// either changes fixed error texts. The decode switch sees these entries by zero-based index:
// field 1 is case 0, field 3 is case 2.
constexpr MessageSpec kReportSpec{"MetricsReport", ReportFields::kFields, true};
using InfoFields =
    FieldList<F<1, "ReportId", &BasicInfo::report_id>,
              F<2, "ProcessStartedAt", &BasicInfo::process_started_at>,
              F<3, "ReportGeneratedAt", &BasicInfo::report_generated_at>,
              F<4, "NetworkAddress", &BasicInfo::network_address>,
              F<5, "NetworkId", &BasicInfo::network_id>, F<6, "StreamId", &BasicInfo::stream_id>>;
// Adding a field here covers Size() and WriteBack(), which both run off the list, but MergeFrom()
// and String() name their fields by hand and need their own edit.
constexpr MessageSpec kInfoSpec{"BasicInfo", InfoFields::kFields, true};
// The two stats records are each one repeated record field, number 1.
template <typename Stats>
using StatsFields = FieldList<F<1, "Sessions", &Stats::sessions>>;
// The field table is shared through the template, yet the two stats records need separate specs
// because the record name goes into the error text.
constexpr MessageSpec kPublishStatsSpec{"PublishStats", StatsFields<PublishStats>::kFields, true};
// Same layout as the publish spec. What differs is the name and the member pointer, which leads to
// a vector of DownloadSession.
constexpr MessageSpec kDownloadStatsSpec{"DownloadStats", StatsFields<DownloadStats>::kFields,
                                         true};
using PublishSessionFields =
    FieldList<F<1, "SessionId", &PublishSession::session_id>,
              F<2, "StartedAt", &PublishSession::started_at>,
              F<3, "EndedAt", &PublishSession::ended_at>,
              F<4, "SegmentsCount", &PublishSession::segments_count>,
              F<5, "SegmentsTotalBytes", &PublishSession::segments_total_bytes>>;
// The numbers are the wire contract, and they part from DownloadSession's after field 1:
// started_at is 2 here and 3 there. Entries must not be copied between the two lists without
// renumbering.
constexpr MessageSpec kPublishSessionSpec{"PublishSession", PublishSessionFields::kFields, true};
using DownloadSessionFields = FieldList<
    F<1, "SessionId", &DownloadSession::session_id>, F<2, "StreamId", &DownloadSession::stream_id>,
    F<3, "StartedAt", &DownloadSession::started_at>, F<4, "EndedAt", &DownloadSession::ended_at>,
    F<5, "SegmentsCount", &DownloadSession::segments_count>,
    F<6, "SegmentsTotalBytes", &DownloadSession::segments_total_bytes>,
    F<7, "SlicesCount", &DownloadSession::slices_count>,
    F<8, "SlicesTotalBytes", &DownloadSession::slices_total_bytes>,
    F<9, "FirstSegmentDelay", &DownloadSession::first_segment_delay>,
    F<10, "MaxSegmentDelay", &DownloadSession::max_segment_delay>,
    F<11, "SegmentDelay_0", &DownloadSession::segment_delay_0>,
    F<12, "SegmentDelay_1", &DownloadSession::segment_delay_1>,
    F<13, "SegmentDelay_5", &DownloadSession::segment_delay_5>,
    F<14, "AccumulatedDelay", &DownloadSession::accumulated_delay>>;
// Numbers up to 15 fit a one-byte key: accumulated_delay is 14 << 3 | 0 = 0x70. A field numbered
// 16 would start at 16 << 3 = 128 and need two key bytes.
constexpr MessageSpec kDownloadSessionSpec{"DownloadSession", DownloadSessionFields::kFields, true};

}  // namespace

// --- MetricsReport ----------------------------------------------------------------------------

size_t MetricsReport::Size() const { return ReportFields::Size(*this); }
// MarshalTo() first asks Size() for the length, then hands this method a writer over exactly that
// many bytes. Both must therefore describe the same content, which holds because both come from
// ReportFields.
void MetricsReport::WriteBack(BackWriter& w) const { ReportFields::WriteBack(*this, w); }
// Unmarshal() lands here without clearing the record, so the callback works on whatever the
// members already hold. It captures by reference and writes straight into them, which is why
// fields decoded before an error stay set.
Status MetricsReport::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kReportSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      // The three nested records return the status of MergeInto directly, so a failure inside one
      // reaches the caller with the inner record's name, as in "proto: DownloadSession: illegal
      // tag 0 (wire type 0)".
      case 0:
        return MergeInto(&info, f);
      case 1:
        return MergeInto(&publish_stats, f);
      case 2:
        return MergeInto(&download_stats, f);
      // Reached for a field number that the table does not list. The field is kept rather than
      // rejected, so data from a newer schema survives decoding and encoding again.
      default:
        KeepUnknown(&XXX_unrecognized, f);
    }
    // An empty Status is success. Of the branches above, the one for unknown fields is the one
    // that reaches it.
    return {};
  });
}
// The labels are the schema's snake_case names, unlike the CamelCase names in the field table that
// errors use. XXX_unrecognized is not passed on, so two records that differ there alone can give
// the same text.
std::string MetricsReport::String() const {
  std::string s;
  TextRecord(&s, "info", info);
  TextRecord(&s, "publish_stats", publish_stats);
  TextRecord(&s, "download_stats", download_stats);
  return TrimText(std::move(s));
}

// --- BasicInfo --------------------------------------------------------------------------------

size_t BasicInfo::Size() const { return InfoFields::Size(*this); }
void BasicInfo::WriteBack(BackWriter& w) const { InfoFields::WriteBack(*this, w); }
// The cases do no wire type check of their own. They read f.bytes or f.value according to the
// field's type, and the mismatch errors carry the names listed in kInfoSpec.
Status BasicInfo::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kInfoSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        // Assignment makes a repeated text replace the earlier one, and an explicitly empty text
        // on the wire clears it. The member is a std::string, so the record owns its characters
        // and does not depend on the input buffer afterwards.
        report_id = ToString(f.bytes);
        break;
      case 1:
        // The last occurrence wins, even if it is 0: the input 10 07 10 08 leaves 8, and 10 07 10
        // 00 leaves 0.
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
// Number fields left at 0 add nothing, so a timestamp missing from the text means 0 or not set.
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

// Decodes either stats record, since both have the single field `sessions`. The spec is a
// parameter because the template type alone does not carry the name that errors print.
template <typename Stats>
Status StatsMerge(Stats& s, const MessageSpec& spec, std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, spec, [&](int index, const Field& f) -> Status {
    // One wire entry adds one session, even when its body is empty, so the vector grows by the
    // number of entries met. Its status is returned so that an error inside a session ends up with
    // the caller.
    if (index == 0) return Append(&s.sessions, f);
    KeepUnknown(&s.XXX_unrecognized, f);
    return {};
  });
}
// Unlike StatsMerge this needs no spec, because no record name is printed here. Both kinds of
// stats give their list under the same label "sessions".
template <typename Stats>
std::string StatsText(const Stats& s) {
  std::string out;
  TextRecords(&out, "sessions", s.sessions);
  return TrimText(std::move(out));
}

}  // namespace

size_t PublishStats::Size() const { return StatsFields<PublishStats>::Size(*this); }
// The template argument must be the class's own type, as the field list holds pointers to members
// of that type.
void PublishStats::WriteBack(BackWriter& w) const {
  StatsFields<PublishStats>::WriteBack(*this, w);
}
// The spec has to match the class by hand: both specs have the same type, so passing the download
// one would compile and put the wrong record name into errors.
Status PublishStats::MergeFrom(std::span<const uint8_t> in) {
  return StatsMerge(*this, kPublishStatsSpec, in);
}
std::string PublishStats::String() const { return StatsText(*this); }

size_t DownloadStats::Size() const { return StatsFields<DownloadStats>::Size(*this); }
void DownloadStats::WriteBack(BackWriter& w) const {
  StatsFields<DownloadStats>::WriteBack(*this, w);
}
Status DownloadStats::MergeFrom(std::span<const uint8_t> in) {
  // Works like the publish variant, with the spec that makes errors say "DownloadStats".
  return StatsMerge(*this, kDownloadStatsSpec, in);
}
std::string DownloadStats::String() const { return StatsText(*this); }

// --- PublishSession ---------------------------------------------------------------------------

size_t PublishSession::Size() const { return PublishSessionFields::Size(*this); }
void PublishSession::WriteBack(BackWriter& w) const { PublishSessionFields::WriteBack(*this, w); }
// Unmarshal() on a session and the nested decoding of a report share this layout, so a session can
// also be decoded on its own, without an enclosing report.
Status PublishSession::MergeFrom(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kPublishSessionSpec,
                                  [&](int index, const Field& f) -> Status {
                                    // The index is the field number minus one: started_at, field
                                    // 2, is case 1. In DownloadSession case 1 is stream_id, so
                                    // these cases cannot be shared between the two records.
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
                                        // The member is 64 bits wide and unsigned, so the value is
                                        // taken as read, without the narrowing used for the
                                        // segment count above.
                                        segments_total_bytes = f.value;
                                        break;
                                      default:
                                        KeepUnknown(&XXX_unrecognized, f);
                                    }
                                    return {};
                                  });
}
// The pieces follow field number order. An ended_at before 1970 is negative, not 0, and therefore
// does appear in the text.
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

size_t DownloadSession::Size() const { return DownloadSessionFields::Size(*this); }
void DownloadSession::WriteBack(BackWriter& w) const { DownloadSessionFields::WriteBack(*this, w); }
// Fourteen fields map to cases 0 to 13 in table order. A new table entry without a case here would
// fall to the default branch and end up among the unknown bytes instead of in its member.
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
                                        // Byte totals keep the full 64 bits, while the slice count
                                        // just before keeps 32. Mixing the two conversions up
                                        // would silently cut totals of 4 GiB or more.
                                        slices_total_bytes = f.value;
                                        break;
                                      case 8:
                                        first_segment_delay = AsInt64(f);
                                        break;
                                      case 9:
                                        max_segment_delay = AsInt64(f);
                                        break;
                                      case 10:
                                        // The three delay counters sit at indexes 10 to 12. The
                                        // suffixes 0, 1 and 5 are part of the member names and
                                        // have nothing to do with index or field number.
                                        segment_delay_0 = AsUint32(f);
                                        break;
                                      case 11:
                                        segment_delay_1 = AsUint32(f);
                                        break;
                                      case 12:
                                        segment_delay_5 = AsUint32(f);
                                        break;
                                      case 13:
                                        // The one delay documented as possibly negative. The
                                        // ten-byte varint for -300 comes back as -300 through the
                                        // signed cast.
                                        accumulated_delay = AsInt64(f);
                                        break;
                                      default:
                                        KeepUnknown(&XXX_unrecognized, f);
                                    }
                                    return {};
                                  });
}
// Texts and nonzero numbers are gathered in field number order. Each of the 14 declared fields
// needs its own line here, because the text does not run off the field table.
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

// The order differs from kMessageNames: entry 3 is DownloadStats here and PublishSession there, so
// the two lists must not be paired by position.
std::span<const protowire::TableEntry> FieldTables() {
  // Static storage keeps the array alive after the return, which the returned span relies on. Each
  // row must name the spec and the record type of the same message; nothing in the row's types
  // ties the two together.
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
