/*
 * Checks the log ring through its public methods alone, each test or case on a ring of its own.
 * The tests follow a ring from before Create, through wrapping round, to the escaping of awkward
 * bytes. The JSON is compared both as raw text and after parsing, because a parser would hide how
 * a character was escaped.
 */
#include "relay/common/buffer_logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace corvex::relay::common {
namespace {

using nlohmann::json;

TEST(BufferLogger, BeforeCreationNothingIsTakenAndBothFormsAreEmpty) {
  BufferLogger ring;
  EXPECT_EQ(ring.Write("x\n"), 0u);
  EXPECT_EQ(ring.String(), "");
  EXPECT_EQ(ring.JSON(), "");
  ring.Create();
  EXPECT_EQ(ring.String(), "");
  EXPECT_EQ(ring.JSON(), "[]");
  EXPECT_EQ(ring.Write("x\n"), 2u);
  EXPECT_EQ(ring.JSON(), R"([{"ID":1,"Data":"x"}])");
}

TEST(BufferLogger, KeepsTheLast5000LinesWithIdsThatNeverRestart) {
  BufferLogger ring;
  ring.Create();
  for (int i = 1; i <= 5001; i++) ring.Write("line " + std::to_string(i) + "\n");
  std::string text = ring.String();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("line 2\nline 3\n", 0), 0u) << text.substr(0, 40);
  EXPECT_EQ(text.substr(text.size() - 10), "line 5001\n");
  json j = json::parse(ring.JSON());
  ASSERT_EQ(j.size(), 5000u);
  for (size_t i = 0; i < j.size(); i++) {
    ASSERT_EQ(j[i]["ID"].get<uint64_t>(), i + 2) << "entry " << i;
    ASSERT_EQ(j[i]["Data"].get<std::string>(), "line " + std::to_string(i + 2));
  }
  // The 10001st line replaces line 5001 as the oldest is pushed out in turn.
  for (int i = 5002; i <= 10001; i++) ring.Write("line " + std::to_string(i) + "\n");
  // After 10001 writes the ring holds 5002 to 10001.
  EXPECT_EQ(json::parse(ring.JSON()).front()["ID"], 5002);
}

TEST(BufferLogger, JsonIsHtmlSafeAndNeverFailsOnBadText) {
  struct Case {
    const char* name;
    std::string written;
    std::string raw_data;  // the JSON text of Data as the ring writes it
    std::string data;      // Data as a JSON reader gives it back
  };
  const Case cases[] = {
      {"html characters", "<b>&amp;</b>\n", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")",
       "<b>&amp;</b>"},
      {"quotes and controls", "a\"b\\c\td\x01\n", R"("a\"b\\c\td\u0001")", "a\"b\\c\td\x01"},
      {"one final line feed removed", "two\n\n", R"("two\n")", "two\n"},
      {"no final line feed", "bare", R"("bare")", "bare"},
      {"invalid UTF-8 replaced", "bad \xff\xfe end\n", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\"",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"valid UTF-8 kept", "gr\xC3\xBC\xC3\x9F\n", "\"gr\xC3\xBC\xC3\x9F\"", "gr\xC3\xBC\xC3\x9F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferLogger ring;
    ring.Create();
    ring.Write(c.written);
    std::string got = ring.JSON();
    EXPECT_EQ(got, "[{\"ID\":1,\"Data\":" + c.raw_data + "}]");
    EXPECT_EQ(json::parse(got)[0]["Data"].get<std::string>(), c.data);
    EXPECT_EQ(ring.String(), c.written) << "the text form keeps the bytes";
  }
}

}  // namespace
}  // namespace corvex::relay::common
