// The metrics records' bytes: hand-checked encodings of the cases where proto3 runtimes
// differ (present empty records, negative int64, truncated uint32, unknown fields), the
// decoder's fixed error texts, and protoc as the independent reader and writer of the schema
// in testdata/message.proto.
#include "relay/metrics/proto/message.h"

#include <gtest/gtest.h>

#include "platform/testkit/testkit.h"

// Records are built with designated initializers that name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvex::relay::metrics::proto {
namespace {

using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;

// 1 January of year 1, 00:00 UTC, which is 719162 days before 1970. The tests use it as the
// ended_at of a session that is still running.
constexpr int64_t kZeroTimeUnix = -62135596800;

// Checks the difference between a present but empty stats record, which costs two bytes, and an
// absent one, which costs none.
TEST(MetricsMessages, EmptyListsStillCarryBothStats) {
  MetricsReport r;
  r.info = BasicInfo{.report_id = "r", .network_id = "Qm"};
  r.publish_stats = PublishStats{};
  r.download_stats = DownloadStats{};
  // network_address empty: left out of BasicInfo.
  EXPECT_EQ(BytesToHex(r.Marshal()),
            "0a07"
            "0a0172"
            "2a02516d"
            "1200"
            "1a00");
  // The body of `info` is 3 bytes for "r" and 4 for "Qm", hence the length 07. With its key and
  // length that makes 9, and the two empty stats records add 2 each: 13.
  EXPECT_EQ(r.Size(), 13u);

  MetricsReport back;
  ASSERT_TRUE(back.Unmarshal(r.Marshal()));
  // Equality also compares presence of the optionals, so this fails if decoding dropped the two
  // zero-length records.
  EXPECT_EQ(back, r);
  EXPECT_EQ(back.GetInfo().GetNetworkAddress(), "");
  // Absent records read as empty ones.
  MetricsReport none;
  // No optional is set here, so not even a key is written, unlike the report above with its empty
  // stats.
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_EQ(none.GetInfo().GetReportId(), "");
  EXPECT_TRUE(none.GetDownloadStats().GetSessions().empty());
}

TEST(MetricsMessages, RunningSessionEndTakesTenBytes) {
  // The varint of the 64-bit two's complement of kZeroTimeUnix. A negative number has its top bit
  // set, and 64 bits at 7 per byte need ten bytes.
  const std::string zero_time = "8092b8c398feffffff01";
  // The same end time is encoded in both session types because the key differs: ended_at is field
  // 3 here (3 << 3 = 0x18) and field 4 in DownloadSession (0x20).
  PublishSession p{.session_id = "s", .ended_at = kZeroTimeUnix};
  EXPECT_EQ(BytesToHex(p.Marshal()),
            "0a0173"
            "18" +
                zero_time);
  DownloadSession d{.session_id = "s", .ended_at = kZeroTimeUnix};
  EXPECT_EQ(BytesToHex(d.Marshal()),
            "0a0173"
            "20" +
                zero_time);
  DownloadSession back;
  ASSERT_TRUE(back.Unmarshal(d.Marshal()));
  EXPECT_EQ(back.ended_at, kZeroTimeUnix);
  // Negative delays too: two's complement, never zig-zag.
  DownloadSession neg{.accumulated_delay = -1};
  // Key 0x70 is field 14 as a varint. Nine ff bytes carry 63 one bits and the closing 01 carries
  // the last. A zig-zag encoding would have been the single byte 01.
  EXPECT_EQ(BytesToHex(neg.Marshal()), "70ffffffffffffffffff01");
}

TEST(MetricsMessages, ZeroCountersAreLeftOut) {
  // Four of the fourteen fields are set. The exact hex comparison shows that the ten numbers left
  // at 0 add no bytes.
  DownloadSession d{.session_id = "a", .stream_id = "0x1", .started_at = 5, .ended_at = 6};
  EXPECT_EQ(BytesToHex(d.Marshal()),
            "0a0161"
            "1203307831"
            "1805"
            "2006");
}

TEST(MetricsMessages, MarshalToWritesAtTheStart) {
  PublishSession p{.session_id = "s", .segments_count = 3, .segments_total_bytes = 300};
  // The buffer is larger than needed and filled with a marker value, so a write outside the
  // returned length would show.
  std::vector<uint8_t> buf(32, 0xee);
  size_t n = p.MarshalTo(buf);
  ASSERT_EQ(n, p.Size());
  // 300 is 2 * 128 + 44, so the varint is 44 with the continuation bit (ac), then 02. The whole
  // record takes 3 + 2 + 3 = 8 bytes.
  EXPECT_EQ(BytesToHex(std::span(buf).first(n)),
            "0a01732003"
            "28ac02");
  // The byte just past the record still holds the marker, so the encoding was not placed at the
  // end of the larger buffer.
  EXPECT_EQ(buf[n], 0xee);
}

TEST(MetricsMessages, DecodingMergesReplacesAndAppends) {
  // Two `info` records merge; a repeated scalar replaces; sessions append.
  auto in = HexToBytes(
      "0a03"
      "0a0161"  // info { report_id: "a" }
      "0a04"
      "1007"
      "1008"  // info { process_started_at: 7, then 8 }
      "1204"
      "0a020a00"  // publish_stats { sessions { session_id: "" } }  (written empty)
      "1205"
      "0a03"
      "0a0162");  // publish_stats { sessions { session_id: "b" } }
  MetricsReport r;
  ASSERT_TRUE(r.Unmarshal(in));
  // The second `info` carries no report_id. That "a" is still there shows a merge, not a
  // replacement of the whole record.
  EXPECT_EQ(r.GetInfo().report_id, "a");
  EXPECT_EQ(r.GetInfo().process_started_at, 8);
  // Each of the two publish_stats records holds one session. Merging the records appends their
  // lists, and the session with an empty id counts as well.
  ASSERT_EQ(r.GetPublishStats().sessions.size(), 2u);
  EXPECT_EQ(r.GetPublishStats().sessions[1].session_id, "b");
  EXPECT_FALSE(r.download_stats.has_value());
  // Unmarshal merges into what the record holds.
  ASSERT_TRUE(
      r.Unmarshal(HexToBytes("0a03"
                             "2a0151")));
  // The second Unmarshal() call brings just network_id. No Reset() came in between, so the id from
  // the first call must still be there.
  EXPECT_EQ(r.GetInfo().report_id, "a");
  EXPECT_EQ(r.GetInfo().network_id, "Q");
  r.Reset();
  EXPECT_EQ(r, MetricsReport{});
}

TEST(MetricsMessages, Uint32FieldsKeepTheLowBits) {
  // Both fields get a value above 32 bits in the same input, so the narrowing can be seen to
  // depend on the field's type.
  DownloadSession d;
  // segments_count = 2^32 + 5; slices_total_bytes (uint64) keeps all 33 bits.
  ASSERT_TRUE(
      d.Unmarshal(HexToBytes("2885808080"
                             "10"
                             "40"
                             "8180808010")));
  // The bytes 85 80 80 80 10 hold 5 in the lowest group and 16 << 28 = 2^32 in the fifth. Dropping
  // the high part leaves 5.
  EXPECT_EQ(d.segments_count, 5u);
  EXPECT_EQ(d.slices_total_bytes, (uint64_t{1} << 32) + 1);
}

TEST(MetricsMessages, UnknownFieldsFollowTheKnownOnes) {
  // Unknown varint 15, fixed32 16, group 17 and bytes 18 come before a known field.
  auto in = HexToBytes(
      "7801"          // 15: varint
      "850101020304"  // 16: fixed32
      "8b01"
      "0801"
      "8c01"      // 17: group { 1: 1 }
      "92010178"  // 18: bytes "x"
      "0a0173");  // session_id: "s"
  // The input puts session_id last, so the expected output below differs from it in order: the
  // known field moves to the front and the rest keep their arrival order.
  PublishSession p;
  ASSERT_TRUE(p.Unmarshal(in));
  EXPECT_EQ(p.session_id, "s");
  // From number 16 on a key takes two bytes: 16 << 3 | 5 = 133 is written 85 01. The group is kept
  // with its start key 8b 01, its content and its end key 8c 01.
  EXPECT_EQ(BytesToHex(p.Marshal()),
            "0a0173"
            "7801"
            "850101020304"
            "8b0108018c01"
            "92010178");
  // Nested records keep theirs too.
  MetricsReport r;
  // The key f8 01 is 31 << 3 | 0 = 248, inside `info`. The key 20 is field 4 of the report itself,
  // so the two unknown fields belong to different records.
  ASSERT_TRUE(
      r.Unmarshal(HexToBytes("0a03"
                             "f80101"
                             "2001")));  // info { 31: 1 }, 4: 1
  // Each unknown field is written back in the record it came from. `info` has no defined field
  // set, yet its length is 3 because the unknown bytes count towards it.
  EXPECT_EQ(BytesToHex(r.Marshal()),
            "0a03f80101"
            "2001");
}

TEST(MetricsMessages, DecodeErrors) {
  // `type` picks the record that decodes the input and defaults to the report, so rows name it
  // just when they test a session's own fields.
  struct Case {
    const char* name;
    const char* hex;
    const char* error;
    const char* type = "report";
  };
  // In the 2^32 row the key is 2^32 * 8 + 2 = 34359738370, which the error prints whole. In the
  // "negative length" row the bytes spell 2^63 - 1, positive in itself, and the expected answer is
  // still the negative-length text rather than "unexpected EOF". The wire type 6 and 7 rows use
  // field 15, which the report does not define, so the wire type is checked for unknown fields
  // too.
  const Case cases[] = {
      {"end group key", "0c", "proto: MetricsReport: wiretype end group for non-group"},
      {"field 0", "02", "proto: MetricsReport: illegal tag 0 (wire type 2)"},
      // The whole key, not its three low bits: field number 2^32 reads as 0.
      {"field 2^32", "8280808080010000",
       "proto: MetricsReport: illegal tag 0 (wire type "
       "34359738370)"},
      {"nested field 0", "0a0100", "proto: BasicInfo: illegal tag 0 (wire type 0)"},
      {"nested end group",
       "1201"
       "0c",
       "proto: PublishStats: wiretype end group for non-group"},
      {"deeper field 0",
       "1a03"
       "0a0100",
       "proto: DownloadSession: illegal tag 0 (wire type 0)"},
      {"info as varint", "0801", "proto: wrong wireType = 0 for field Info"},
      {"report_id as varint",
       "0a02"
       "0801",
       "proto: wrong wireType = 0 for field ReportId"},
      {"sessions as fixed64",
       "1209"
       "090000000000000000",
       "proto: wrong wireType = 1 for field Sessions"},
      {"bucket as bytes", "5a00", "proto: wrong wireType = 2 for field SegmentDelay_0", "download"},
      {"accumulated as bytes", "7200", "proto: wrong wireType = 2 for field AccumulatedDelay",
       "download"},
      {"stream_id as varint", "1001", "proto: wrong wireType = 0 for field StreamId", "download"},
      {"ended_at as fixed32", "1d00000000", "proto: wrong wireType = 5 for field EndedAt",
       "publish"},
      {"illegal wire type 6", "7e", "proto: illegal wireType 6"},
      {"illegal wire type 7", "7f", "proto: illegal wireType 7"},
      {"varint past ten bytes", "10ffffffffffffffffffff01", "proto: integer overflow", "publish"},
      {"key past ten bytes", "ffffffffffffffffffff01", "proto: integer overflow"},
      {"cut varint", "1080", "unexpected EOF", "publish"},
      {"cut length", "0a", "unexpected EOF"},
      {"length past the input",
       "0a05"
       "0a01",
       "unexpected EOF"},
      {"negative length",
       "0a"
       "ffffffffffffffff7f",
       "proto: negative length found during "
       "unmarshaling"},
      {"cut fixed64", "790102", "unexpected EOF"},
      {"cut group", "7b0801", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message, since the assertions below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    auto in = HexToBytes(c.hex);
    Status st;
    // Copied into a std::string so that the comparisons look at the characters; comparing the
    // const char* values would compare addresses.
    std::string type = c.type;
    if (type == "report") {
      MetricsReport m;
      st = m.Unmarshal(in);
    } else if (type == "download") {
      DownloadSession m;
      st = m.Unmarshal(in);
    } else {
      PublishSession m;
      st = m.Unmarshal(in);
    }
    // Has to be an ASSERT: reading error() makes sense only for a failed status. An unexpected
    // success therefore ends the test, while a wrong text lets the remaining rows run.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(MetricsMessages, FieldsBeforeAnErrorStay) {
  BasicInfo b;
  auto st =
      b.Unmarshal(HexToBytes("0a0178"
                             "1005"
                             "2203"));
  ASSERT_FALSE(st);
  // The last field, 22 03, announces three bytes of network_address and the input stops there. The
  // two complete fields before it must survive the error.
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  EXPECT_EQ(b.report_id, "x");
  EXPECT_EQ(b.process_started_at, 5);
}

// --- protoc, the independent reader and writer ---------------------------------------------

corvex::testkit::CommandResult Protoc(const std::string& mode, const std::string& input) {
  auto dir = corvex::testkit::SourcePath("relay/metrics/proto/testdata").string();
  // The message type is joined to the mode, giving for example "--decode=proto.MetricsReport". The
  // schema name is found relative to --proto_path, and the message itself is passed as the
  // program's input.
  return corvex::testkit::Run(
      {"protoc", "--proto_path=" + dir, mode + "=proto.MetricsReport", "message.proto"}, input);
}

// A report with values at the edges of the encoding: the largest uint32, a total of 2^40, negative
// numbers, and sessions with most fields left out.
MetricsReport FullReport() {
  MetricsReport r;
  r.info = BasicInfo{.report_id = "0b5e6a4c-2f0e-4d6a-9b1c-6f1e2d3c4b5a",
                     .process_started_at = 1700000000,
                     .report_generated_at = 1700000060,
                     .network_address = "/ip4/127.0.0.1/tcp/4001,/ip4/10.0.0.2/tcp/4001",
                     .network_id = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
                     .stream_id = "0x00000000000000000000000000000000000000d4"};
  // The optional must hold a value before the arrow below is used, since reaching through an empty
  // one is undefined behaviour.
  r.publish_stats = PublishStats{};
  r.publish_stats->sessions = {
      {.session_id = "p1",
       .started_at = 1700000001,
       .ended_at = kZeroTimeUnix,
       .segments_count = 4,
       .segments_total_bytes = 1u << 20},
      {.session_id = "p0", .started_at = 1699990000, .ended_at = 1699990100}};
  r.download_stats = DownloadStats{};
  // The first session sets all fourteen fields. The second sets two texts, so its numbers must be
  // absent from the bytes.
  r.download_stats->sessions = {{.session_id = "d1",
                                 .stream_id = "0xab",
                                 .started_at = 1700000002,
                                 .ended_at = kZeroTimeUnix,
                                 .segments_count = 0xffffffff,
                                 .segments_total_bytes = 1ull << 40,
                                 .slices_count = 7,
                                 .slices_total_bytes = 9000,
                                 .first_segment_delay = 2400,
                                 .max_segment_delay = 500,
                                 .segment_delay_0 = 1,
                                 .segment_delay_1 = 2,
                                 .segment_delay_5 = 3,
                                 .accumulated_delay = -300},
                                {.session_id = "d0", .stream_id = "0xcd"}};
  return r;
}

TEST(MetricsMessagesProtoc, ProtocReadsWhatWeWriteAndWritesTheSameBytes) {
  // Without protoc on the machine the test is skipped, not failed; the hand-checked encodings
  // above do not depend on it.
  if (!corvex::testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  auto bytes = FullReport().Marshal();
  // Built from iterators, so the length comes from the vector and a zero byte inside the encoding
  // would not cut the string short.
  const std::string wire(bytes.begin(), bytes.end());
  auto dec = Protoc("--decode", wire);
  ASSERT_EQ(dec.exit_code, 0) << "step: protoc --decode: " << dec.output;
  // These are substrings looked up in protoc's text, chosen where a wrong width or sign would
  // show: 4294967295 is 0xffffffff and 1099511627776 is 2^40.
  for (const char* want :
       {"report_id: \"0b5e6a4c-2f0e-4d6a-9b1c-6f1e2d3c4b5a\"", "ended_at: -62135596800",
        "segments_count: 4294967295", "segments_total_bytes: 1099511627776",
        "accumulated_delay: -300", "first_segment_delay: 2400", "segment_delay_5: 3",
        "stream_id: \"0xcd\""}) {
    EXPECT_NE(dec.output.find(want), std::string::npos) << want << "\n" << dec.output;
  }
  auto enc = Protoc("--encode", dec.output);
  ASSERT_EQ(enc.exit_code, 0) << "step: protoc --encode: " << enc.output;
  // The text goes back through protoc, and the result must equal our bytes exactly. That covers
  // field order and left-out defaults, which a comparison of decoded values would miss.
  EXPECT_EQ(corvex::testkit::ToHex(enc.output), BytesToHex(bytes));

  // And protoc's own bytes of a text we never wrote decode to the same record.
  auto theirs = Protoc("--encode",
                       "info { report_id: \"x\" process_started_at: -1 } publish_stats { } "
                       "download_stats { sessions { segment_delay_1: 9 max_segment_delay: 1 } }");
  ASSERT_EQ(theirs.exit_code, 0) << theirs.output;
  MetricsReport r;
  std::vector<uint8_t> tb(theirs.output.begin(), theirs.output.end());
  ASSERT_TRUE(r.Unmarshal(tb));
  EXPECT_EQ(r.GetInfo().process_started_at, -1);
  // The text says "publish_stats { }", so protoc writes a zero-length record, and decoding must
  // keep it present instead of treating it as absent.
  ASSERT_TRUE(r.publish_stats.has_value());
  ASSERT_EQ(r.GetDownloadStats().sessions.size(), 1u);
  EXPECT_EQ(r.GetDownloadStats().sessions[0].segment_delay_1, 9u);
  // The text names segment_delay_1 (field 12) before max_segment_delay (field 10). Equal bytes
  // show that both writers go by field number, not by the order of the text.
  EXPECT_EQ(r.Marshal(), tb);
}

}  // namespace
}  // namespace corvex::relay::metrics::proto
