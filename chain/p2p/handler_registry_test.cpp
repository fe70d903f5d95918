/*
 * Tests how the registry binds channels to handlers, above all what remains after a conflict, and
 * pins the channel and node-type rules that peer code relies on. The registry tests register stub
 * handlers with chosen channel lists, look each channel up again and read the captured log for the
 * error line.
 */
#include "chain/p2p/handler_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/common/channel_id.h"
#include "chain/common/node_type.h"
#include "chain/log/log_capture_test_util.h"
#include "chain/p2p/logger.h"

namespace corvex::p2p {
namespace {

using common::ChannelIDEnum;

// A stub whose channel list is the only part the registry uses; the other overrides exist to make
// the class concrete and return empty or minimal results.
class ListedChannels final : public MessageHandler {
 public:
  explicit ListedChannels(std::vector<ChannelIDEnum> ids) : ids_(std::move(ids)) {}
  Expected<common::Bytes> EncodeMessage(const std::any&) override { return common::Bytes(); }
  std::vector<ChannelIDEnum> GetChannelIDs() override { return ids_; }
  Status HandleMessage(const types::Message&) override { return {}; }
  Expected<types::Message> ParseMessage(const std::string& peerID, ChannelIDEnum channelID,
                                        std::span<const uint8_t>) override {
    return types::Message{peerID, channelID, {}};
  }

 private:
  std::vector<ChannelIDEnum> ids_;
};

TEST(HandlerRegistry, AConflictKeepsOnlyTheChannelsBoundBeforeIt) {
  // In the last row 8 and 11 are bound, then 4 is found to belong to the first handler and the
  // loop stops, so 9 stays unbound although it was free.
  struct Case {
    const char* what;
    std::vector<ChannelIDEnum> second;
    bool ok;
    std::vector<ChannelIDEnum> boundToSecond;
    std::vector<ChannelIDEnum> unbound;
  } cases[] = {
      {"no overlap", {8, 11}, true, {8, 11}, {}},
      {"first channel already bound", {3, 8, 11}, false, {}, {8, 11}},
      {"third channel already bound", {8, 11, 4, 9}, false, {8, 11}, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case and before any Register call, so a line logged by an earlier row
    // cannot satisfy this one.
    log::LogCapture log(Logger().logger());
    HandlerRegistry registry;
    auto sync = std::make_shared<ListedChannels>(std::vector<ChannelIDEnum>{1, 2, 3, 4});
    ASSERT_TRUE(registry.Register(sync));
    auto second = std::make_shared<ListedChannels>(c.second);
    EXPECT_EQ(registry.Register(second), c.ok);

    // The first handler must keep all four channels: a conflict never replaces an existing
    // binding.
    for (ChannelIDEnum id : {1, 2, 3, 4}) EXPECT_EQ(registry.Get(id), sync) << int(id);
    for (ChannelIDEnum id : c.boundToSecond) EXPECT_EQ(registry.Get(id), second) << int(id);
    for (ChannelIDEnum id : c.unbound) EXPECT_EQ(registry.Get(id), nullptr) << int(id);
    if (c.ok) {
      EXPECT_EQ(log.Contents(), "");
    } else {
      EXPECT_NE(log.Contents().find("Message handler is already added for channelID: "),
                std::string::npos)
          << log.Contents();
      EXPECT_NE(log.Contents().find("prefix=p2p"), std::string::npos) << log.Contents();
    }
  }
}

TEST(HandlerRegistry, ConflictLineNamesTheChannelInDecimal) {
  log::LogCapture log(Logger().logger());
  HandlerRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<ListedChannels>(std::vector<ChannelIDEnum>{12})));
  EXPECT_FALSE(registry.Register(std::make_shared<ListedChannels>(std::vector<ChannelIDEnum>{12})));
  EXPECT_NE(log.Contents().find("Message handler is already added for channelID: 12"),
            std::string::npos)
      << log.Contents();
  // A null handler is refused before the table is touched, and nothing is logged for it.
  EXPECT_FALSE(registry.Register(nullptr));
}

TEST(Vocabulary, ConnectionsOpenTwelveChannelsWithoutFive) {
  std::vector<ChannelIDEnum> opened(common::kConnectionChannelIDs.begin(),
                                    common::kConnectionChannelIDs.end());
  EXPECT_EQ(opened, (std::vector<ChannelIDEnum>{1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(common::ChannelIDCC, 5);
  EXPECT_EQ(common::ChannelIDOstrelVote, 12);
  EXPECT_EQ(common::ChannelIDAggregatedOstrelVotes, 13);
}

TEST(Vocabulary, SkipNimbarNodeLeavesOutTypeTwoOnly) {
  // Type 2 is skipped with the flag set and kept without it. The type 3 row would catch a rule
  // written as "2 or higher".
  struct Case {
    int64_t type;
    bool skipFlag;
    bool skipped;
  } cases[] = {
      {0, true, false},  {1, true, false},  {2, true, true},   {3, true, false},
      {0, false, false}, {1, false, false}, {2, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::SkipsPeer(c.skipFlag, static_cast<common::NodeType>(c.type)), c.skipped)
        << "type " << c.type << " flag " << c.skipFlag;
  }
}

}  // namespace
}  // namespace corvex::p2p
