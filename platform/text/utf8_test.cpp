/*
 * One table drives all three functions, so each input pins the first sequence, the repaired text
 * and the verdict on the whole together.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

namespace corvex::text {
namespace {

// Literals such as "\x80" "a" are split because a hex escape takes every hex digit that follows,
// and 'a' is one. "cut short" begins with a good 'o', so its first length is 1 although the whole
// is not UTF-8.
TEST(Utf8, SequencesAndTheTextsMadeOfThem) {
  const struct {
    const char* name;
    std::string in;
    size_t first;       // Utf8Sequence at the start
    uint32_t cp;        // its code point, when first > 0
    std::string valid;  // ValidUtf8
  } cases[] = {
      {"empty", "", 0, 0, ""},
      {"ASCII", "a", 1, 'a', "a"},
      {"two bytes", "\xC3\xA9", 2, 0xE9, "\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC!", 3, 0x20AC, "\xE2\x82\xAC!"},
      {"four bytes", "\xF0\x9D\x84\x9E", 4, 0x1D11E, "\xF0\x9D\x84\x9E"},
      {"largest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {"stray continuation",
       "\x80"
       "a",
       0, 0,
       "\xEF\xBF\xBD"
       "a"},
      {"overlong two", "\xC0\xAF", 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three", "\xE0\x80\xAF", 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut short", "ok\xE2\x82", 1, 'o', "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 0, 0,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"0xFF", "\xFF", 0, 0, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t cp = 0;
    EXPECT_EQ(Utf8Sequence(c.in, &cp), c.first);
    // The code point is written only on success, so after a 0 there is none to compare.
    if (c.first > 0) EXPECT_EQ(cp, c.cp);
    EXPECT_EQ(ValidUtf8(c.in), c.valid);
    // Each replaced byte becomes three, so a repaired text is longer than its input and equality
    // means nothing was replaced.
    EXPECT_EQ(IsUtf8(c.in), c.valid == c.in);
  }
}

}  // namespace
}  // namespace corvex::text
