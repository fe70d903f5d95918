/*
 * Checks AppendJSONString in two ways. A table of fixed cases pins the exact output bytes, and a
 * random run feeds mixed bytes and reads the result back with an independent JSON parser. Both go
 * through Quoted, which starts from an empty string.
 */
#include "relay/common/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "platform/text/utf8.h"

namespace corvex::relay::common {
namespace {

std::string Quoted(std::string_view s, bool html) {
  std::string out;
  AppendJSONString(&out, s, html);
  return out;
}

TEST(AppendJSONString, EscapesAndReplacements) {
  struct Case {
    const char* name;
    std::string in;
    bool html;
    std::string want;
  };
  // The case with a zero byte passes its length, 3, because a plain literal would end at that
  // byte. The ill-formed sequences expect one U+FFFD for each byte, so the surrogate's three bytes
  // give three.
  const Case cases[] = {
      {"plain", "abc 123", false, R"("abc 123")"},
      {"quote and backslash", "a\"b\\c", false, R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", false, R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), false, R"("\u0000\u0001\u001f")"},
      {"html off", "<a&b>", false, R"("<a&b>")"},
      {"html on", "<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9", false, R"("x\u2028y\u2029")"},
      {"valid multibyte kept", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", false,
       "\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"lone continuation", "a\x80z", false, "\"a\xEF\xBF\xBDz\""},
      {"overlong", "\xC0\x80", false, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", false, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false,
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut short at the end", "ok\xE2\x82", false, "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in, c.html), c.want) << c.name;
}

// Any bytes at all give JSON that a JSON reader takes, and it reads back the text with
// each byte that is not part of a UTF-8 sequence replaced.
TEST(AppendJSONString, RandomBytesAlwaysGiveValidJson) {
  // The fixed seed gives the same inputs on every run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(12);
  for (int round = 0; round < 2000; round++) {
    std::string in(rng() % 40, '\0');
    // About one byte in four is drawn from all 256 values, the others from 0x20 to 0x7e, so plain
    // runs are broken by escapes and stray bytes.
    for (auto& c : in) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 0x20 + rng() % 95);
    const std::string want = text::ValidUtf8(in);
    std::string out = Quoted(in, round % 2 == 0);
    // With exceptions off, a text that does not parse gives a discarded value, which fails
    // is_string below.
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << "round " << round << ": " << out;
    ASSERT_EQ(parsed.get<std::string>(), want) << "round " << round;
  }
}

}  // namespace
}  // namespace corvex::relay::common
