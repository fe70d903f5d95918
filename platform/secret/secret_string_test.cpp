/*
 * Checks that wiping zeroes a string's whole buffer, and that a secret keeps its text through
 * copies and moves while a moved-from one reads as empty.
 */
#include "platform/secret/secret_string.h"

#include <gtest/gtest.h>

namespace corvex::secret {
namespace {

TEST(Wipe, ClearsEveryByteOfTheBuffer) {
  for (std::string text : {std::string("short pw"), std::string(200, 'p')}) {
    // The spare room leaves bytes past the text's end, which the loop below checks too, up to the
    // capacity.
    text.reserve(300);
    text += "!";
    const char* buffer = text.data();
    const size_t capacity = text.capacity();
    Wipe(text);
    EXPECT_TRUE(text.empty());
    // A mismatch must end the test here, since the loop reads through the old pointer.
    ASSERT_EQ(text.data(), buffer) << "the same buffer, still the text's";
    for (size_t i = 0; i < capacity; i++) ASSERT_EQ(buffer[i], '\0') << "byte " << i;
  }
}

TEST(SecretString, KeepsItsTextThroughCopiesAndMovesAndLeavesNoneBehind) {
  SecretString a(std::string("node password"));
  SecretString b = a;
  EXPECT_EQ(b.view(), "node password");
  SecretString c = std::move(a);
  EXPECT_EQ(c.view(), "node password");
  EXPECT_TRUE(a.empty()) << "a moved-from secret holds nothing";
  SecretString d;
  d = std::move(b);
  EXPECT_EQ(d.view(), "node password");
  EXPECT_TRUE(b.empty());
  d = c;
  EXPECT_EQ(d.view(), "node password");
  static_assert(SecretString::kLogSecret, "the log guard refuses it");
}

}  // namespace
}  // namespace corvex::secret
