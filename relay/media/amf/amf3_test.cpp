/*
 * Pins the AMF3 wire format by comparing hand-written hex with decoded values, exact error texts
 * and encoded bytes. Table-driven tests feed steps to RunSteps, which reads each from its own
 * Reader but through the caller's Decoder, so the order of steps decides which table slot a later
 * reference hits. Other tests use a new Decoder per case, where an input must carry its own
 * strings and traits. The rest build long inputs in loops to reach the nesting and key-copy
 * limits, then check the encoder and a round trip.
 */
#include <gtest/gtest.h>

#include "relay/media/amf/amf_test_util.h"

namespace corvex::relay::media::amf {
namespace {

// One step of a stream of AMF3 values read with one decoder, so that the reference tables
// carry over from step to step as they do across the messages of a connection.
struct Step {
  const char* name;
  std::string hex;
  // Ignored when error is set, so failing steps leave it as {}.
  Value want;
  std::string error;  // when set, the expected error instead of a value
};

// The decoder comes in by reference and keeps its tables between steps. A failed ASSERT returns
// from this function at once, which stops later steps from running against tables that lack an
// expected entry.
void RunSteps(Decoder& d, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto in = Hex(s.hex);
    Reader r(in);
    auto got = d.Decode(r, kAmf3);
    if (s.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, s.want) << got->DebugString();
      // A right value is not enough: a decoder that stopped early would leave bytes that the next
      // value on a real stream would start with.
      EXPECT_EQ(r.remaining(), 0u);
    } else {
      ASSERT_FALSE(got.has_value()) << got->DebugString();
      EXPECT_EQ(got.error().message(), s.error);
    }
  }
}

TEST(Amf3, DecodeScalars) {
  Decoder d;
  // A U29 takes 7 bits from each of its first three bytes and all 8 of a fourth, and integers read
  // it as 29-bit two's complement. C0 80 80 00 is 0x40 << 22 = 2^28, which has the sign bit set,
  // so 2^28 - 2^29 = -268435456. Dates arrive as milliseconds and become whole seconds: -1500
  // gives -1, where rounding down would give -2. In the cut inputs, no bytes at all gives EOF,
  // while a partial body gives a different text.
  RunSteps(
      d, {
             {"undefined", "00", Value(), ""},
             {"null", "01", Value(), ""},
             {"false", "02", Value(false), ""},
             {"true", "03", Value(true), ""},
             {"127", "04 7F", Value(int32_t{127}), ""},
             {"128", "04 8100", Value(int32_t{128}), ""},
             {"max u29 is -1", "04 FFFFFFFF", Value(int32_t{-1}), ""},
             {"2^28 is the most negative", "04 C0808000", Value(int32_t{-268435456}), ""},
             {"2^28-1 stays positive", "04 BFFFFFFF", Value(int32_t{268435455}), ""},
             {"double", "05 3FF8000000000000", Value(1.5), ""},
             {"date", "08 01 4097700000000000", Value(Date{1}), ""},
             {"negative date truncates toward zero", "08 01 C097700000000000", Value(Date{-1}), ""},
             {"xml", "0B 05 3C61", Value("<a"), ""},
             {"xml document of length 0", "07 01", Value(""), ""},
             {"byte array", "0C 05 0102", Value::Bytes({1, 2}), ""},
             {"empty byte array", "0C 01", Value::Bytes({}), ""},
             {"vector marker", "0D", {}, "decode amf3: unsupported type 13"},
             {"dictionary marker", "11", {}, "decode amf3: unsupported type 17"},
             {"empty input", "", {}, "EOF"},
             {"integer cut", "04 81", {}, "EOF"},
             {"double cut", "05 3F", {}, "amf3 decode: unable to read double: unexpected EOF"},
             {"string longer than the input",
              "06 07 61",
              {},
              "amf3 decode: unable to read string: decode read bytes failed: expected 3 got 1"},
             {"string body missing", "06 07", {}, "amf3 decode: unable to read string: EOF"},
             {"string header missing",
              "06",
              {},
              "amf3 decode: unable to decode string reference and length: amf3 decode: "
              "unable to decode reference int: EOF"},
             {"xml short",
              "07 07 61",
              {},
              "amf3 decode: unable to read xml string: decode read bytes failed: expected 3 "
              "got 1"},
             {"byte array short", "0C 07", {}, "amf3 decode: unable to read bytearray: EOF"},
         });
}

// Order matters here, since later steps name slots filled by earlier ones. A reference is index <<
// 1 with the low bit clear. The dynamic object takes object slot 3 and the xml text slot 4, hence
// 08 in the xml ref. The header 13 is binary 1 0011: inline object, inline trait, neither
// externalizable nor dynamic, one sealed property. The later 01 means inline object with trait 0.
TEST(Amf3, ReferenceTablesPersistAcrossValues) {
  Decoder d;
  RunSteps(d,
           {
               {"empty string", "06 01", Value(""), ""},
               {"abc", "06 07 616263", Value("abc"), ""},
               {"string ref 0", "06 00", Value("abc"), ""},
               {"array", "09 05 01 0401 0402", Value(Array{int32_t{1}, int32_t{2}}), ""},
               {"associative array",
                "09 03 03 61",
                {},
                "amf3 decode: array key is not empty, can't handle associative array"},
               {"sealed object", "0A 13 01 03 61 04 05", Value(Object{{"a", int32_t{5}}}), ""},
               {"trait ref", "0A 01 04 06", Value(Object{{"a", int32_t{6}}}), ""},
               // Object table so far: the array, {a:5}, {a:6} (the associative array
               // failed before it took a slot).
               {"array ref", "09 00", Value(Array{int32_t{1}, int32_t{2}}), ""},
               {"object ref to first object", "0A 02", Value(Object{{"a", int32_t{5}}}), ""},
               {"object ref to second object", "0A 04", Value(Object{{"a", int32_t{6}}}), ""},
               {"dynamic object", "0A 0B 01 03 61 04 01 01", Value(Object{{"a", int32_t{1}}}), ""},
               {"date ref to an object",
                "08 02",
                {},
                "amf3 decode: unable to extract time from date object references"},
               {"array ref to an object",
                "09 02",
                {},
                "amf3 decode: unable to extract array from object references"},
               {"bytes ref to an object",
                "0C 02",
                {},
                "amf3 decode: unable to convert object ref to bytes"},
               {"xml ref to an object",
                "07 02",
                {},
                "amf3 decode: cannot coerce object reference into xml string"},
               {"xml text", "07 05 3C62", Value("<b"), ""},
               {"xml ref", "0B 08", Value("<b"), ""},
               {"object ref to xml", "0A 08", Value("<b"), ""},
               {"external without handler",
                "0A 07 07 585858",
                {},
                "amf3 decode: unable to decode external type XXX, no handler"},
           });
  // The xml text "<b" must not show up here, because xml is filed in the object table instead.
  std::vector<std::string> table;
  for (const auto& v : d.string_refs()) table.push_back(v.AsString());
  // Every non-empty inline string, in reading order: the refused array's key, the sealed
  // property name and the dynamic key each count.
  EXPECT_EQ(table, (std::vector<std::string>{"abc", "a", "a", "a", "XXX"}));
}

TEST(Amf3, ReferencesBeyondTheirTablesAreErrors) {
  // The reported index is the U29 without its low bit: FF FF FF FE is 2^29 - 2, which halves to
  // 268435455. In the dynamic key case the object and its trait read well, and only the key 02,
  // string 1, fails, so the error is wrapped in the outer text.
  const Step cases[] = {
      {"string", "06 00", {}, "amf3 decode: string reference 0 out of range"},
      {"string far away",
       "06 FFFFFFFE",
       {},
       "amf3 decode: string reference 268435455 out of range"},
      {"object", "0A 00", {}, "amf3 decode: object reference 0 out of range"},
      {"trait", "0A 01", {}, "amf3 decode: trait reference 0 out of range"},
      {"array", "09 04", {}, "amf3 decode: object reference 2 out of range"},
      {"date", "08 00", {}, "amf3 decode: object reference 0 out of range"},
      {"xml", "0B 00", {}, "amf3 decode: object reference 0 out of range"},
      {"byte array", "0C 00", {}, "amf3 decode: object reference 0 out of range"},
      {"dynamic key",
       "0A 0B 01 02",
       {},
       "amf3 decode: unable to decode dynamic key: amf3 decode: string reference 1 out of range"},
      {"class name",
       "0A 03 00",
       {},
       "amf3 decode: unable to read trait type for object: amf3 decode: string reference 0 out "
       "of range"},
  };
  // Sharing one decoder would let strings, objects or traits filed by one case satisfy a reference
  // in the next.
  for (const auto& c : cases) {
    Decoder d;  // empty tables
    RunSteps(d, {c});
  }
}

// A chain of objects, each holding a reference to the one before, grows one level per
// value without any recursion in the decoder; the nesting limit still applies.
TEST(Amf3, NestingThroughReferencesIsBounded) {
  Decoder d;
  // Files trait 0, dynamic with no class name, and object 0 with height 1. Every value in the loop
  // reuses that trait.
  RunSteps(d, {{"first", "0A 0B 01 01", Value(Object{}), ""}});
  for (int k = 1; k <= kMaxDepth; k++) {
    // An inline object with trait 0, the inline key "a", and the object marker whose reference is
    // appended below.
    std::vector<uint8_t> in = Hex("0A 01 03 61 0A");
    // Object k takes slot k, so k - 1 is the object from the previous round. At k = 3 the index is
    // 2 and the reference is 4.
    uint32_t ref = static_cast<uint32_t>(k - 1) << 1;
    if (ref < 0x80) {
      in.push_back(static_cast<uint8_t>(ref));
    } else {
      in.push_back(static_cast<uint8_t>(ref >> 7 | 0x80));
      in.push_back(static_cast<uint8_t>(ref & 0x7F));
    }
    // The empty key ends the dynamic properties; without it the decoder would go on looking for
    // another key.
    in.push_back(0x01);
    Reader r(in);
    auto got = d.Decode(r, kAmf3);
    // The first object has height 1, so round k makes height k + 1. Round 63 reaches exactly 64
    // and passes; round 64 would make 65 and must fail, although each input itself holds just one
    // inline object.
    if (k < kMaxDepth) {
      ASSERT_TRUE(got) << k << ": " << got.error().message();
      EXPECT_EQ(got->height(), k + 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kErrDepth3)) << got.error().message();
    }
  }
}

// Many references to one large value share it rather than copy it, and keys copied out of
// the tables are bounded per value.
TEST(Amf3, ReferencesShareRatherThanCopy) {
  std::vector<uint8_t> s = Hex("06 818001");  // U29 16,385: 8,192 bytes inline
  s.resize(s.size() + 8192, 'x');
  std::vector<uint8_t> arr = Hex("09 8C 9A 41 01");  // dense count 100,000: U29 200,001
  // Each element is a two-byte reference to string 0, filed by the first decode, so both decodes
  // need the same decoder.
  for (int i = 0; i < 100000; i++) arr.insert(arr.end(), {0x06, 0x00});
  Decoder d;
  Reader r1(s);
  ASSERT_TRUE(d.Decode(r1, kAmf3));
  Reader r2(arr);
  auto got = d.Decode(r2, kAmf3);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->AsArray().size(), 100000u);
  // Compares addresses, not text: equal copies would pass a content check, and only a shared node
  // has the same address.
  EXPECT_EQ(&got->AsArray()[0].AsString(), &got->AsArray()[99999].AsString());
  EXPECT_EQ(got->AsArray()[99999].AsString().size(), 8192u);

  // The same string as the key of 100,000 objects would copy 800 MB of keys.
  std::vector<uint8_t> objs = Hex("09 8C 9A 41 01");
  // Each object has an inline dynamic trait, string 0 as its key, a null value and the empty key
  // that ends it. Keys are copied, so the 16 MiB budget covers 2,048 of these 8,192-byte keys, far
  // short of 100,000.
  for (int i = 0; i < 100000; i++) objs.insert(objs.end(), {0x0A, 0x0B, 0x01, 0x00, 0x01, 0x01});
  Reader r3(objs);
  auto bad = d.Decode(r3, kAmf3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrExpansion)) << bad.error().message();
}

TEST(Amf3, ExternalizableClasses) {
  struct Case {
    const char* name;
    std::string hex;
    Value want;
    std::string error;
  };
  // Flag bytes choose which fields follow, and each message level reads its own set. In the first
  // case 03 announces body and clientId, then 01 announces correlationId. In the second, the high
  // bit of 80 asks for another flag byte, and bit 2 of that second byte yields the name extra_1_2.
  // An array collection decodes to its inner array, with no wrapper object. The error texts list
  // each level the failure passed through.
  const Case cases[] = {
      {"async message", "0A 07 07 445341  03 06 03 78 04 05  01 06 03 79",
       Value(Object{{"body", "x"}, {"clientId", int32_t{5}}, {"correlationId", "y"}}), ""},
      {"extra field of the second set", "0A 07 07 445341  80 04 04 09  00",
       Value(Object{{"extra_1_2", int32_t{9}}}), ""},
      {"acknowledge message", "0A 07 07 44534B  00 00 01 02", Value(Object{{"extra_0_0", false}}),
       ""},
      {"array collection",
       "0A 07 43" + ToHexBytes(Bytes("flex.messaging.io.ArrayCollection")) + "09 03 01 04 07",
       Value(Array{int32_t{7}}), ""},
      {"async body missing",
       "0A 07 07 445341 01",
       {},
       "amf3 decode: unable to decode dsa: unable to decode abstract for async: unable to decode "
       "abstract external: unable to decode external field body 0 0 ([]byte{0x1}): EOF"},
      {"flags missing",
       "0A 07 07 44534B",
       {},
       "amf3 decode: unable to decode dsk: unable to decode async for ack: unable to decode "
       "abstract for async: unable to decode abstract external: unable to read flags: unable to "
       "read flags: EOF"},
      {"array collection child missing",
       "0A 07 43" + ToHexBytes(Bytes("flex.messaging.io.ArrayCollection")),
       {},
       "amf3 decode: unable to decode ac: cannot decode child of array collection: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeOne(Hex(c.hex), kAmf3);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want) << got->DebugString();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

  // A registered handler reads its class's body and its value fills the object slot.
  Decoder d;
  // The handler gets the same decoder and reader, so nested values share the tables and the read
  // position. The error it returns is wrapped with the class name, as the last step below expects.
  d.RegisterExternalHandler("Pt", [](Decoder& dec, Reader& r) -> Expected<Value> {
    auto v = dec.DecodeAmf3(r);
    if (!v) return Fail(v.error());
    return Value(TypedObject{"Pt", Object{{"v", *v}}});
  });
  // The failing step uses 01, a reference to trait 0, so the class name Pt comes from the table
  // and only the handler's body is missing.
  RunSteps(
      d, {{"handled", "0A 07 05 5074 04 03", Value(TypedObject{"Pt", {{"v", int32_t{3}}}}), ""},
          {"slot holds the handler's value", "0A 00", Value(TypedObject{"Pt", {{"v", int32_t{3}}}}),
           ""},
          {"handler failure",
           "0A 01",
           {},
           "amf3 decode: unable to call external decoder for type Pt: EOF"}});
}

TEST(Amf3, EncodeTable) {
  struct Case {
    const char* name;
    Value v;
    std::string hex;
  };
  // The C++ type and the range both pick the marker: Word(5) is an integer, but Word(-1),
  // Word(2^29) and 64-bit values go out as doubles. Objects are written as sealed traits with all
  // names first and then the values in the same order: 23 is two properties, a and b, followed by
  // 2 and 1. A Bytes value becomes a dense array of integers.
  const Case cases[] = {
      {"null", Value(), "01"},
      {"true", Value(true), "03"},
      {"false", Value(false), "02"},
      {"empty string", Value(""), "0601"},
      {"word 5", Value::Word(5), "0405"},
      {"word -1", Value::Word(-1), "05bff0000000000000"},
      {"int64 5", Value(int64_t{5}), "054014000000000000"},
      {"uint64 5", Value(uint64_t{5}), "054014000000000000"},
      {"word 2^29", Value::Word(1 << 29), "0541c0000000000000"},
      {"uint32 2^29-1", Value(uint32_t{(1u << 29) - 1}), "04ffffffff"},
      {"word 400", Value::Word(400), "048310"},
      {"int16 16384", Value(int16_t{16384}), "04818000"},
      {"int32 2^21", Value(int32_t{1 << 21}), "0480c08000"},
      {"double", Value(0.5), "053fe0000000000000"},
      {"string", Value("ab"), "06056162"},
      {"date", Value(Date{1}), "0801408f400000000000"},
      {"array", Value(Array{Value::Word(1), "a"}),
       "09050104010603"
       "61"},
      {"byte array as integers", Value::Bytes({1}), "0903010401"},
      {"object sorted by key", Value(Object{{"b", Value::Word(1)}, {"a", Value::Word(2)}}),
       "0a230103610362"
       "04020401"},
      {"typed object", Value(TypedObject{"T", {{"a", Value::Word(1)}}}),
       "0a1303540361"
       "0401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeHex(c.v, kAmf3), c.hex);
  }
  std::vector<uint8_t> w;
  // Called directly, the integer writer has no double to fall back on, so 2^29, one past the
  // largest U29, is an error.
  auto bad = Encoder().EncodeAmf3Integer(w, 1u << 29, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "amf3 encode: cannot encode u29 with value 536870912 (out of range)");
  // The next check compares the whole buffer, so it has to start empty.
  w.clear();
  // This direct call gives the byte array marker 0C, unlike Encode in the table above. The 05 is
  // length 2 shifted left with the inline bit set.
  ASSERT_TRUE(Encoder().EncodeAmf3ByteArray(w, {7, 8}, true));
  EXPECT_EQ(ToHexBytes(w), "0c050708");
}

// The trip keeps numeric values but not their types: -5 and the 64-bit integer both return as
// doubles, so the checks name the expected type instead of comparing with v.
TEST(Amf3, DecodesWhatItEncodes) {
  Value v(Object{{"list", Value(Array{Value::Word(-5), "s", Value(Object{{"k", true}})})},
                 {"when", Value(Date{1700000000})},
                 {"big", Value(int64_t{1} << 40)}});
  std::vector<uint8_t> w;
  ASSERT_TRUE(Encoder().Encode(w, v, kAmf3));
  auto back = DecodeOne(w, kAmf3);
  ASSERT_TRUE(back) << back.error().message();
  const Object& o = back->AsObject();
  EXPECT_EQ(o.at("when"), Value(Date{1700000000}));
  // A power of two such as 2^40 is exact in a double, so equality holds without a tolerance.
  EXPECT_EQ(o.at("big"), Value(static_cast<double>(int64_t{1} << 40)));
  EXPECT_EQ(o.at("list").AsArray()[0], Value(-5.0));
  EXPECT_EQ(o.at("list").AsArray()[2], Value(Object{{"k", true}}));
}

}  // namespace
}  // namespace corvex::relay::media::amf
