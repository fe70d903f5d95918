// A received message as a chat line: the fields it takes, and the refusals.
#include "relay/chat/chat_message.h"

#include <gtest/gtest.h>

#include "relay/chat/chat_json.h"
#include "relay/common/proto/pb.h"

namespace corvex::relay::chat {
namespace {

// One good message is read field by field first, then serves as the base for the table, where a
// case changes a single field so that a refusal can only come from that change.
TEST(ReadChatLine, TakesTheFieldsAndRefusesWhatIsNotText) {
  common::proto::Chat m;
  m.uuid = "0b5e6a4c-2f0e-4d6a-9b1c-6f1e2d3c4b5a";
  m.channel = "room";
  m.from = "nick.QmPeer";
  m.body = "h\xc3\xa9llo";
  m.sentAt = 1700000000;
  // The same instant is passed in and compared afterwards, so the check of ReceivedAt is exact.
  const auto now = common::WallTime::Now();
  auto line = ReadChatLine(m.Marshal(), now);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(line->UUID, m.uuid);
  EXPECT_EQ(line->ChannelID, "room");
  EXPECT_EQ(line->From, "nick.QmPeer");
  EXPECT_EQ(line->Body, m.body);
  EXPECT_EQ(line->ReceivedAt, now);
  // Comparing Unix seconds keeps the check independent of the machine's time zone.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(line->SentAt.time()), 1700000000);

  struct Case {
    const char* name;
    std::function<void(common::proto::Chat&)> edit;
    const Error* kind;  // null: taken
  };
  // The two body sizes sit on either side of kMaxReceivedBody. The sentAt extremes must be taken,
  // since ReadChatLine clamps them to what the clock can hold instead of refusing the line.
  const Case cases[] = {
      {"body of 8192 bytes", [](auto& c) { c.body = std::string(8192, 'x'); }, nullptr},
      {"body of 8193 bytes", [](auto& c) { c.body = std::string(8193, 'x'); }, &ErrLongMessage},
      {"cut sequence in the body", [](auto& c) { c.body = "caf\xc3"; }, &ErrNotUtf8},
      {"overlong slash in from", [](auto& c) { c.from = "\xc0\xaf"; }, &ErrNotUtf8},
      {"surrogate in channel", [](auto& c) { c.channel = "\xed\xa0\x80"; }, &ErrNotUtf8},
      {"stray byte in uuid", [](auto& c) { c.uuid = "\xff"; }, &ErrNotUtf8},
      {"four-byte character", [](auto& c) { c.body = "\xf0\x9f\x98\x80"; }, nullptr},
      {"sentAt far past the clock", [](auto& c) { c.sentAt = INT64_MAX; }, nullptr},
      {"sentAt far before", [](auto& c) { c.sentAt = INT64_MIN; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one edit from leaking into the next.
    common::proto::Chat x = m;
    c.edit(x);
    auto got = ReadChatLine(x.Marshal(), now);
    if (c.kind == nullptr) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // This has to be an ASSERT: the next line reads the error, which exists only on a refusal.
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.kind)) << got.error().message();
    }
  }
  // The second byte announces 5 bytes of content but only one follows, so decoding fails before
  // the size and UTF-8 checks are reached.
  auto cut = ReadChatLine(std::vector<uint8_t>{0x22, 0x05, 'x'}, now);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace corvex::relay::chat

namespace corvex::relay::chat {
namespace {

TEST(EntriesJSON, MembersAndTimes) {
  ChatEntry e;
  e.From = "nick.Qm";
  e.ChannelID = "room";
  e.Body = "hi";
  e.UUID = "u";
  // The offset is 3600 seconds, so 22:13:20 UTC prints as 23:13:20+01:00. ReceivedAt has offset 0
  // and prints with "Z", and its 250 ms shorten to ".25".
  e.SentAt = common::WallTime::At(
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), 3600);
  e.ReceivedAt =
      common::WallTime::At(std::chrono::system_clock::time_point(std::chrono::seconds(1700000001) +
                                                                 std::chrono::milliseconds(250)),
                           0);
  // nlohmann::json keeps object members sorted by name, so the text begins with "Body" although
  // EntriesJSON lists "From" first.
  EXPECT_EQ(EntriesJSON({e}).dump(),
            R"([{"Body":"hi","ChannelID":"room","From":"nick.Qm",)"
            R"("ReceivedAt":"2023-11-14T22:13:21.25Z","SentAt":"2023-11-14T23:13:20+01:00",)"
            R"("UUID":"u"}])");
  EXPECT_EQ(EntriesJSON({}).dump(), "[]");
}

}  // namespace
}  // namespace corvex::relay::chat
