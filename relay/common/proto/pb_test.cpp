/*
 * Pins the wire format of the stream messages byte by byte, in both directions. Hex tables fix
 * what Marshal emits and which error text Unmarshal returns, so a change to either shows up as a
 * failed row. The decoding test covers rules a round trip would hide, such as repeated members,
 * unknown fields and truncated integers. The last test takes the protoc program as an outside
 * judge and is skipped where that is not installed.
 */
#include "relay/common/proto/pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/testkit/testkit.h"

namespace corvex::relay::common::proto {
namespace {

using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;

Bytes Hex(const std::string& h) { return HexToBytes(h); }

TEST(StreamMessages, EncodingsOfTheWireRules) {
  Segment empty_seg;
  StreamMessage as_segment;
  // Choosing a member differs from leaving inner unset: even a default Segment is written, as tag
  // 0a and length 00, so the receiver learns which kind it is.
  as_segment.inner = Segment{};
  StreamMessage as_info;
  as_info.inner = StreamInfo{};
  Segment negative;
  // A negative int32 is sign-extended to 64 bits before it is written, so -1 takes ten varint
  // bytes after tag 18.
  negative.len = -1;
  Segment zero_part;
  zero_part.name = "s";
  zero_part.part = 0;
  zero_part.totalParts = 2;
  Segment neg_zero;
  // -0.0 compares equal to 0.0 and counts as the default, while NaN compares unequal and is
  // written. A check on the bit pattern would turn the -0.0 row into nine bytes.
  neg_zero.duration = -0.0;
  Segment nan;
  nan.duration = std::numeric_limits<double>::quiet_NaN();
  Segment full;
  full.name = "a";
  full.seq = 300;
  full.len = 5;
  full.duration = 1.5;
  full.part = 1;
  full.totalParts = 2;
  full.data = {0xde, 0xad};
  FollowedStream ids;
  ids.id = {"x", "", "y"};
  Chat chat;
  chat.uuid = "u";
  chat.sentAt = -2;

  struct Case {
    const char* name;
    Bytes got;
    const char* want;
  } cases[] = {
      {"default Segment", empty_seg.Marshal(), ""},
      {"empty segment member", as_segment.Marshal(), "0a00"},
      {"empty info member", as_info.Marshal(), "1200"},
      {"negative len: ten bytes", negative.Marshal(), "18ffffffffffffffffff01"},
      {"part 0 not written", zero_part.Marshal(), "0a01733002"},
      {"-0.0 is a default", neg_zero.Marshal(), ""},
      {"NaN is written", nan.Marshal(), "21000000000000f87f"},
      {"all fields in order", full.Marshal(), "0a016110ac02180521000000000000f83f280130024202dead"},
      {"repeated id keeps empty entries", ids.Marshal(), "0a01780a000a0179"},
      {"negative int64", chat.Marshal(), "0a017528feffffffffffffffff01"},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesToHex(c.got), c.want) << c.name;
  // Size must give the exact length Marshal produces, here 3+3+2+9+2+2+4 = 25 bytes with tags and
  // length prefixes.
  EXPECT_EQ(full.Size(), full.Marshal().size());
}

TEST(StreamMessages, DecodingRules) {
  {
    SCOPED_TRACE("negative len from its ten-byte varint");
    Segment s;
    ASSERT_TRUE(s.Unmarshal(Hex("18ffffffffffffffffff01")));
    EXPECT_EQ(s.GetLen(), -1);
  }
  {
    SCOPED_TRACE("segment then info: info replaces segment");
    StreamMessage m;
    ASSERT_TRUE(
        m.Unmarshal(Hex("0a021005"
                        "1203120179")));
    EXPECT_EQ(m.GetSegment(), nullptr);
    ASSERT_NE(m.GetInfo(), nullptr);
    EXPECT_EQ(m.GetInfo()->GetShortDescription(), "y");
  }
  {
    SCOPED_TRACE("two segments are not merged");
    StreamMessage m;
    // The first segment carries seq 1, the second len 2. Merging would keep both; here the second
    // starts from a fresh Segment, so seq reads 0.
    ASSERT_TRUE(
        m.Unmarshal(Hex("0a021001"
                        "0a021802")));
    ASSERT_NE(m.GetSegment(), nullptr);
    EXPECT_EQ(m.GetSegment()->GetLen(), 2);
    EXPECT_EQ(m.GetSegment()->GetSeq(), 0u) << "the first member's fields are gone";
  }
  {
    SCOPED_TRACE("unknown field 9 kept and written after field 8");
    Segment s;
    // Tag 4a is field 9 with a length prefix. It arrives before field 8 (tag 42) but is written
    // after it: unknown bytes survive re-encoding, their position does not.
    ASSERT_TRUE(
        s.Unmarshal(Hex("4a01ff"
                        "4201aa")));
    EXPECT_EQ(BytesToHex(s.Marshal()), "4201aa4a01ff");
    StreamMessage m;
    ASSERT_TRUE(
        m.Unmarshal(Hex("0a03"
                        "4a01ff"
                        "1a00")));
    EXPECT_EQ(BytesToHex(m.Marshal()), "0a034a01ff1a00") << "inside and outside the member";
  }
  {
    SCOPED_TRACE("empty data; int32 keeps the low 32 bits; scalars take the last value");
    Segment s;
    // The part value 8180808010 decodes to 1 + 16 * 2^28 = 4294967297, whose low 32 bits are 1. Of
    // the two seq entries, 1 and 7, the later wins.
    ASSERT_TRUE(
        s.Unmarshal(Hex("4200"
                        "288180808010"
                        "1001"
                        "1007")));
    EXPECT_TRUE(s.GetData().empty());
    EXPECT_EQ(s.GetPart(), 1);
    EXPECT_EQ(s.GetSeq(), 7u);
  }
  {
    SCOPED_TRACE("absent messages read as empty");
    StreamMessage info;
    info.inner = StreamInfo{};
    EXPECT_EQ(GetSegment(static_cast<const StreamMessage*>(nullptr)), nullptr);
    EXPECT_EQ(GetLen(info.GetSegment()), 0);
    EXPECT_EQ(GetName(info.GetInfo()), "");
  }
}

TEST(StreamMessages, DecodeErrorsCarryTheirTexts) {
  // The low three bits of a tag are the wire type, the rest the field number: 0d is field 1 with
  // type 5, and 4e is field 9 with type 6. The two long varints differ by one byte: eleven bytes
  // overflow, while ten decode to -1 and fail as a negative length.
  struct Case {
    const char* hex;
    const char* want;
  } segment_cases[] = {
      {"00", "proto: Segment: illegal tag 0 (wire type 0)"},
      {"4205aa", "unexpected EOF"},
      {"0d00000000", "proto: wrong wireType = 5 for field Name"},
      {"0c", "proto: Segment: wiretype end group for non-group"},
      {"10ffffffffffffffffffff01", "proto: integer overflow"},
      {"4e", "proto: illegal wireType 6"},
      {"42ffffffffffffffffff01", "proto: negative length found during unmarshaling"},
  };
  for (const auto& c : segment_cases) {
    Segment s;
    auto st = s.Unmarshal(Hex(c.hex));
    ASSERT_FALSE(st) << c.hex;
    EXPECT_EQ(st.error().message(), c.want) << c.hex;
  }
  struct Other {
    const char* hex;
    const char* want;
    Status (*decode)(const Bytes&);
  } others[] = {
      {"1001", "proto: wrong wireType = 0 for field Info",
       [](const Bytes& b) { return StreamMessage().Unmarshal(b); }},
      {"00", "proto: StreamInfo: illegal tag 0 (wire type 0)",
       [](const Bytes& b) { return StreamInfo().Unmarshal(b); }},
      {"2a00", "proto: wrong wireType = 2 for field SentAt",
       [](const Bytes& b) { return Chat().Unmarshal(b); }},
      {"0801", "proto: wrong wireType = 0 for field Id",
       [](const Bytes& b) { return FollowedStream().Unmarshal(b); }},
  };
  for (const auto& c : others) {
    auto st = c.decode(Hex(c.hex));
    ASSERT_FALSE(st) << c.hex;
    EXPECT_EQ(st.error().message(), c.want) << c.hex;
  }

  SCOPED_TRACE("fields before the error stay set");
  Segment s;
  // Unmarshal does not roll back: seq 5 is stored before tag 0 fails, so after an error the
  // message may be partly filled.
  EXPECT_FALSE(
      s.Unmarshal(Hex("1005"
                      "00")));
  EXPECT_EQ(s.GetSeq(), 5u);
}

// protoc with the schema in testdata reads what we write, and we write back what it writes.
corvex::testkit::CommandResult Protoc(const std::string& mode, const std::string& type,
                                      const std::string& input) {
  // The mode is --encode (text in, wire bytes out) or --decode (the reverse), and type is the full
  // message name in pb.proto.
  auto dir = corvex::testkit::SourcePath("relay/common/proto/testdata").string();
  return corvex::testkit::Run({"protoc", "--proto_path=" + dir, mode + "=" + type, "pb.proto"},
                              input);
}

TEST(StreamMessages, AgreeWithProtoc) {
  if (!corvex::testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  struct Case {
    const char* type;
    const char* text;
  } cases[] = {
      {"flarn.proto.StreamMessage",
       "segment { name: \"1700000000_3.ts\" seq: 3 len: -7 duration: 4.004 part: 1 "
       "totalParts: 2 data: \"\\000\\377ts\" }"},
      {"flarn.proto.StreamMessage", "info { name: \"n\" cover_image: \"http://x/y.png\" }"},
      {"flarn.proto.StreamMessage", "segment { }"},
      {"flarn.proto.Chat",
       "uuid: \"0b6f2c1e-1111-4222-8333-444455556666\" channel: \"c\" from: \"me\" "
       "body: \"hi\" sentAt: 1700000000"},
      {"flarn.proto.FollowedStream", "id: \"0xab\" id: \"\" id: \"0xcd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto enc = Protoc("--encode", c.type, c.text);
    ASSERT_EQ(enc.exit_code, 0) << enc.output;
    // protoc's bytes are the reference. Decoding and encoding them again must give the same bytes,
    // so a different field order or a written default fails as well as a wrong value.
    Bytes want(enc.output.begin(), enc.output.end());
    Bytes ours;
    std::string type = c.type;
    if (type.ends_with("StreamMessage")) {
      StreamMessage m;
      ASSERT_TRUE(m.Unmarshal(want));
      ours = m.Marshal();
    } else if (type.ends_with("Chat")) {
      Chat m;
      ASSERT_TRUE(m.Unmarshal(want));
      ours = m.Marshal();
    } else {
      FollowedStream m;
      ASSERT_TRUE(m.Unmarshal(want));
      ours = m.Marshal();
    }
    EXPECT_EQ(BytesToHex(ours), BytesToHex(want));
  }

  Segment seg;
  seg.name = "s";
  // The largest uint64 and the smallest int32 test the ends of the ranges; the latter is a
  // subtraction because 2147483648 does not fit an int.
  seg.seq = 18446744073709551615u;
  seg.len = -2147483647 - 1;
  seg.duration = 2.5;
  seg.totalParts = 1;
  seg.data = {0, 1, 2};
  StreamMessage m;
  m.inner = seg;
  Bytes b = m.Marshal();
  auto dec = Protoc("--decode", "flarn.proto.StreamMessage", std::string(b.begin(), b.end()));
  ASSERT_EQ(dec.exit_code, 0) << dec.output;
  for (const char* part : {"name: \"s\"", "seq: 18446744073709551615", "len: -2147483648",
                           "duration: 2.5", "totalParts: 1", "data: \"\\000\\001\\002\""}) {
    EXPECT_NE(dec.output.find(part), std::string::npos) << part << " in " << dec.output;
  }
  // The search cannot hit "totalParts:" by mistake, as that has a capital P and an s before the
  // colon.
  EXPECT_EQ(dec.output.find("part:"), std::string::npos) << "part 0 is not written";
}

}  // namespace
}  // namespace corvex::relay::common::proto
