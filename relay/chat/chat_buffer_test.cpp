// The room ring: what Entries gives for each kind of start, before and after the ring wraps.
#include "relay/chat/chat_buffer.h"

#include <gtest/gtest.h>

namespace corvex::relay::chat {
namespace {

// The UUID and the body carry the same number, so a case can name its start as "u4" and read the
// order of the result from the bodies alone.
ChatEntry Line(int i) {
  ChatEntry e;
  e.UUID = "u" + std::to_string(i);
  e.Body = std::to_string(i);
  return e;
}

// The bodies of the entries, joined by ",".
std::string Bodies(const std::vector<ChatEntry>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : ",") + e.Body;
  return s;
}

TEST(ChatBuffer, EntriesFromAStartOn) {
  struct Case {
    const char* name;
    int added;  // lines 0..added-1 into a ring of 4
    std::string start;
    std::string want;
  };
  const Case cases[] = {
      {"empty ring", 0, "", ""},
      {"empty start: everything, oldest first", 3, "", "0,1,2"},
      {"start = newest: that one line", 3, "u2", "2"},
      {"start in the middle: it and the newer ones", 3, "u1", "1,2"},
      {"start unknown: everything", 3, "nope", "0,1,2"},
      {"full ring, empty start", 4, "", "0,1,2,3"},
      {"wrapped: the oldest is overwritten", 6, "", "2,3,4,5"},
      {"wrapped, start overwritten: whole ring", 6, "u1", "2,3,4,5"},
      {"wrapped, start = oldest kept", 6, "u2", "2,3,4,5"},
      {"wrapped, start in the middle", 6, "u4", "4,5"},
  };
  // Six lines in a ring of 4 leave 4, 5, 2, 3 in the slots with slot 2 next to fill. From "u4" the
  // walk takes 5, then 4, and stops; reversed, that is "4,5".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatBuffer b(4);
    for (int i = 0; i < c.added; i++) b.Add(Line(i));
    EXPECT_EQ(Bodies(b.Entries(c.start)), c.want);
  }
}

// The anonymous line's UUID equals the empty start. Without the check for an empty start in
// Entries, the walk would stop there and give "anon,2".
TEST(ChatBuffer, ALineWithoutUuidDoesNotCutAnEmptyStart) {
  ChatBuffer b(4);
  b.Add(Line(0));
  ChatEntry anon;
  anon.Body = "anon";
  b.Add(anon);
  b.Add(Line(2));
  EXPECT_EQ(Bodies(b.Entries("")), "0,anon,2");
}

TEST(ChatBuffer, FullSizeRingKeepsTheNewest8192) {
  ChatBuffer b;
  for (int i = 0; i < 8193; i++) b.Add(Line(i));
  auto all = b.Entries("");
  ASSERT_EQ(all.size(), kChatBufferSize);
  EXPECT_EQ(all.front().Body, "1");
  EXPECT_EQ(all.back().Body, "8192");
  EXPECT_EQ(Bodies(b.Entries("u8192")), "8192");
}

}  // namespace
}  // namespace corvex::relay::chat
