// The per-kind readers and writers of the body-less kinds, called directly as the
// dispatchers call them (flag clear) and with their marker demanded (flag set).
#include <gtest/gtest.h>

#include "relay/media/amf/amf_test_util.h"

namespace corvex::relay::media::amf {
namespace {

using DecodeFn = Expected<Value> (Decoder::*)(Reader&, bool);
using EncodeFn = size_t (Encoder::*)(std::vector<uint8_t>&, bool) const;

// One table serves all seven decoders because they share a signature, and the member pointer lets
// the same checks run on each. A case needs only the marker byte and the value expected back.
TEST(PerKind, BodylessReaders) {
  struct Case {
    const char* name;
    DecodeFn fn;
    uint8_t marker;
    Value want;
  };
  const Case cases[] = {
      {"DecodeAmf0Null", &Decoder::DecodeAmf0Null, 5, Value()},
      {"DecodeAmf0Undefined", &Decoder::DecodeAmf0Undefined, 6, Value()},
      {"DecodeAmf0Unsupported", &Decoder::DecodeAmf0Unsupported, 13, Value()},
      {"DecodeAmf3Undefined", &Decoder::DecodeAmf3Undefined, 0, Value()},
      {"DecodeAmf3Null", &Decoder::DecodeAmf3Null, 1, Value()},
      {"DecodeAmf3False", &Decoder::DecodeAmf3False, 2, Value(false)},
      {"DecodeAmf3True", &Decoder::DecodeAmf3True, 3, Value(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    // Flag clear: the marker was taken by the caller and nothing more is read.
    const std::vector<uint8_t> next = {0x42};
    // 0x42 is none of the markers in the table, so a decoder that checked it would fail, and one
    // that merely consumed it would move the position.
    Reader none(next);
    auto v = (d.*c.fn)(none, false);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(none.position(), 0u);
    // Flag set: the marker is demanded, and any other byte refused.
    const std::vector<uint8_t> right = {c.marker}, wrong = {0x42};
    Reader r1(right);
    auto got = (d.*c.fn)(r1, true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // The marker is the whole encoding, so exactly one byte is used.
    EXPECT_EQ(r1.position(), 1u);
    Reader r2(wrong);
    auto bad = (d.*c.fn)(r2, true);
    ASSERT_FALSE(bad);
    // Markers are printed in decimal, and 0x42 is 66.
    EXPECT_EQ(bad.error().message(),
              "decode assert marker failed: expected " + std::to_string(c.marker) + " got 66");
    // With no byte to compare, the end-of-input error must come through instead of the mismatch
    // text.
    Reader empty(std::span<const uint8_t>{});
    auto eof = (d.*c.fn)(empty, true);
    ASSERT_FALSE(eof);
    EXPECT_TRUE(eof.error().Is(kErrEof));
  }
}

TEST(PerKind, SingleByteWriters) {
  struct Case {
    const char* name;
    EncodeFn fn;
    uint8_t marker;
  };
  const Case cases[] = {
      {"EncodeAmf0Null", &Encoder::EncodeAmf0Null, 5},
      {"EncodeAmf0Undefined", &Encoder::EncodeAmf0Undefined, 6},
      {"EncodeAmf0Unsupported", &Encoder::EncodeAmf0Unsupported, 13},
      {"EncodeAmf3Undefined", &Encoder::EncodeAmf3Undefined, 0},
      {"EncodeAmf3Null", &Encoder::EncodeAmf3Null, 1},
      {"EncodeAmf3False", &Encoder::EncodeAmf3False, 2},
      {"EncodeAmf3True", &Encoder::EncodeAmf3True, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> w;
    // Both calls share `w`: the first must leave it empty, so the last check sees only the byte
    // that the second call wrote.
    EXPECT_EQ((Encoder().*c.fn)(w, false), 0u);
    EXPECT_TRUE(w.empty());
    EXPECT_EQ((Encoder().*c.fn)(w, true), 1u);
    EXPECT_EQ(w, std::vector<uint8_t>{c.marker});
  }
}

TEST(PerKind, EncodeBatchCountsEveryByteAndStopsAtTheFirstFailure) {
  std::vector<uint8_t> w;
  auto n = Encoder().EncodeBatch(w, kAmf0, {Value("connect"), Value(1.0), Value()});
  ASSERT_TRUE(n) << n.error().message();
  // The string takes 3 + 7 = 10 bytes, the number 1 + 8 = 9 and null 1, so the count compared
  // below is 20.
  EXPECT_EQ(ToHexBytes(w),
            "0200"
            "07"
            "636f6e6e656374"
            "00"
            "3ff0000000000000"
            "05");
  EXPECT_EQ(*n, w.size());
  std::vector<uint8_t> empty;
  // With no values the loop does not run, so the total stays 0.
  EXPECT_EQ(*Encoder().EncodeBatch(empty, kAmf3, {}), 0u);
  // The version is checked for each value inside Encode, so the batch needs at least one value to
  // fail here; the message arrives without a prefix.
  auto bad = Encoder().EncodeBatch(empty, 7, {Value()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "encode amf: unsupported version 7");
}

}  // namespace
}  // namespace corvex::relay::media::amf
