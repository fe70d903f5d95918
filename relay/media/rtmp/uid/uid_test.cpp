/*
 * Checks the encoder against known strings for each tail length, then draws many identities and
 * checks their size, alphabet and distinctness.
 */
#include "relay/media/rtmp/uid/uid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvex::relay::media::rtmp::uid {
namespace {

std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

TEST(UidTest, Base64UrlMatchesRfc4648) {
  struct Case {
    std::vector<uint8_t> in;
    std::string out;
  } cases[] = {
      {B(""), ""},           {B("f"), "Zg"},        {B("fo"), "Zm8"},
      {B("foo"), "Zm9v"},    {B("foob"), "Zm9vYg"}, {B("foobar"), "Zm9vYmFy"},
      {{0xFB, 0xFF}, "-_8"},  // the two characters where the URL-safe alphabet differs
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Url(c.in), c.out);
}

TEST(UidTest, NewIdIsSixteenUrlSafeCharactersAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string id = NewId();
    ASSERT_EQ(id.size(), 16u) << id;
    for (char c : id) {
      // isalnum is defined only for unsigned char values and EOF, so a negative char must be cast
      // first.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << id;
    }
    seen.insert(id);
  }
  // The set drops duplicates, so 200 entries mean that no two identities were equal.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace corvex::relay::media::rtmp::uid
