/*
 * Exercises the relay's loggers: level words and level items, loggers that share a name, the
 * building of messages, rate limiting, the console line, and the entries that end their caller. A
 * test that reads output makes a CapturedLog first, then a Logger, and sets that logger's level
 * before it logs. Levels belong to names, not to Logger objects, so a setting made by name reaches
 * loggers already made. Checks of process start and process exit run in death-test children, which
 * keeps their environment and exits apart from the other tests.
 */
#include "relay/common/logger.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "chain/log/logger.h"
#include "platform/testkit/testkit.h"
#include "relay/common/log_test_util.h"
#include "relay/common/setup_log.h"

namespace corvex::relay::common {
namespace {

using testutil::CapturedLog;

// An operand that records each time it is turned into text, so a test can prove that a withheld
// entry cost no formatting.
struct CountsFormatting {
  // Mutable because the formatter receives the operand by const reference.
  mutable int times = 0;
};

}  // namespace
}  // namespace corvex::relay::common

// A specialisation of a fmt template cannot be declared inside the test's own namespaces, so they
// are closed above and reopened below. Deriving from the string_view formatter supplies parse().
template <>
struct fmt::formatter<corvex::relay::common::CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const corvex::relay::common::CountsFormatting& c, fmt::format_context& ctx) const {
    c.times++;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace corvex::relay::common {
namespace {

// ParseLevel takes the exact word apart from case: " info" fails here because trimming is the work
// of ApplyLogLevels, which accepts " Media : warn ". "warning" is no alias of "warn".
TEST(LevelWords, ParseInAnyCaseAndEmptyIsInfo) {
  const std::vector<std::pair<const char*, std::optional<Level>>> cases = {
      {"debug", Level::kDebug}, {"INFO", Level::kInfo},     {"Warn", Level::kWarn},
      {"error", Level::kError}, {"dPanic", Level::kDPanic}, {"panic", Level::kPanic},
      {"FATAL", Level::kFatal}, {"", Level::kInfo},         {"warning", std::nullopt},
      {"trace", std::nullopt},  {" info", std::nullopt},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(ParseLevel(word), want) << word;
  EXPECT_EQ(LevelWord(Level::kDPanic), "dpanic");
}

// An unset or empty variable means error, although ParseLevel reads an empty word as info. A word
// that is no level gives info and fills the complaint.
TEST(StartupLevel, FromIpfsLogging) {
  std::string complaint;
  EXPECT_EQ(StartupLevel(nullptr, &complaint), Level::kError);
  EXPECT_EQ(StartupLevel("", &complaint), Level::kError);
  EXPECT_EQ(StartupLevel("Debug", &complaint), Level::kDebug);
  // Checked before the bad word is tried, so it covers the three calls above, which share the
  // string.
  EXPECT_TRUE(complaint.empty());
  EXPECT_EQ(StartupLevel("loud", &complaint), Level::kInfo);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(complaint.rfind("error setting log levels: ", 0), 0u) << complaint;
  EXPECT_EQ(complaint.back(), '\n');
}

// Before SetupLog, loggers already follow IPFS_LOGGING: a process started with it (a death
// test runs the binary afresh, with this environment) makes its loggers at that level.
TEST(StartupLevelDeathTest, LoggersStartAtTheLevelOfIpfsLogging) {
  // The "fast" style would only fork, and the child would inherit whatever start-up level this
  // process had already taken.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::pair<const char*, Level>> cases = {
      {"debug", Level::kDebug}, {"WARN", Level::kWarn}, {"loud", Level::kInfo}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    ::setenv("IPFS_LOGGING", value, 1);
    // The child reports through its exit status, 0 when the level matches. _Exit ends it at once,
    // without running static destructors.
    EXPECT_EXIT(std::_Exit(Logger("Before setup").level() == want ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
  }
  ::unsetenv("IPFS_LOGGING");
  EXPECT_EXIT(std::_Exit(Logger("Before setup").level() == Level::kError ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(ApplyLogLevels, ItemsInOrderStarForAllUnknownsIgnored) {
  // The loggers have to exist before the items are applied, because an item naming an unknown
  // logger is ignored and makes none.
  Logger pubsub("Pubsub"), media("Media"), chat("Chat");
  struct Case {
    const char* value;
    Level pubsub, media, chat;
  };
  // Items apply from left to right and a later one overwrites: "*:error,Pubsub:debug" leaves
  // Pubsub at debug, while the reverse order leaves it at error.
  const Case cases[] = {
      {"*:error,Pubsub:debug", Level::kDebug, Level::kError, Level::kError},
      {"Pubsub:debug,*:error", Level::kError, Level::kError, Level::kError},
      {" Media : warn ,Chat:", Level::kFatal, Level::kWarn, Level::kInfo},  // trimmed; "" is info
      {"*:loud,NoSuchLogger:debug,Chat:DEBUG", Level::kFatal, Level::kFatal, Level::kDebug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // No item in the table sets fatal, so a logger still at fatal afterwards was touched by none.
    // In the last row "*:loud" is skipped, and Pubsub and Media stay there.
    SetAllLevels(Level::kFatal);
    ASSERT_TRUE(ApplyLogLevels(c.value).has_value());
    EXPECT_EQ(pubsub.level(), c.pubsub);
    EXPECT_EQ(media.level(), c.media);
    EXPECT_EQ(chat.level(), c.chat);
  }
  EXPECT_FALSE(LoggerLevel("NoSuchLogger").has_value()) << "a level item makes no logger";

  // An item must split at colons into exactly two parts, and the error lists the parts found. The
  // trailing comma in "*:info," makes one more, empty item, which fails.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"a:b:c", "Invalid log level setting: [a b c]"},
      {"", "Invalid log level setting: []"},
      {"*:info,", "Invalid log level setting: []"},
      {"Pubsub", "Invalid log level setting: [Pubsub]"},
  };
  for (const auto& [value, want] : bad) {
    auto r = ApplyLogLevels(value);
    ASSERT_FALSE(r.has_value()) << value;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(Logger, LoggersOfOneNameShareALevelAndLaterOnesTakeTheSetLevel) {
  Logger a("SharedName");
  // Sets the loggers that exist and also the level that loggers made from now on start with.
  SetAllLevels(Level::kWarn);
  Logger later("MadeLater");
  EXPECT_EQ(later.level(), Level::kWarn);
  ASSERT_TRUE(SetLoggerLevel("SharedName", Level::kDebug));
  // A second Logger of the name sees the new level, and so does the older object a, checked next.
  EXPECT_EQ(Logger("SharedName").level(), Level::kDebug);
  EXPECT_TRUE(a.Enabled(Level::kDebug));
  EXPECT_FALSE(SetLoggerLevel("NeverMade", Level::kDebug));
}

TEST(Logger, PlainCallsJoinLikeSprintAndFormattedCallsFormat) {
  CapturedLog log;
  Logger l("Join");
  SetLoggerLevel("Join", Level::kDebug);
  const std::string peer = "QmPeer";
  l.Warn("unexpected message from ", peer);
  // A space goes between two neighbours only when neither is a string: 1 and 2 are parted, as are
  // 3.5 and true, but "a" joins 1 directly, giving "a1 2b3.5 true".
  l.Info("a", 1, 2, "b", 3.5, true);
  l.Info(7);
  l.Debugf("message with len={} exceeds limit {}", 10, 5);
  l.Error(Error("boom"));
  l.Errorf("failed: {}", Error("bad"));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "unexpected message from QmPeer", "a1 2b3.5 true", "7",
                                "message with len=10 exceeds limit 5", "boom", "failed: bad"}));
}

TEST(Logger, AnEntryBelowTheLevelReachesNoOutputAndIsNotFormatted) {
  CapturedLog log;
  Logger l("Gate");
  SetLoggerLevel("Gate", Level::kWarn);
  CountsFormatting counted;
  l.Info("hidden ", counted);
  l.Debugf("hidden {}", counted);
  // Covers both call forms: the level is tested before any operand is turned into text.
  EXPECT_EQ(counted.times, 0);
  EXPECT_TRUE(log.console.empty());
  EXPECT_TRUE(log.entries.empty());
  l.Warn("shown ", counted);
  EXPECT_EQ(counted.times, 1);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"shown counted"});
  EXPECT_EQ(log.console.size(), 1u);
}

TEST(Logger, LimitedEntriesSpendTheirKeysBudgetAndTheNextOneCarriesTheCount) {
  CapturedLog log;
  Logger l("Limited");
  SetLoggerLevel("Limited", Level::kInfo);
  // An hour is far longer than the loop, so no budget is refilled and exactly two entries per key
  // get out of the ten rounds.
  l.limiter().SetOptions({.burst = 2, .interval = std::chrono::hours(1)});
  CountsFormatting counted;
  for (int i = 0; i < 10; i++) {
    // An entry below the level must not spend the budget. If it did, this line and the first
    // warning would use up both places, and only one warning would appear.
    l.Limited("peer-a").Debug("below the level ", counted);
    l.Limited("peer-a").Warn("bad frame ", counted);
    // A new Logger on each round shows that the limiter is shared by name and not held by the
    // object.
    Logger("Limited").Limited("peer-b").Errorf("bad frame {}", i);
  }
  EXPECT_EQ(counted.times, 2) << "held-back entries were formatted";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"bad frame counted", "bad frame 0",
                                                      "bad frame counted", "bad frame 1"}));
  ASSERT_EQ(log.console.size(), 4u);
  EXPECT_NE(log.console[0].find("logger_test.cpp:"), std::string::npos)
      << "the caller's place: " << log.console[0];

  // Once an interval has passed, the next entry goes out with the count of those held back.
  l.limiter().SetOptions({.burst = 1, .interval = std::chrono::milliseconds(50)});
  l.Limited("peer-a").Warn("bad frame");
  int sent = 1;
  // Four messages came from the loop and the fifth from the warning just above, so the sixth is
  // the first one let through after the interval.
  ASSERT_TRUE(testkit::Eventually([&] {
    l.Limited("peer-a").Warn("bad frame");
    sent++;
    return log.Messages().size() == 6;
  }));
  // Of the warnings sent since the options changed, the first and the last went out and the rest
  // were held: 5 sent means 3 held. One held line takes the singular.
  const int held = sent - 2;
  EXPECT_EQ(log.Messages().back(), "bad frame (" + std::to_string(held) + " similar " +
                                       (held == 1 ? "line" : "lines") + " suppressed)");
}

TEST(Logger, ConsoleLineForm) {
  CapturedLog log;
  Logger l("Cmd");
  SetLoggerLevel("Cmd", Level::kDebug);
  l.Debug("d");
  l.Info("i");
  l.Warn("w");
  l.Error("e");
  // DPanic writes its entry and returns, unlike Panic, so the test goes on to count five lines.
  l.DPanic("p");
  ASSERT_EQ(log.console.size(), 5u);
  const char* colours[] = {"35", "34", "33", "31", "31"};
  const char* words[] = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC"};
  for (size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(log.console[i]);
    // regex_match needs the whole line to fit: time with milliseconds and zone, coloured level
    // word, logger name, place and message, parted by tabs and ended by a newline. The place keeps
    // only the last directory of the path, and the single dot stands for the one-letter messages.
    std::regex form(std::string(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t)") +
                    "\x1b\\[" + colours[i] + "m" + words[i] + "\x1b\\[0m" +
                    R"(\tCmd\tcommon/logger_test\.cpp:\d+\t.\n)");
    EXPECT_TRUE(std::regex_match(log.console[i], form));
  }
}

struct KeyMaterial {
  static constexpr bool kLogSecret = true;
  std::string text;
};

// Turns a call that would not compile into a false value. This works only while Info refuses the
// type in its declaration, since an error inside its body would stop the build instead.
template <class T>
concept PlainLoggable = requires(const Logger& l, const T& v) {
  l.Info("key: ", v);
};
template <class T>
concept FormatLoggable = requires(const Logger& l, const T& v) {
  l.Infof("key: {}", v);
};

// The secret rule of the chain's loggers holds here too: a type that declares itself a
// secret is no operand and no format argument, and reaches a line only when revealed.
TEST(Logger, SecretTypesDoNotCompileUnlessRevealed) {
  static_assert(!PlainLoggable<KeyMaterial>);
  static_assert(!FormatLoggable<KeyMaterial>);
  // These show that the concepts can hold, so the two refusals above come from the secret mark and
  // not from a malformed expression.
  static_assert(PlainLoggable<std::string> && FormatLoggable<int>);
  static_assert(PlainLoggable<log::Revealed<std::string>>);
  CapturedLog log;
  Logger l("Wallet");
  SetLoggerLevel("Wallet", Level::kInfo);
  std::string pub = "04ab";
  l.Infof("public key {}", log::Reveal(pub));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"public key 04ab"});
}

// A panic entry is written and ends the calling task whatever the logger's level: a
// caller goes on only as if the entry had aborted it, and the program never stops without
// the reason, also when the level is above panic.
TEST(Logger, APanicEntryIsWrittenAndEndsTheTaskAtEveryLevel) {
  // The order matches the array of names in the trace below, which is indexed by this value.
  enum Call { kPanic, kPanicf, kLog };
  struct Row {
    Level level;
    Call call;
  };
  const std::vector<Row> rows = {
      {Level::kDebug, kPanic},  {Level::kDebug, kPanicf}, {Level::kPanic, kPanic},
      {Level::kPanic, kPanicf}, {Level::kFatal, kPanic},  {Level::kFatal, kPanicf},
      {Level::kFatal, kLog},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("logger at {}, call {}", LevelWord(row.level),
                             std::array{"Panic", "Panicf", "Log"}[row.call]));
    CapturedLog log;
    Logger l("Ending");
    SetLoggerLevel("Ending", row.level);
    bool went_on = false;
    std::string what;
    try {
      if (row.call == kPanic) l.Panic("stop ", 1);
      if (row.call == kPanicf) l.Panicf("stop {}", 1);
      // The general call with a panic level has to end the task just as Panic does.
      if (row.call == kLog) l.Log(Level::kPanic, "stop ", 1);
      went_on = true;
    } catch (const log::PanicError& e) {
      what = e.what();
    }
    EXPECT_FALSE(went_on) << "the caller went on after the panic entry";
    // The exception carries the finished message, with its operands already joined.
    EXPECT_EQ(what, "stop 1");
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"stop 1"});
  }
}

TEST(Logger, FatalWritesThenExits) {
  // The pattern is matched against the child's stderr, so a pass shows that the entry was written
  // before the exit. The writer and level set inside these blocks change only the child.
  EXPECT_EXIT(
      {
        SetConsoleWriter({});
        Logger("Ending").Fatal("Invalid log level setting: [x]");
      },
      ::testing::ExitedWithCode(1), "FATAL.*Invalid log level setting: \\[x\\]");
  EXPECT_EXIT(
      {
        SetLoggerLevel("Ending", Level::kFatal);
        Logger("Ending").Fatalf("below {}", "nothing");
      },
      ::testing::ExitedWithCode(1), "below nothing");
}

}  // namespace
}  // namespace corvex::relay::common
