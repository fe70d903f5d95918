/*
 * Checks AMF0 decoding and encoding byte for byte, mostly through tables whose rows hold hex input
 * and either a value or an exact error text. Further tests cover round trips, batches that run to
 * the end of the input, the nesting limit, adding and stripping the metadata prefix, and command
 * payloads recorded from real clients. Error texts are compared in full, so rewording a message or
 * changing how containers wrap it breaks rows here.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/media/amf/amf_test_util.h"
#include "relay/media/amf/metadata.h"

namespace corvex::relay::media::amf {
namespace {

// One row of the decode table. Failure rows leave want at its default, because it is not looked at
// once error has text.
struct DecodeCase {
  const char* name;
  std::string hex;
  Value want;
  std::string error;  // when not empty, the expected error text instead
};

// Covers the supported markers, the refused ones, and input cut at various points. Where the cut
// falls matters: nothing left at the start of a read gives EOF, while a number or length that has
// begun gives unexpected EOF.
TEST(Amf0, DecodeTable) {
  // Marker 0B, then eight bytes of double and two of time zone. 4097700000000000 is 1.46484375
  // times 1024, which is 1500.
  std::vector<uint8_t> date = Cat(Hex("0B"), Hex("40 97 70 00 00 00 00 00 00 00"));
  const DecodeCase cases[] = {
      {"string", "02 0007" + ToHexBytes(Bytes("connect")), Value("connect"), ""},
      {"empty string", "02 0000", Value(""), ""},
      {"number one", "00 3FF0000000000000", Value(1.0), ""},
      {"true", "01 01", Value(true), ""},
      {"false", "01 00", Value(false), ""},
      {"null", "05", Value(), ""},
      {"undefined", "06", Value(), ""},
      {"unsupported", "0D", Value(), ""},
      {"empty object", "03 0000 09", Value(Object{}), ""},
      {"object", "03 0001 61 00 4000000000000000 0001 62 05 0000 09",
       Value(Object{{"a", 2.0}, {"b", nullptr}}), ""},
      {"repeated key keeps the last", "03 0001 61 00 3FF0000000000000 0001 61 01 01 0000 09",
       Value(Object{{"a", true}}), ""},
      {"ecma array count is ignored", "08 00000005 0001 61 05 0001 62 01 00 0000 09",
       Value(Object{{"a", nullptr}, {"b", false}}), ""},
      {"strict array", "0A 00000002 05 02 0001 78", Value(Array{nullptr, "x"}), ""},
      {"date is milliseconds", ToHexBytes(date), Value(1500.0), ""},
      {"long string", "0C 00000003 616263", Value("abc"), ""},
      {"long string of length 0 at the end", "0C 00000000", Value(""), ""},
      {"xml document of length 0 at the end", "0F 00000000", Value(""), ""},
      {"typed object", "10 0003 466F6F 0001 61 05 0000 09",
       Value(TypedObject{"Foo", Object{{"a", nullptr}}}), ""},
      {"avm+ switch", "11 04 7F", Value(int32_t{127}), ""},
      {"movieclip", "04", {}, "decode amf0: unsupported type movieclip"},
      {"reference", "07 0001", {}, "decode amf0: unsupported type reference"},
      {"recordset", "0E", {}, "decode amf0: unsupported type recordset"},
      {"object end as a value", "09", {}, "decode amf0: unsupported type 9"},
      {"marker 18", "12", {}, "decode amf0: unsupported type 18"},
      {"marker 255", "FF", {}, "decode amf0: unsupported type 255"},
      {"bad boolean", "01 02", {}, "decode amf0: unexpected value 2 for boolean"},
      {"empty input", "", {}, "EOF"},
      {"boolean without its byte", "01", {}, "EOF"},
      {"number cut short", "00 3FF0", {}, "amf0 decode: unable to read number: unexpected EOF"},
      {"number missing", "00", {}, "amf0 decode: unable to read number: EOF"},
      {"string shorter than its length",
       "02 0007 616263",
       {},
       "decode amf0: unable to decode string value: decode read bytes failed: expected 7 got 3"},
      {"string length cut",
       "02 00",
       {},
       "decode amf0: unable to decode string length: unexpected EOF"},
      {"long string length missing",
       "0C",
       {},
       "decode amf0: unable to decode long string length: EOF"},
      {"long string value short",
       "0C 00000004 61",
       {},
       "decode amf0: unable to decode long string value: decode read bytes failed: expected 4 "
       "got 1"},
      {"second key cut in its length",
       "03 0001 61 05 00",
       {},
       "decode amf0: unable to decode string length: unexpected EOF"},
      {"nested key cut in its length",
       "03 0001 61 03 0001 62 05 00",
       {},
       "decode amf0: unable to decode object value: decode amf0: unable to decode string "
       "length: unexpected EOF"},
      {"object value missing", "03 0001 61", {}, "decode amf0: unable to decode object value: EOF"},
      {"object end marker wrong",
       "03 0000 05",
       {},
       "decode amf0: expected object end marker: decode assert marker failed: expected 9 got 5"},
      {"object end marker missing", "03 0000", {}, "decode amf0: expected object end marker: EOF"},
      {"ecma array body broken",
       "08 00000001 0001 61",
       {},
       "decode amf0: unable to decode ecma array object: decode amf0: unable to decode object "
       "value: EOF"},
      {"strict array length cut",
       "0A 0000",
       {},
       "decode amf0: unable to decode strict array length: unexpected EOF"},
      {"strict array with a huge count",
       "0A FFFFFFFF 05 05",
       {},
       "decode amf0: unable to decode strict array object: EOF"},
      {"date without time zone",
       "0B 4097700000000000",
       {},
       "decode amf0: unable to read 2 trail bytes in date: EOF"},
      {"date cut", "0B 4097", {}, "decode amf0: unable to decode float in date: unexpected EOF"},
      {"typed object type cut",
       "10 00",
       {},
       "decode amf0: typed object unable to determine type: decode amf0: unable to decode "
       "string length: unexpected EOF"},
      {"typed object body cut",
       "10 0001 41 0001",
       {},
       "decode amf0: typed object unable to determine object: decode amf0: unable to decode "
       "string value: EOF"},
      {"avm+ value missing", "11", {}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeOne(Hex(c.hex), kAmf0);
    if (c.error.empty()) {
      // ASSERT leaves the test at once, so the value below is never taken from a failed result. A
      // mere mismatch uses EXPECT and lets the remaining rows run.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want) << got->DebugString();
    } else {
      ASSERT_FALSE(got.has_value()) << got->DebugString();
      // The full text pins the order of the wrapping as well: the outermost container comes first
      // and the actual cause last.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Refusals share the hex column: EncodeHex returns a text starting with "error: " when encoding
// fails, so one comparison serves both outcomes.
TEST(Amf0, EncodeTable) {
  struct Case {
    const char* name;
    Value v;
    std::string hex;
  };
  // Every numeric type is written as marker 00 and a double. Word 3 becomes 4008000000000000, and
  // the largest uint64 rounds up to 2 to the 64th, 43f0000000000000; a signed conversion would
  // have given -1. Byte arrays have no AMF0 form of their own and go out as strict arrays of
  // numbers.
  const Case cases[] = {
      {"null", Value(), "05"},
      {"true", Value(true), "0101"},
      {"false", Value(false), "0100"},
      {"word integer 3", Value::Word(3), "004008000000000000"},
      {"int8 -1", Value(int8_t{-1}), "00bff0000000000000"},
      {"uint64 max converts unsigned", Value(uint64_t{0xFFFFFFFFFFFFFFFF}), "0043f0000000000000"},
      {"float", Value(1.5f), "003ff8000000000000"},
      {"string", Value("abc"), "020003616263"},
      {"empty object", Value(Object{}), "03000009"},
      {"object", Value(Object{{"a", 1.0}}), "03000161003ff0000000000000000009"},
      {"array", Value(Array{Value(), true}), "0a00000002050101"},
      {"byte array as numbers", Value::Bytes({1}), "0a00000001003ff0000000000000"},
      {"typed object", Value(TypedObject{"T", {}}),
       "error: encode amf0: unsupported type typed object"},
      {"date", Value(Date{1}), "error: encode amf0: unsupported type date"},
      {"nested refusal", Value(Object{{"d", Value(Array{Value(Date{0})})}}),
       "error: encode amf0: unable to encode object value: encode amf0: unable to encode strict "
       "array element: encode amf0: unsupported type date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeHex(c.v, kAmf0), c.hex);
  }
}

// 65535 is the largest length that fits the 16-bit field, so these two sizes sit on either side of
// the switch to the long form.
TEST(Amf0, StringMarkerByLength) {
  for (size_t n : {size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(n);
    std::string s(n, 'x');
    std::vector<uint8_t> w;
    ASSERT_TRUE(Encoder().Encode(w, Value(s), kAmf0));
    EXPECT_EQ(w[0], n == 65535 ? 2 : 12);
    // The overhead is the marker plus the length field: 1 + 2 bytes for the short form, giving
    // 65538, and 1 + 4 for the long one, giving 65541.
    EXPECT_EQ(w.size(), n + (n == 65535 ? 3 : 5));
    auto back = DecodeOne(w, kAmf0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->AsString(), s);
  }
}

TEST(Amf0, RoundTripsWhatItEncodes) {
  // Built only from kinds that AMF0 reads back unchanged. Numbers are written as doubles here,
  // since that is the one numeric kind the AMF0 decoder produces outside an AMF3 switch.
  Value v(Array{Value("connect"), Value(1.0),
                Value(Object{{"app", "live"},
                             {"nested", Value(Object{{"list", Value(Array{1.0, "two", nullptr})}})},
                             {"flag", false}})});
  std::vector<uint8_t> w;
  ASSERT_TRUE(Encoder().Encode(w, v, kAmf0));
  auto back = DecodeOne(w, kAmf0);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v) << back->DebugString();
}

TEST(Amf0, VersionsOtherThanZeroAndThreeAreRefused) {
  // The byte is a valid null in AMF0, so only the version can be the reason for the failure.
  auto d = DecodeOne(Hex("05"), 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "decode amf: unsupported version 1");
  EXPECT_EQ(EncodeHex(Value(), 1), "error: encode amf: unsupported version 1");
}

// A batch has no other way to end than an error, so the tests must tell a normal end from a broken
// value.
TEST(Amf0, DecodeBatchEndsWithTheBareEndOfInput) {
  struct Case {
    const char* name;
    std::string hex;
    size_t values;
    // Clean speaks of the error alone, not of the input: a boolean marker without its byte also
    // ends in the bare error, because the boolean decoder passes it on unwrapped.
    bool clean;  // the error is the bare end-of-input error itself
    std::string error;
  };
  const Case cases[] = {
      {"command", "02 0007" + ToHexBytes(Bytes("connect")) + "00 3FF0000000000000 03 0000 09", 3,
       true, "EOF"},
      {"empty", "", 0, true, "EOF"},
      {"cut after a boolean marker", "05 05 01", 2, true, "EOF"},
      {"cut inside an object", "05 03 0001 61", 1, false,
       "decode amf0: unable to decode object value: EOF"},
      {"cut inside a number", "05 00 3F", 1, false,
       "amf0 decode: unable to read number: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    auto in = Hex(c.hex);
    Reader r(in);
    auto batch = d.DecodeBatch(r, kAmf0);
    // Values completed before the failure must survive it: 05 00 3F still delivers the null in
    // front of the cut number.
    EXPECT_EQ(batch.values.size(), c.values);
    // A wrapped end of input must not compare equal here, or callers would take a cut object for a
    // normal end.
    EXPECT_EQ(batch.error == kErrEof, c.clean);
    EXPECT_EQ(batch.error.message(), c.error);
  }
}

// Deeply nested input must fail with a fixed error, not exhaust the stack.
TEST(Amf0, NestingDepthIsBounded) {
  // The input is prefix once, open repeated, inner once and close repeated, all as hex. The prefix
  // 11 switches to AMF3 before the first container.
  struct Case {
    const char* name;
    std::string prefix, open, inner, close;
  };
  // With objects and depth 2 this yields 03 0001 61 03 0001 61 05 0000 09 0000 09.
  auto nested = [](const Case& c, int depth) {
    std::vector<uint8_t> in = Hex(c.prefix);
    const auto open = Hex(c.open), close = Hex(c.close);
    for (int i = 0; i < depth; i++) in.insert(in.end(), open.begin(), open.end());
    in = Cat(in, Hex(c.inner));
    for (int i = 0; i < depth; i++) in.insert(in.end(), close.begin(), close.end());
    return in;
  };
  // In the AMF3 array, 03 is an inline count of 1 and 01 the empty key. In the AMF3 object, 0B
  // means an inline, dynamic trait without fixed properties, 01 an empty class name and 03 61 the
  // key "a"; the closing 01 is the empty key that ends the members.
  const Case cases[] = {
      {"objects", "", "03 0001 61", "05", "0000 09"},
      {"strict arrays", "", "0A 00000001", "05", ""},
      {"ecma arrays", "", "08 00000001 0001 61", "05", "0000 09"},
      {"amf3 arrays after a switch", "11", "09 03 01", "01", ""},
      {"amf3 objects after a switch", "11", "0A 0B 01 03 61", "01", "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is inclusive: exactly kMaxDepth containers decode, and one more fails.
    auto ok = DecodeOne(nested(c, kMaxDepth), kAmf0);
    ASSERT_TRUE(ok) << ok.error().message();
    // The innermost null adds nothing to the height, so it equals the number of containers.
    EXPECT_EQ(ok->height(), kMaxDepth);
    auto deep = DecodeOne(nested(c, kMaxDepth + 1), kAmf0);
    ASSERT_FALSE(deep);
    // The error shows which decoder hit the limit. Is() must still find it below the text that the
    // enclosing levels have added.
    EXPECT_TRUE(deep.error().Is(c.prefix.empty() ? kErrDepth0 : kErrDepth3))
        << deep.error().message();
  }
  // A hostile depth far beyond the limit costs nothing but the error.
  auto hostile = DecodeOne(nested(cases[1], 200000), kAmf0);
  // Its 200000 levels would need as many nested calls if the depth were checked only after the
  // recursion.
  ASSERT_FALSE(hostile);
  EXPECT_TRUE(hostile.error().Is(kErrDepth0));
}

// Adding and stripping both have to be idempotent: a payload already in the wanted form comes back
// unchanged.
TEST(Amf0, MetaDataReform) {
  const auto frame = SetFrameFrame();
  // Marker 02, length 000d for the 13 characters, then the text; this is a complete AMF0 string
  // value, so it can simply be put in front of a payload.
  EXPECT_EQ(ToHexBytes(frame), "02000d" + ToHexBytes(Bytes("@setDataFrame")));
  const auto meta = Hex("02 000A 6F6E4D65746144617461 05");  // "onMetaData", null
  const auto with = Cat(frame, meta);
  const auto number = Hex("00 3FF0000000000000");
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int flag;
    std::vector<uint8_t> want;
    std::string error;
  };
  // The two number rows differ only in the flag and have different errors, since the first value
  // must be a string in either direction.
  const Case cases[] = {
      {"add to a plain payload", meta, kMetaDataAdd, with, ""},
      {"add keeps a prefixed payload", with, kMetaDataAdd, with, ""},
      {"strip a prefixed payload", with, kMetaDataStrip, meta, ""},
      {"strip leaves a plain payload", meta, kMetaDataStrip, meta, ""},
      {"strip a number", number, kMetaDataStrip, {}, "metadata error"},
      {"add to a number", number, kMetaDataAdd, {}, "setFrameFrame error"},
      {"flag 1", meta, 1, {}, "invalid flag:1"},
      {"empty payload", {}, kMetaDataStrip, {}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MetaDataReform(c.in, c.flag);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Hex text in place of raw vectors makes a mismatch readable in the test output.
      EXPECT_EQ(ToHexBytes(*got), ToHexBytes(c.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Command payloads recorded from real clients (testdata/record_commands.py) decode to
// what their command lines asked for.
TEST(Amf0, RecordedClientCommands) {
  // Decodes a whole recording as one batch and returns its values, so the checks below can index
  // them by position.
  auto decode = [](const std::string& file) {
    std::string raw =
        corvex::testkit::ReadFile(corvex::testkit::SourcePath("relay/media/amf/testdata/" + file));
    // Converting each char to uint8_t keeps bytes from 0x80 up intact whether or not char is
    // signed.
    std::vector<uint8_t> in(raw.begin(), raw.end());
    Decoder d;
    Reader r(in);
    auto batch = d.DecodeBatch(r, kAmf0);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. A
    // recording that breaks early is stopped by the size checks of the callers.
    EXPECT_TRUE(batch.error == kErrEof) << file << ": " << batch.error.message();
    return batch.values;
  };
  // ffmpeg -f flv rtmp://127.0.0.1:19350/live/abc
  auto connect = decode("ffmpeg_connect.bin");
  // Commands start with a name and a transaction number, then an object or null. The size is
  // asserted first because indexing a shorter vector would be undefined.
  ASSERT_EQ(connect.size(), 3u);
  EXPECT_EQ(connect[0], Value("connect"));
  EXPECT_EQ(connect[1], Value(1.0));
  const Object& props = connect[2].AsObject();
  EXPECT_EQ(props.at("app"), Value("live"));
  EXPECT_EQ(props.at("type"), Value("nonprivate"));
  EXPECT_EQ(props.at("tcUrl"), Value("rtmp://127.0.0.1:19350/live"));
  // rfind from position 0 can only match at the start, so this tests the prefix and leaves the
  // rest of the version text open.
  EXPECT_EQ(props.at("flashVer").AsString().rfind("FMLE/3.0", 0), 0u);

  auto create = decode("ffmpeg_createStream.bin");
  ASSERT_EQ(create.size(), 3u);
  EXPECT_EQ(create[0], Value("createStream"));
  // The transaction numbers are the client's own choice, 1, 4 and 5 in these recordings, and not
  // something the decoder counts.
  EXPECT_EQ(create[1], Value(4.0));
  EXPECT_TRUE(create[2].IsNull());

  auto publish = decode("ffmpeg_publish.bin");
  // After the null come the stream name and the publishing type, so five values in all.
  ASSERT_EQ(publish.size(), 5u);
  EXPECT_EQ(publish[0], Value("publish"));
  EXPECT_EQ(publish[1], Value(5.0));
  EXPECT_TRUE(publish[2].IsNull());
  EXPECT_EQ(publish[3], Value("abc"));
  EXPECT_EQ(publish[4], Value("live"));

  // rtmpdump -r rtmp://127.0.0.1:19351/live/abc (a player: connect, createStream, play)
  auto rconnect = decode("rtmpdump_connect.bin");
  ASSERT_EQ(rconnect.size(), 3u);
  const Object& rprops = rconnect[2].AsObject();
  EXPECT_EQ(rprops.at("app"), Value("live"));
  EXPECT_EQ(rprops.at("tcUrl"), Value("rtmp://127.0.0.1:19351/live"));
  EXPECT_EQ(rprops.at("fpad"), Value(false));
  // Codec masks arrive as doubles like every AMF0 number, so they are compared with 3191.0 and
  // 252.0.
  EXPECT_EQ(rprops.at("audioCodecs"), Value(3191.0));
  EXPECT_EQ(rprops.at("videoCodecs"), Value(252.0));
  auto rcreate = decode("rtmpdump_createStream.bin");
  ASSERT_EQ(rcreate.size(), 3u);
  EXPECT_EQ(rcreate[1], Value(2.0));
  auto play = decode("rtmpdump_play.bin");
  // The sixth value is counted but its content is left unchecked.
  ASSERT_EQ(play.size(), 6u);
  EXPECT_EQ(play[0], Value("play"));
  EXPECT_EQ(play[1], Value(3.0));
  EXPECT_TRUE(play[2].IsNull());
  EXPECT_EQ(play[3], Value("abc"));
  EXPECT_EQ(play[4], Value(0.0));
}

}  // namespace
}  // namespace corvex::relay::media::amf
