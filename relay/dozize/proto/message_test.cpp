/*
 * Pins the directory records' wire format against hand-written hex, then against protoc as an
 * independent encoder. The hex tests cover encoding, decoding, getters on absent records and exact
 * error texts. Many of them build a record, marshal or unmarshal it, and compare the result as
 * hex, so a failure shows the differing bytes. The protoc test runs the external program on the
 * schema in testdata and is skipped where it is not installed.
 */
#include "relay/dozize/proto/message.h"

#include <gtest/gtest.h>

#include "platform/testkit/testkit.h"

namespace corvex::relay::dozize::proto {
namespace {

using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;

// Proto3 drops a zero number, false or empty text, but keeps an empty list element and a
// sub-record that is present yet empty. The cases cover both sides of that rule.
TEST(DozizeMessages, EncodesInFieldNumberOrderWithProto3Defaults) {
  struct Case {
    const char* what;
    Bytes got;
    const char* want;
  };
  DozizeMessageClient only_info;
  // The empty stream_id produces no bytes, so the sub-record is two three-byte fields, 0a0161 and
  // 120162, and its length byte is 06.
  only_info.client_info = ClientInfo{.network_address = "a", .network_id = "b", .stream_id = ""};

  StreamPublishChannel running;
  running.session_ended_at = kZeroTimeUnix;

  StreamInfoChannel ordered;
  // The members are set out of number order on purpose. The keys must still come out ascending: 28
  // (field 5), 3a (7), 40 (8), 48 (9).
  ordered.total_peers = -1;
  ordered.last_published_at = 1;
  ordered.info = StreamDescription{};
  ordered.Online = true;

  StreamInfoChannel offline;
  offline.Online = false;

  StreamJoin join;
  join.stream_id = {"x", ""};

  DozizeMessageServer empty_info;
  empty_info.stream_info = StreamInfo{};

  Case cases[] = {
      {"client_info only", only_info.Marshal(), "0a060a0161120162"},
      {"unset time", running.Marshal(), "2880 92b8c398feffffff01"},
      {"total_peers before last_published_at, empty info kept", ordered.Marshal(),
       "28ffffffffffffffffff01 3a00 4001 4801"},
      {"Online false not written", offline.Marshal(), ""},
      {"empty list element written", join.Marshal(), "1a0178 1a00"},
      {"present empty sub-record", empty_info.Marshal(), "0a00"},
      {"empty client", DozizeMessageClient{}.Marshal(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want = c.want;
    // The spaces in the expected strings just group the fields for reading.
    std::erase(want, ' ');
    EXPECT_EQ(BytesToHex(c.got), want);
  }
}

TEST(DozizeMessages, DecodesWhatTheDirectorySends) {
  DozizeMessageServer m;
  // stream_info{channels{total_peers:-1 Online:2 field10:"z"}} and an empty stream_info.
  auto in = HexToBytes(
      "0a12"
      "0a10"
      "28ffffffffffffffffff01"
      "4802"
      "5201"
      "7a");
  // The lengths nest: the channel holds 11 + 2 + 3 = 16 bytes (0x10), and its own key and length
  // make the outer record 18 (0x12).
  ASSERT_TRUE(m.Unmarshal(in));
  ASSERT_TRUE(m.stream_info);
  ASSERT_EQ(m.stream_info->channels.size(), 1u);
  const auto& ch = m.stream_info->channels[0];
  EXPECT_EQ(ch.total_peers, -1);
  EXPECT_TRUE(ch.Online);
  // The unknown field stays with the channel it arrived in, key included: 52 is field 10 with a
  // length, 01 the length, 7a the text.
  EXPECT_EQ(BytesToHex(ch.XXX_unrecognized), "52017a");
  // Re-encoding puts the kept field 10 after field 9; Online comes back as 1.
  EXPECT_EQ(BytesToHex(ch.Marshal()), "28ffffffffffffffffff01480152017a");
  // Size has to count the kept unknown bytes as well, 16 in all here.
  EXPECT_EQ(ch.Size(), ch.Marshal().size());

  DozizeMessageServer empty;
  // A key with length 0 creates the record, while a missing key leaves the optional empty, as
  // discover_channels shows.
  ASSERT_TRUE(empty.Unmarshal(HexToBytes("0a00")));
  ASSERT_TRUE(empty.stream_info);
  EXPECT_TRUE(empty.stream_info->channels.empty());
  EXPECT_FALSE(empty.discover_channels);

  DozizeMessageServer nothing;
  ASSERT_TRUE(nothing.Unmarshal({}));
  EXPECT_EQ(nothing, DozizeMessageServer{});

  // A second occurrence of a singular record merges into the first; texts take the last.
  DozizeMessageServer merged;
  ASSERT_TRUE(
      merged.Unmarshal(HexToBytes("2a0a"
                                  "0a08"
                                  "0a0161"
                                  "120162"
                                  "3a00"
                                  "2a07"
                                  "0a05"
                                  "0a0163"
                                  "3a00")));
  ASSERT_TRUE(merged.queried_channels);
  // Two queried_channels fields merge into one record, and its list grows: channel "a" from the
  // first and channel "c" from the second.
  EXPECT_EQ(merged.queried_channels->channels.size(), 2u);
  // Texts are raw bytes, not checked as UTF-8.
  Peer p;
  ASSERT_TRUE(
      p.Unmarshal(HexToBytes("0a02ff00"
                             "1201"
                             "61"
                             "1201"
                             "62")));
  // The explicit length 2 is needed because the text contains a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(p.network_address, std::string("\xff\0", 2));
  EXPECT_EQ(p.network_id, "b");
}

// The getters read through absent records: each gives its field's default.
TEST(DozizeMessages, GettersOfAbsentRecordsGiveTheDefaults) {
  DozizeMessageServer empty;
  EXPECT_TRUE(empty.GetStreamInfo().GetChannels().empty());
  EXPECT_TRUE(empty.GetDiscoverChannels().GetChannels().empty());
  EXPECT_TRUE(empty.GetQueriedChannels().GetChannels().empty());
  EXPECT_EQ(empty.GetGeneratedAt(), 0);
  EXPECT_FALSE(empty.stream_info) << "reading creates no record";

  DozizeMessageClient report;
  // Three absent records are crossed in one chain, with no check in between.
  EXPECT_EQ(report.GetPublish().GetChannel().GetDescription().GetName(), "");
  EXPECT_EQ(report.GetPublish().GetChannel().GetSessionEndedAt(), 0);
  EXPECT_EQ(report.GetClientInfo().GetNetworkId(), "");
  EXPECT_TRUE(report.GetJoin().GetStreamId().empty());
  // Each emplace creates one level of the chain, so the same getters now reach stored values.
  report.publish.emplace().channel.emplace().description.emplace().name = "n";
  report.publish->channel->session_ended_at = kZeroTimeUnix;
  EXPECT_EQ(report.GetPublish().GetChannel().GetDescription().GetName(), "n");
  EXPECT_EQ(report.GetPublish().GetChannel().GetSessionEndedAt(), kZeroTimeUnix);

  // A decoded channel: a present but empty `info` reads like an absent one through the
  // getters; the optional keeps the difference for the API.
  StreamInfoChannel ch;
  ASSERT_TRUE(
      ch.Unmarshal(HexToBytes("0a027878"
                              "3a00"
                              "4801")));
  EXPECT_EQ(ch.GetStreamId(), "xx");
  EXPECT_TRUE(ch.GetOnline());
  EXPECT_TRUE(ch.info.has_value());
  EXPECT_EQ(ch.GetInfo().GetCoverImage(), "");
  EXPECT_EQ(ch.GetTotalPeers(), 0);
  EXPECT_TRUE(ch.GetPeers().empty());
}

// Compares whole messages, so wording and field spelling are part of the contract. A type error in
// a nested record names the innermost field and not the path to it.
TEST(DozizeMessages, DecodeErrors) {
  struct Case {
    const char* hex;
    bool as_peer;
    const char* want;
  };
  // Some inputs by arithmetic: 0c is field 1 with wire type 4, a group end with no start. The
  // ten-byte length in the 0a80 case is 2^63, negative as a signed number. The 10ff case has an
  // eleven-byte varint, one more than 64 bits can need. 0a0561 promises five bytes and has one.
  const Case cases[] = {
      {"00", false, "proto: DozizeMessageServer: illegal tag 0 (wire type 0)"},
      {"0c", false, "proto: DozizeMessageServer: wiretype end group for non-group"},
      {"0800", true, "proto: wrong wireType = 0 for field NetworkAddress"},
      {"0a05"
       "0a03"
       "4a0101",
       false, "proto: wrong wireType = 2 for field Online"},
      {"0a04"
       "0a02"
       "4200",
       false, "proto: wrong wireType = 2 for field LastPublishedAt"},
      {"0a80808080808080808001", true, "proto: negative length found during unmarshaling"},
      {"10ffffffffffffffffffff01", false, "proto: integer overflow"},
      {"0a0561", true, "unexpected EOF"},
      {"1e00", true, "proto: illegal wireType 6"},
      {"1b", true, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Status st;
    if (c.as_peer) {
      Peer p;
      st = p.Unmarshal(HexToBytes(c.hex));
    } else {
      DozizeMessageServer m;
      st = m.Unmarshal(HexToBytes(c.hex));
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A group, nested, is skipped whole and kept.
  Peer p;
  // Group 3 (1b to 1c) encloses group 4 (23 to 24), so the skip has to track nesting and not stop
  // at the first end key.
  ASSERT_TRUE(
      p.Unmarshal(HexToBytes("1b"
                             "23"
                             "0801"
                             "24"
                             "1c"
                             "1201"
                             "61")));
  EXPECT_EQ(BytesToHex(p.XXX_unrecognized), "1b230801241c");
  // The group came first in the input but is written after network_id, since unknown bytes follow
  // the known fields.
  EXPECT_EQ(BytesToHex(p.Marshal()), "1201611b230801241c");
}

// Passes mode as "--encode" or "--decode" and joins it to the full type name. Input is protobuf
// text when encoding and raw bytes when decoding.
corvex::testkit::CommandResult Protoc(const std::string& mode, const std::string& type,
                                      const std::string& input) {
  auto dir = corvex::testkit::SourcePath("relay/dozize/proto/testdata").string();
  return corvex::testkit::Run(
      {"protoc", "--proto_path=" + dir, mode + "=dozize.proto." + type, "message.proto"}, input);
}

TEST(DozizeMessagesProtoc, SameBytesBothWays) {
  if (!corvex::testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  // The texts include negative numbers, empty list elements and fields out of number order, where
  // the two encoders could most easily disagree.
  const char* servers[] = {
      "",
      "stream_info { }",
      "stream_info { channels { stream_id: \"0xab\" session_id: \"s\" session_started_at: -5 "
      "session_ended_at: 7 last_published_at: 9 total_peers: -1 peers { network_address: "
      "\"/ip4/1.2.3.4/tcp/1,/ip4/5.6.7.8/tcp/2\" network_id: \"Qm\" } peers { } info { } "
      "Online: true } channels { } } generated_at: 3 signature: \"\\001\" discover_channels { "
      "channels { info { name: \"n\" cover_image: \"c\" } } } queried_channels { }",
  };
  for (const char* text : servers) {
    SCOPED_TRACE(text);
    auto enc = Protoc("--encode", "DozizeMessageServer", text);
    ASSERT_EQ(enc.exit_code, 0) << enc.output;
    Bytes want(enc.output.begin(), enc.output.end());
    DozizeMessageServer m;
    auto st = m.Unmarshal(want);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(BytesToHex(m.Marshal()), BytesToHex(want));
  }

  DozizeMessageClient c;
  c.client_info = ClientInfo{
      .network_address = "/ip4/127.0.0.1/tcp/4001", .network_id = "Qm", .stream_id = "0x00"};
  StreamPublishChannel ch{.stream_id = "0x00", .session_id = "u"};
  ch.description = StreamDescription{.name = "n"};
  ch.session_started_at = 1700000000;
  ch.session_ended_at = kZeroTimeUnix;
  ch.last_segment_at = kZeroTimeUnix;
  c.publish = StreamPublish{};
  c.publish->channel = ch;
  c.join = StreamJoin{};
  c.join->stream_id = {"0x01", ""};
  c.discover_channels = "*";
  c.query_channels = {"a", "b"};
  auto bytes = c.Marshal();
  auto dec = Protoc("--decode", "DozizeMessageClient", std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(dec.exit_code, 0) << dec.output;
  // The decoded text is encoded again, so the comparison checks that protoc understood each field
  // and also writes the same bytes.
  auto enc = Protoc("--encode", "DozizeMessageClient", dec.output);
  ASSERT_EQ(enc.exit_code, 0) << enc.output;
  EXPECT_EQ(enc.output, std::string(bytes.begin(), bytes.end())) << dec.output;
  EXPECT_NE(dec.output.find("session_ended_at: -62135596800"), std::string::npos) << dec.output;
  // The other stream_id values in this message are "0x00" and "0x01", so a match can come just
  // from the empty element of join.
  EXPECT_NE(dec.output.find("stream_id: \"\""), std::string::npos) << dec.output;
}

}  // namespace
}  // namespace corvex::relay::dozize::proto
