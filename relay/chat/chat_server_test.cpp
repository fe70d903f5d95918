// The chat rooms on one real Network on 127.0.0.1 and a real LevelDB store: the overlay hands
// the node's own publications to its own subscriptions, so raw bytes published on a room's
// topic reach the room's reader as a peer's would. Hostile lines (undecodable, not UTF-8,
// overlong, a flood) are refused or bounded and the room keeps working.
#include "relay/chat/chat_server.h"

#include <gtest/gtest.h>

#include <regex>

#include "chain/wallet/wallet_test_util.h"
#include "platform/testkit/testkit.h"
#include "relay/chat/log.h"
#include "relay/common/log_test_util.h"
#include "relay/common/proto/pb.h"
#include "relay/network/network_test_util.h"

namespace corvex::relay::chat {
namespace {

using namespace std::chrono_literals;
using corvex::testkit::Eventually;

// One node for a test. The network and the store are built before the chat server because it is
// handed raw pointers to both. The log capture is the first member, so it exists before the parts
// that log and is destroyed after them.
struct Rig {
  Rig() {
    network::testutil::EnsureIdentity();
    network::testutil::Configure(cfg, network::testutil::DeadBootstrap());
    network::NetworkOptions o;
    o.config = &cfg;
    o.nat = network::testutil::NoGateway();
    net = network::NewNetwork(sync::Context(), "0x00000000000000000000000000000000000000c4", o);
    net->Start();
    db = wallet::testutil::OpenStore(dir.str());
    chat = ChatServer::NewChatServer(sync::Context(), net.get(), nullptr, db.get());
  }
  // The chat server goes first, while the network and store behind its raw pointers still work,
  // and the store is closed last. JoinLeaveAndList has already stopped the network by this point,
  // so Stop has to bear a second call.
  ~Rig() {
    chat.reset();
    net->Stop();
    db->Close();
  }

  // Goes around SendChat, so its length limit does not apply and the caller decides every byte
  // that reaches the topic.
  void PublishRaw(const std::string& room, const std::vector<uint8_t>& bytes) {
    net->Publish(kTopicPrefix + room, bytes);
  }
  void PublishChat(const std::string& room, common::proto::Chat m) {
    PublishRaw(room, m.Marshal());
  }
  // Sends a marker line, again every 10 s until the room holds it (a busy subscription may
  // drop lines), so that every line published before it has been read.
  bool Settle(const std::string& room, const std::string& marker) {
    common::proto::Chat m;
    m.uuid = marker;
    m.body = marker;
    // Six tries of 10 s bound the wait at about a minute before the caller's assertion fails.
    for (int attempt = 0; attempt < 6; attempt++) {
      PublishChat(room, m);
      if (Eventually(
              [&] {
                // The first entry has to be the marker itself, so a result that holds only other
                // lines does not count as settled.
                auto got = chat->GetChat(room, marker);
                return got && !got->empty() && got->front().UUID == marker;
              },
              10s)) {
        return true;
      }
    }
    return false;
  }
  // An unknown room and an empty one both give an empty list; a test that must tell them apart
  // calls GetChat itself.
  std::vector<std::string> Bodies(const std::string& room) {
    std::vector<std::string> out;
    auto got = chat->GetChat(room, "");
    if (got) {
      for (const auto& e : *got) out.push_back(e.Body);
    }
    return out;
  }

  common::testutil::CapturedLog log;
  // The network is given this object's address, so it is declared before net and destroyed after
  // it.
  config::Reader cfg;
  std::shared_ptr<network::Network> net;
  // Declared before db, so the folder object outlives the store that was opened in it.
  testkit::TempDir dir;
  std::unique_ptr<backend::LDBDatabase> db;
  std::unique_ptr<ChatServer> chat;
};

// Looks once at what has been captured so far, at whatever level, and does not wait. Call it after
// Settle has shown that the lines in question were read.
bool Logged(common::testutil::CapturedLog& log, const std::string& part) {
  for (const auto& m : log.Messages()) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(ChatServer, SentLinesComeBackThroughTheRoom) {
  Rig rig;
  ASSERT_TRUE(rig.chat->Join("r1"));
  const std::string peer = rig.net->ID().ToString();
  ASSERT_TRUE(rig.chat->SendChat("r1", "hello"));
  // Publishing and reading run apart from each other, so the line may reach the buffer some time
  // after SendChat has returned.
  ASSERT_TRUE(Eventually([&] { return rig.Bodies("r1").size() == 1; }))
      << "step: our own line reaches our reader";
  auto got = rig.chat->GetChat("r1", "");
  ASSERT_TRUE(got);
  // A reference into got, which must stay unchanged until the last use of e; the later lookup
  // therefore goes into a variable of its own.
  const ChatEntry& e = got->front();
  EXPECT_EQ(e.Body, "hello");
  EXPECT_EQ(e.From, peer);
  EXPECT_EQ(e.ChannelID, "r1");
  // The form of a random (version 4) UUID: the third group opens with the version digit 4, and the
  // fourth with 8, 9, a or b for the variant.
  EXPECT_TRUE(std::regex_match(
      e.UUID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << e.UUID;
  auto sent = std::chrono::system_clock::now() - e.SentAt.time();
  // The absolute value also accepts a send time slightly ahead of the clock, and 120 s leaves room
  // for a slow run.
  EXPECT_LT(std::chrono::abs(sent), 120s);
  EXPECT_FALSE(e.ReceivedAt.IsZero());
  // The newest line's UUID gives exactly that line.
  auto one = rig.chat->GetChat("r1", e.UUID);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  ASSERT_TRUE(rig.chat->SetNickName("abc"));
  EXPECT_EQ(rig.chat->Name(), "abc." + peer);
  ASSERT_TRUE(rig.chat->SendChat("r1", "again"));
  ASSERT_TRUE(Eventually([&] { return rig.Bodies("r1").size() == 2; }));
  // The sender is the nickname, a dot and the peer ID, so the peer ID stays visible whatever name
  // is chosen. The first line was sent before there was a nickname and carried the peer ID alone.
  EXPECT_EQ(rig.chat->GetChat("r1", "")->back().From, "abc." + peer);
}

TEST(ChatServer, SendLimitCountsBytes) {
  Rig rig;
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  std::string two_byte, three_byte;
  for (int i = 0; i < 250; i++) two_byte += "\xc3\xa9";        // 250 characters, 500 bytes
  for (int i = 0; i < 167; i++) three_byte += "\xe2\x82\xac";  // 167 characters, 501 bytes
  // 500 bytes is the last accepted length. The three-byte case is the one that tells bytes from
  // characters: 167 characters are far below 500, but 167 * 3 = 501 bytes are over it.
  const Case cases[] = {{"500 bytes", std::string(500, 'a'), true},
                        {"501 bytes", std::string(501, 'a'), false},
                        {"500 bytes of 2-byte characters", two_byte, true},
                        {"167 characters, 501 bytes", three_byte, false},
                        {"empty", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = rig.chat->SendChat("nobody-here", c.body);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), "Text cannot be longger than 500 characters");
      EXPECT_TRUE(st.error().Is(ErrTextTooLong));
    }
  }
  // The room was never joined: the lines went out and no buffer holds them.
  auto got = rig.chat->GetChat("nobody-here", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Channel does not exist");
}

TEST(ChatServer, NicknameRuleAndRecord) {
  Rig rig;
  const std::string peer = rig.net->ID().ToString();
  EXPECT_EQ(rig.chat->Name(), peer) << "no nickname: the peer ID alone";
  struct Case {
    std::string nick;
    bool ok;
  };
  // A good name is a lower-case letter and then 2 to 19 more of a-z, 0-9 and underscore. "abc\n"
  // catches a pattern whose end anchor lets a final line feed through. The accepted names stand
  // first, so the refusals after them also show that a refused name leaves the last good one in
  // place.
  const Case cases[] = {{"abc", true},
                        {"a_1", true},
                        {"abcdefghijklmnopqrst", true},  // 20
                        {"ab", false},
                        {"Abc", false},
                        {"1ab", false},
                        {"_ab", false},
                        {"abcdefghijklmnopqrstu", false},  // 21
                        {"abc-d", false},
                        {"abc\n", false},
                        {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick);
    auto st = rig.chat->SetNickName(c.nick);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(),
                "Nickname must start with lower letter, contain only lower letters, numbers and "
                "underscore and between 3 and 20 characters long");
    }
  }
  // The last accepted one is in the store, under its key, as plain bytes.
  EXPECT_EQ(rig.chat->Name(), "abcdefghijklmnopqrst." + peer);
  auto raw = rig.db->Get(DAO::GetNicknameDBKey());
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), "abcdefghijklmnopqrst");
  // 14 is the length of the text alone: a closing zero byte must not become part of the key.
  EXPECT_EQ(DAO::GetNicknameDBKey().size(), 14u);
}

TEST(ChatServer, HostileLinesAreRefusedAndTheRoomGoesOn) {
  Rig rig;
  ASSERT_TRUE(rig.chat->Join("r"));
  common::proto::Chat ok;
  ok.uuid = "first";
  ok.channel = "r";
  ok.body = "fine";
  rig.PublishChat("r", ok);

  // 0x0a announces field 1 as a text and 0x05 gives it five bytes, but only one follows, hence the
  // "unexpected EOF" checked below.
  rig.PublishRaw("r", {0x0a, 0x05, 'x'});  // cut inside a text
  common::proto::Chat bad_utf8 = ok;
  bad_utf8.uuid = "bad-utf8";
  // 0xc3 opens a two-byte character and the text ends before its second byte.
  bad_utf8.body = "caf\xc3";
  rig.PublishChat("r", bad_utf8);
  common::proto::Chat bad_from = ok;
  bad_from.uuid = "bad-from";
  bad_from.from = "\xed\xa0\x80";  // a UTF-16 surrogate
  rig.PublishChat("r", bad_from);
  common::proto::Chat longest = ok;
  longest.uuid = "longest";
  // Exactly at the receive limit, so it must be kept; too_long below is one byte over and must be
  // dropped.
  longest.body = std::string(kMaxReceivedBody, 'b');
  rig.PublishChat("r", longest);
  common::proto::Chat too_long = ok;
  too_long.uuid = "too-long";
  too_long.body = std::string(kMaxReceivedBody + 1, 'b');
  rig.PublishChat("r", too_long);
  common::proto::Chat elsewhere = ok;
  elsewhere.uuid = "elsewhere";
  // The channel named inside the message differs from the topic it arrives on. It is filed under
  // the topic's room, and the entry still shows the name the message gave.
  elsewhere.channel = "other-room";
  elsewhere.body = "filed here";
  rig.PublishChat("r", elsewhere);
  ASSERT_TRUE(rig.Settle("r", "marker-1")) << "step: the room still reads after hostile lines";

  auto got = rig.chat->GetChat("r", "");
  ASSERT_TRUE(got);
  std::vector<std::string> uuids;
  for (const auto& e : *got) uuids.push_back(e.UUID);
  // The marker was published last, so the lines absent here were refused and are not merely late.
  // The order also shows that the kept lines stay in the order they were published.
  EXPECT_EQ(uuids, (std::vector<std::string>{"first", "longest", "elsewhere", "marker-1"}));
  EXPECT_EQ((*got)[2].ChannelID, "other-room");
  EXPECT_TRUE(Logged(rig.log, "Received invalid data: unexpected EOF"));
  EXPECT_TRUE(Logged(rig.log, "Received invalid data: text is not UTF-8"));
  EXPECT_TRUE(Logged(rig.log, "/chat/r: ignoring long message"));
  EXPECT_FALSE(rig.chat->GetChat("other-room", "")) << "no buffer made for the named room";
}

TEST(ChatServer, AFloodStaysWithinTheRing) {
  Rig rig;
  ASSERT_TRUE(rig.chat->Join("busy"));
  common::proto::Chat m;
  m.channel = "busy";
  m.body = std::string(400, 'f');
  for (int i = 0; i < 10000; i++) {
    m.uuid = "flood-" + std::to_string(i);
    rig.PublishChat("busy", m);
  }
  ASSERT_TRUE(rig.Settle("busy", "after-flood")) << "step: a line after the flood is read";
  auto got = rig.chat->GetChat("busy", "");
  ASSERT_TRUE(got);
  // An upper bound and not an exact size, because a busy subscription may drop lines and the
  // number that gets through varies.
  EXPECT_LE(got->size(), kChatBufferSize);
  EXPECT_EQ(got->back().UUID, "after-flood");
  ASSERT_TRUE(rig.chat->SendChat("busy", "still here"));
  // back() needs a non-empty list, which holds here because the room already has the "after-flood"
  // line.
  ASSERT_TRUE(Eventually([&] { return rig.Bodies("busy").back() == "still here"; }))
      << "step: our own line after the flood";
}

TEST(ChatServer, JoinLeaveAndList) {
  Rig rig;
  ASSERT_TRUE(rig.chat->Join("a"));
  ASSERT_TRUE(rig.chat->Join("a"));
  ASSERT_TRUE(rig.chat->Join("b"));
  auto rooms = rig.chat->List();
  // Sorted so that the test does not depend on the order in which List gives the rooms.
  std::sort(rooms.begin(), rooms.end());
  EXPECT_EQ(rooms, (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(rig.Settle("a", "kept"));
  // A second Join made no second reader: the line is filed once.
  EXPECT_EQ(rig.Bodies("a"), (std::vector<std::string>{"kept"}));

  // Leaving is the reader's normal end: it says so at debug level, never as an error.
  const auto level = common::LoggerLevel("Chat");
  // The reader's ending is logged at debug level, so that level must be on before Leave; the
  // earlier level is put back once the checks on the log are done.
  common::SetLoggerLevel("Chat", common::Level::kDebug);
  rig.chat->Leave("a");
  rig.chat->Leave("never-joined");
  EXPECT_EQ(rig.chat->List(), (std::vector<std::string>{"b"}));
  auto ended = [&](common::Level at) {
    // The reader's thread may be adding entries meanwhile, so the walk over them holds the log's
    // own lock.
    std::lock_guard lock(rig.log.mu_);
    for (const auto& e : rig.log.entries) {
      if (e.level == at && e.message.find("/chat/a: Failed to get next message") == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return ended(common::Level::kDebug); }))
      << "step: the left room's reader ends";
  // Checked only after the debug line has been seen, when the reader has ended; earlier, a missing
  // error would prove nothing.
  EXPECT_FALSE(ended(common::Level::kError));
  if (level) common::SetLoggerLevel("Chat", *level);
  EXPECT_EQ(rig.Bodies("a"), (std::vector<std::string>{"kept"})) << "the buffer stays";
  ASSERT_TRUE(rig.chat->Join("a"));
  ASSERT_TRUE(rig.Settle("a", "back"));
  // Joining again goes on with the old buffer, so the earlier line is still in front of the new
  // one.
  EXPECT_EQ(rig.Bodies("a"), (std::vector<std::string>{"kept", "back"}));

  // Once the overlay has stopped, a new room gets a buffer but no subscription.
  rig.net->Stop();
  EXPECT_FALSE(rig.chat->Join("late"));
  auto late = rig.chat->GetChat("late", "");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty());
  rooms = rig.chat->List();
  // List follows the subscriptions and not the buffers: "late" has a buffer by now and still must
  // not appear.
  EXPECT_EQ(std::count(rooms.begin(), rooms.end(), "late"), 0);
}

}  // namespace
}  // namespace corvex::relay::chat
