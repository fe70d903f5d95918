#include "relay/common/setup_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/gelf/udp_receiver_test_util.h"
#include "platform/testkit/testkit.h"
#include "relay/common/buffer_logger.h"
#include "relay/common/config_defaults.h"
#include "relay/common/graylog_backend.h"
#include "relay/common/json_lines_test_util.h"
#include "relay/common/logger.h"
#include "relay/common/logger_names.h"
#include "relay/common/stack_log.h"

namespace corvex::relay::common {
namespace {

using corvex::testkit::ScopedEnv;
using gelf::testutil::Gunzip;
using gelf::testutil::UdpReceiver;
using nlohmann::json;

constexpr char kStreamID[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
constexpr char kPeerID[] = "QmPWR4jUykSn9J8LdnZdZBGa1qVCvp1sbspudnvUGBy97r";

// A node's logging set up against a collector on 127.0.0.1, with console lines captured.
// The loggers exist before the set-up, as the node makes them at program initialisation:
// "*" sets only loggers that exist, and later ones take the start-up level.
class SetupLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDefaultConfig(reader_);
    reader_.Set("remote_log_server", collector_.address());
    reader_.Set("log", "*:info");
    SetConsoleWriter([this](std::string_view line) { console_.emplace_back(line); });
  }
  void TearDown() override {
    SetEntryHook({});
    SetGL(nullptr);
    SetConsoleWriter({});
    SetConsoleEnabled(true);
  }
  void StartLogging() {
    auto r = SetupLog(reader_, kStreamID, kPeerID);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // The next GELF message the collector receives, reassembled and inflated.
  json NextGelf() {
    std::string joined;
    size_t count = 1;
    for (size_t i = 0; i < count; i++) {
      auto d = collector_.Receive();
      if (!d) return json{{"error", "no datagram " + std::to_string(i)}};
      if (i == 0 && d->substr(0, 2) == "\x1e\x0f") count = static_cast<uint8_t>((*d)[11]);
      joined += count > 1 ? d->substr(12) : *d;
    }
    auto text = Gunzip(joined);
    if (!text) return json{{"error", "not gzip"}};
    return json::parse(*text, nullptr, false);
  }

  Logger chat_{"Chat"}, pubsub_{"Pubsub"};
  config::Reader reader_;
  UdpReceiver collector_;
  std::vector<std::string> console_;
};

TEST_F(SetupLogTest, RingLinesOnlyWhenEnabledAndConsoleOnlyWhenEnabled) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  reader_.Set("std_log_enabled", false);
  reader_.Set("http_log_enabled", true);
  StartLogging();
  Logger chat("Chat");
  chat.Info("hello <world>");
  chat.Warn("ends with a line feed\n");
  EXPECT_TRUE(console_.empty()) << "std_log_enabled false writes no console line";
  std::string text = BL().String();
  std::regex form(R"(\d\d-\d\d \d\d:\d\d:\d\d\+0000 \[Chat\] info hello <world>\n)"
                  R"(\d\d-\d\d \d\d:\d\d:\d\d\+0000 \[Chat\] warn ends with a line feed\n)");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  json j = json::parse(BL().JSON());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["Data"].get<std::string>().back(), 'd');
  EXPECT_EQ(NextGelf()["short_message"], "[Chat] hello <world>") << "GELF goes on";

  // The flag is read for every entry.
  reader_.Set("http_log_enabled", false);
  reader_.Set("std_log_enabled", true);
  chat.Info("not in the ring");
  EXPECT_EQ(json::parse(BL().JSON()).size(), 2u);
}

TEST_F(SetupLogTest, ConsoleAndGelfGoOnWhileTheRingIsOff) {
  StartLogging();
  Logger chat("Chat");
  chat.Info("only out");
  EXPECT_EQ(BL().JSON(), "[]") << "the ring exists but stays empty";
  ASSERT_EQ(console_.size(), 1u);
  EXPECT_NE(console_[0].find("\tChat\t"), std::string::npos);
  EXPECT_EQ(NextGelf()["short_message"], "[Chat] only out");
}

TEST_F(SetupLogTest, RingTimeIsLocal) {
  ScopedEnv tz("TZ", "Asia/Kolkata");  // +0530 all year
  tzset();
  reader_.Set("http_log_enabled", true);
  StartLogging();
  Logger("Chat").Info("x");
  std::string line = BL().String();
  tzset();
  EXPECT_NE(line.find("+0530 [Chat] info x\n"), std::string::npos) << line;
}

TEST_F(SetupLogTest, GelfMessageMembersAndTheShortFullSplit) {
  StartLogging();
  auto before = std::time(nullptr);
  Logger("Chat").Info("  first line\nsecond line\n\n");
  json m = NextGelf();
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys, so the order is checked on the raw text by the interop test below.
  EXPECT_EQ(m["version"], "1.1");
  EXPECT_EQ(m["host"], kStreamID);
  EXPECT_EQ(m["short_message"], "[Chat]   first line");
  EXPECT_EQ(m["full_message"], "[Chat]   first line\nsecond line");
  EXPECT_GE(m["timestamp"].get<int64_t>(), before);
  EXPECT_TRUE(m["timestamp"].is_number_integer());
  EXPECT_EQ(m["level"], 6);
  EXPECT_EQ(m["facility"], "flarn");
  EXPECT_EQ(m["PeerID"], kPeerID);
  EXPECT_EQ(m["StreamID"], kStreamID);
  EXPECT_EQ(keys.size(), 9u);

  Logger("Chat").Error("one line only");
  json one = NextGelf();
  EXPECT_EQ(one["short_message"], "[Chat] one line only");
  EXPECT_FALSE(one.contains("full_message"));
  EXPECT_EQ(one["level"], 6) << "every entry has level 6";
}

TEST_F(SetupLogTest, AnEntryBelowItsLevelGoesNowhere) {
  reader_.Set("http_log_enabled", true);
  reader_.Set("log", "*:info,Pubsub:warn");
  StartLogging();
  Logger("Pubsub").Info("hidden");
  Logger("Pubsub").Warn("shown");
  EXPECT_EQ(console_.size(), 1u);
  EXPECT_EQ(json::parse(BL().JSON()).size(), 1u);
  EXPECT_EQ(NextGelf()["short_message"], "[Pubsub] shown") << "the hidden line was not shipped";
}

TEST_F(SetupLogTest, StartupLevelsItemsAndFailures) {
  Logger made_early("EarlyModule");
  {
    ScopedEnv lvl("IPFS_LOGGING", "debug");
    reader_.Set("log", "Pubsub:error");
    StartLogging();
  }
  EXPECT_EQ(made_early.level(), Level::kDebug);
  EXPECT_EQ(Logger("MadeAfterSetup").level(), Level::kDebug);
  EXPECT_EQ(Logger("Pubsub").level(), Level::kError);

  // The default list reaches every module's logger, made or not before the set-up.
  reader_.Set("log", "*:error,Pubsub:debug,Network:info,Media:info");
  StartLogging();
  for (auto name : kLoggerNames) {
    Level want = name == "Pubsub"                       ? Level::kDebug
                 : name == "Network" || name == "Media" ? Level::kInfo
                                                        : Level::kError;
    EXPECT_EQ(LoggerLevel(name), want) << name;
  }
  // The peer-to-peer stack's loggers are in the same registry under their own names: an
  // item naming one sets it and leaves "Network" alone, and its sink writes under its name.
  reader_.Set("log", "*:error,dht:debug");
  StartLogging();
  EXPECT_EQ(LoggerLevel("dht"), Level::kDebug);
  EXPECT_EQ(LoggerLevel("host"), Level::kError);
  EXPECT_EQ(LoggerLevel("nat"), Level::kError);
  EXPECT_EQ(LoggerLevel("Network"), Level::kError);
  const size_t lines = console_.size();
  StackLogSink(kDhtLogger)("bucket refreshed");
  StackLogSink(kHostLogger)("hidden at error");
  ASSERT_EQ(console_.size(), lines + 1);
  EXPECT_NE(console_.back().find("\tdht\t"), std::string::npos) << console_.back();
  EXPECT_NE(console_.back().find("bucket refreshed"), std::string::npos);

  // No collector when remote_log is off or the address is unusable; logging goes on.
  reader_.Set("remote_log", false);
  StartLogging();
  EXPECT_EQ(GL(), nullptr);
  reader_.Set("remote_log", true);
  reader_.Set("remote_log_server", "no port");
  StartLogging();
  EXPECT_EQ(GL(), nullptr);
  Logger("Chat").Error("still logs");
  EXPECT_FALSE(console_.empty());

  reader_.Set("log", "*:info,Chat:debug:extra");
  auto r = SetupLog(reader_, kStreamID, kPeerID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid log level setting: [Chat debug extra]");
}

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('0' + rng() % 75);
  return s;
}

// The datagrams the node sends, decoded by an independent receiver (Node's zlib and JSON
// reader): member order, one datagram for a short line, chunks for 20 KB, nothing for a
// message past 128 chunks.
TEST_F(SetupLogTest, IndependentReceiverReadsWhatTheNodeShips) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "node or tests/interop missing";
  StartLogging();
  Logger chat("Chat");
  chat.Info(std::string(192, 'a'));       // about 200 bytes: one datagram
  chat.Info("big\n", Noise(20000, 1));    // 20 KB of noise: chunked
  chat.Info("huge\n", Noise(300000, 2));  // more than 128 chunks: not sent
  chat.Info("after <the> oversized & one");
  std::string hex;
  size_t datagrams = 0;
  while (auto d = collector_.Receive(std::chrono::seconds(hex.empty() ? 20 : 3))) {
    hex += corvex::testkit::ToHex(*d) + "\n";
    datagrams++;
    if (d->find("\x1f\x8b") == 0 && datagrams > 2) break;  // the last, single datagram
  }
  auto r = corvex::testkit::RunNode("gelf_receiver.mjs", {}, hex);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<json> msgs = testutil::JsonLines(r.output);
  ASSERT_EQ(msgs.size(), 3u) << r.output;
  const json order = {"version", "host",     "short_message", "timestamp",
                      "level",   "facility", "PeerID",        "StreamID"};
  EXPECT_EQ(msgs[0]["keys"], order);
  EXPECT_EQ(msgs[0]["msg"]["short_message"], "[Chat] " + std::string(192, 'a'));
  EXPECT_LE(msgs[0]["compressed"].get<size_t>(), gelf::kMaxDatagram);
  json chunked_order = order;
  chunked_order.insert(chunked_order.begin() + 3, "full_message");
  EXPECT_EQ(msgs[1]["keys"], chunked_order);
  EXPECT_EQ(msgs[1]["msg"]["short_message"], "[Chat] big");
  EXPECT_EQ(msgs[1]["msg"]["full_message"].get<std::string>().size(), 7 + 4 + 20000u);
  EXPECT_GT(msgs[1]["compressed"].get<size_t>(), gelf::kMaxDatagram);
  EXPECT_EQ(msgs[2]["msg"]["short_message"], "[Chat] after <the> oversized & one");
  EXPECT_EQ(msgs[2]["msg"]["PeerID"], kPeerID);
  EXPECT_EQ(msgs[2]["msg"]["StreamID"], kStreamID);
}

}  // namespace
}  // namespace corvex::relay::common
