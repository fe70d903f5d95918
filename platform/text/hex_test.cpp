/*
 * Checks the codec in both directions from one table, then appending, rejected texts and the edges
 * of the digit ranges.
 */
#include "platform/text/hex.h"

#include <gtest/gtest.h>

namespace corvex::text {
namespace {

TEST(Hex, EncodesAndDecodesBothCases) {
  const struct {
    std::vector<uint8_t> bytes;
    std::string lower, upper;
  } cases[] = {
      {{}, "", ""},
      {{0x00}, "00", "00"},
      {{0x00, 0xff, 0x10, 0xab}, "00ff10ab", "00FF10AB"},
      {{0x0f, 0xf0, 0x7e}, "0ff07e", "0FF07E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.bytes), c.lower);
    EXPECT_EQ(HexEncode(c.bytes, true), c.upper);
    EXPECT_EQ(HexDecode(c.lower), c.bytes) << c.lower;
    EXPECT_EQ(HexDecode(c.upper), c.bytes) << c.upper;
  }
  EXPECT_EQ(HexEncode(std::string_view("\x01\xfe", 2)), "01fe");
  std::string out = "0x";
  AppendHex(out, std::vector<uint8_t>{0xde, 0xad});
  EXPECT_EQ(out, "0xdead") << "appended after what is there";
  // "0", "abc", " 00" and "00 " fail on their odd length; "0x00", "zz" and "0g" have an even one
  // and fail on a character.
  for (const char* bad : {"0", "abc", "0x00", "zz", "0g", " 00", "00 "}) {
    EXPECT_FALSE(HexDecode(bad)) << bad;
  }
  EXPECT_EQ(HexNibble('7'), 7);
  EXPECT_EQ(HexNibble('F'), 15);
  EXPECT_EQ(HexNibble('f'), 15);
  // 'g' and '/' lie just outside 'a'..'f' and '0'..'9', where a range one too wide would show.
  EXPECT_EQ(HexNibble('g'), -1);
  EXPECT_EQ(HexNibble('/'), -1);
}

}  // namespace
}  // namespace corvex::text
