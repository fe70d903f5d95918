/*
 * Tests the loggers by the exact bytes they write. One test points standard error at a
 * pseudo-terminal and then at a file to check the module layout around its time stamp; others
 * write through BufferLogger into a string without a time, so whole lines can be compared. Counted
 * tells how often a value was formatted, which shows that dropped lines cost no formatting. Calls
 * that end the process run in gtest death tests.
 */
#include "chain/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "chain/log/sample.h"
#include "platform/testkit/testkit.h"

namespace corvex::log {
namespace {

// Points standard error at `fd` for the life of the object.
class StderrTo {
 public:
  // The old descriptor is duplicated before dup2 replaces it, so the destructor can put it back;
  // fd itself stays the caller's to close.
  explicit StderrTo(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// The logger stamps lines from std::chrono::system_clock; std::time() reads a coarser clock
// that can still show the previous second, so the bounds come from the same clock.
std::string LocalNow() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// Checks that `line` starts with `open` + a bracketed local time between `before` and
// `after`, then returns the rest.
std::string AfterTime(const std::string& line, const std::string& open, const std::string& before,
                      const std::string& after, const std::string& close) {
  EXPECT_EQ(line.rfind(open, 0), 0u) << line;
  // 19 is the length of "2024-05-01 12:00:00".
  std::string ts = line.substr(open.size(), 19);
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << ts;
  // The parts run from year to second with leading zeros, so comparing the texts compares the
  // times.
  EXPECT_LE(before, ts);
  EXPECT_LE(ts, after);
  std::string rest = line.substr(open.size() + 19);
  EXPECT_EQ(rest.rfind("]" + close, 0), 0u) << rest;
  return rest.substr(1 + close.size());
}

TEST(ModuleLogger, ExactLineOnTerminalAndInFile) {
  // A real terminal: a pseudo-terminal in raw mode, so the bytes come back unchanged.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios tio{};
  tcgetattr(slave, &tio);
  // Without raw mode the terminal could turn "\n" into "\r\n" on output.
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  std::string before = LocalNow();
  {
    StderrTo redirect(slave);
    GetLoggerForModule("sync").Info("started", {{"peers", 3}});
  }
  std::string after = LocalNow();
  std::string got;
  char buf[512];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = read(master, buf, sizeof buf);
    // An error or end of input stops the test here instead of looping for ever.
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  close(master);
  close(slave);
  // The level is padded to five columns, hence the extra space before INFO. Escape codes surround
  // the time, the level, the prefix and the key, but not the message or the value.
  EXPECT_EQ(AfterTime(got, "\x1b[90m[", before, after, "\x1b[0m"),
            " \x1b[32m INFO\x1b[0m\x1b[36m [sync]\x1b[0m started \x1b[32mpeers\x1b[0m=3\n");

  // A file: the same layout (it is forced), no escape sequences.
  corvex::testkit::TempDir dir;
  auto path = dir.path() / "log.txt";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  before = LocalNow();
  {
    StderrTo redirect(fd);
    auto sync = GetLoggerForModule("sync");
    sync.Info("started", {{"peers", 3}});
    sync.Debug("hidden at info", {{"x", 1}});
    sync.Warn("[p2p] stalled");  // the prefix field wins over the message's brackets
    // The standard logger took the same layout.
    Standard().WithField("prefix", "crypto").Error("bad sig", {{"v", 29}});
  }
  after = LocalNow();
  close(fd);
  std::string text = corvex::testkit::ReadFile(path);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(AfterTime(lines[0], "[", before, after, ""), "  INFO [sync] started peers=3\n");
  EXPECT_EQ(AfterTime(lines[1], "[", before, after, ""), "  WARN [sync] [p2p] stalled\n");
  EXPECT_EQ(AfterTime(lines[2], "[", before, after, ""), " ERROR [crypto] bad sig v=29\n");
}

// Counts how often a value was formatted.
std::atomic<int> formatted{0};
// It has a formatter but is neither a number, a text nor an Error, so FieldValue keeps a pointer
// to it and formats it only when the line is made.
struct Counted {};

}  // namespace
}  // namespace corvex::log

// A specialisation must stand in a namespace that encloses fmt, and before the first use of
// Counted as an argument, so the test namespace is closed here and opened again below. Parsing
// comes from the base; only format is replaced.
template <>
struct fmt::formatter<corvex::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const corvex::log::Counted&, fmt::format_context& ctx) const {
    corvex::log::formatted++;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace corvex::log {
namespace {

// The caller's pointer and the logger share one buffer, so lines can be read after the entry has
// written them.
Entry BufferLogger(std::shared_ptr<StringOutput>* out, Level level = Level::kInfo) {
  *out = std::make_shared<StringOutput>();
  auto f = std::make_shared<TextFormatter>();
  f->DisableTimestamp = true;
  return Entry(std::make_shared<Logger>(*out, f, level));
}

TEST(Logger, LinesBelowTheLevelFormatNothing) {
  std::shared_ptr<StringOutput> out;
  Entry e = BufferLogger(&out).WithField("prefix", "sync");
  formatted = 0;
  Counted c;
  e.Debug("hidden", {{"c", c}});
  e.Debugf("hidden {}", c);
  e.Trace("hidden", {{"c", c}});
  EXPECT_EQ(formatted.load(), 0);
  EXPECT_EQ(out->Contents(), "");
  e.Info("shown", {{"c", c}});
  e.Warnf("shown {}", c);
  EXPECT_EQ(formatted.load(), 2);
  EXPECT_EQ(out->Contents(),
            "level=info msg=shown c=counted prefix=sync\n"
            "level=warning msg=\"shown counted\" prefix=sync\n");
  out->Clear();
  // The level belongs to the logger, not the entry, so it changes for each entry over it.
  e.logger().SetLevel(Level::kDebug);
  e.Debug("now", {});
  e.logger().SetLevel(Level::kError);
  e.Warn("dropped");
  e.Error("kept");
  EXPECT_EQ(out->Contents(), "level=debug msg=now prefix=sync\nlevel=error msg=kept prefix=sync\n");
}

TEST(Logger, LimitedLinesSpendTheirKeysBudgetAndTheNextOneCarriesTheCount) {
  std::shared_ptr<StringOutput> out;
  Entry e = BufferLogger(&out).WithField("prefix", "p2p");
  // With an hour as the interval, each key gets just its three burst lines in this loop.
  e.logger().limiter().SetOptions({.burst = 3, .interval = std::chrono::hours(1)});
  formatted = 0;
  Counted c;
  for (int i = 0; i < 10; i++) {
    e.Limited("peer-a").Debug("below the level", {{"c", c}});
    e.Limited("peer-a").Warn("bad frame", {{"c", c}});
    e.Limited("peer-b").Warnf("bad frame {}", c);
  }
  // Three for each of the two keys. The ten Debug calls spend nothing, or peer-a would have had
  // fewer than three Warn lines left.
  EXPECT_EQ(formatted.load(), 6) << "held-back lines were formatted";
  EXPECT_EQ(out->Contents(),
            "level=warning msg=\"bad frame\" c=counted prefix=p2p\n"
            "level=warning msg=\"bad frame counted\" prefix=p2p\n"
            "level=warning msg=\"bad frame\" c=counted prefix=p2p\n"
            "level=warning msg=\"bad frame counted\" prefix=p2p\n"
            "level=warning msg=\"bad frame\" c=counted prefix=p2p\n"
            "level=warning msg=\"bad frame counted\" prefix=p2p\n");
  out->Clear();

  // Once an interval has passed, the next line goes out with the count of those held back.
  e.logger().limiter().SetOptions({.burst = 1, .interval = std::chrono::milliseconds(50)});
  // The loop above held back seven peer-a lines, yet the check below wants this line without a
  // count, so the test relies on SetOptions starting the budgets afresh.
  e.Limited("peer-a").Warn("bad frame");
  int sent = 1;
  ASSERT_TRUE(corvex::testkit::Eventually([&] {
    e.Limited("peer-a").Warn("bad frame");
    sent++;
    return out->Contents().find("suppressed=") != std::string::npos;
  })) << out->Contents();
  std::string text = out->Contents();
  ASSERT_EQ(text.rfind("level=warning msg=\"bad frame\" prefix=p2p\n", 0), 0u) << text;
  std::string last = text.substr(text.find('\n') + 1);
  // Of the calls counted in sent, the first and the last were written; with sent at 5, three were
  // held back.
  EXPECT_EQ(last, "level=warning msg=\"bad frame\" prefix=p2p suppressed=" +
                      std::to_string(sent - 2) + "\n");
}

TEST(Logger, BoundFieldsMergeAndKeepSecretsOut) {
  std::shared_ptr<StringOutput> out;
  Entry base = BufferLogger(&out);
  std::string mnemonic = "abandon abandon ability";
  Entry e = base.WithFields({{"node", "n1"}, {"mnemonic", mnemonic}}).WithField("node", "n2");
  // node=n3 holds for this line alone; the next one shows n2, so the call did not alter the entry.
  e.Info("m", {{"peer", "p"}, {"node", "n3"}});
  e.Info("m");
  // The temporary string may end with the statement because WithField keeps its text. base never
  // gained the fields bound in e, so they are absent here.
  base.WithField("seedKey", Reveal(std::string("visible"))).Info("m");
  EXPECT_EQ(out->Contents(),
            "level=info msg=m mnemonic=\"[redacted]\" node=n3 peer=p\n"
            "level=info msg=m mnemonic=\"[redacted]\" node=n2\n"
            "level=info msg=m seedKey=visible\n");
}

TEST(Logger, PanicWritesThenThrowsAndFatalExitsWithOne) {
  std::shared_ptr<StringOutput> out;
  Entry e = BufferLogger(&out);
  EXPECT_THROW(e.Panic("broken invariant", {{"n", 1}}), PanicError);
  EXPECT_EQ(out->Contents(), "level=panic msg=\"broken invariant\" n=1\n");
  // The statement runs in a child process, whose standard error must match the pattern.
  EXPECT_EXIT(GetLoggerForModule("node").Fatal("Failed to start node!"),
              ::testing::ExitedWithCode(1), R"(FATAL \[node\] Failed to start node!)");
  EXPECT_EXIT(GetLoggerForModule("node").Fatalf("db {}: {}", "main", "locked"),
              ::testing::ExitedWithCode(1), R"(FATAL \[node\] db main: locked)");
}

TEST(Logger, AnUncaughtPanicOnAnotherThreadEndsTheProcessWithTwo) {
  // A panic that leaves a task's thread: the line, then status 2, not an abort. (One that
  // reaches main is caught by the program's command line, which gives 2 as well.)
  EXPECT_EXIT(
      {
        EndProcessOnUncaughtPanic();
        std::thread([] { GetLoggerForModule("sync").Panic("broken on a task"); }).join();
      },
      ::testing::ExitedWithCode(2), R"(PANIC \[sync\] broken on a task)");
  // Any other exception still aborts.
  EXPECT_DEATH(
      {
        EndProcessOnUncaughtPanic();
        std::thread([] { throw std::logic_error("not a panic"); }).join();
      },
      "not a panic");
}

TEST(ModuleLogger, LevelTableWordsAndTheDefaultInfo) {
  struct Case {
    std::map<std::string, std::string> table;
    const char* module;
    Level want;
  };
  // The third row falls back to "*" because rpc has no entry of its own; "warning" and "trace" are
  // not table words and leave the level at info.
  const Case cases[] = {
      {{}, "sync", Level::kInfo},
      {{{"sync", "debug"}}, "sync", Level::kDebug},
      {{{"sync", "debug"}, {"*", "error"}}, "rpc", Level::kError},
      {{{"*", "warn"}}, "rpc", Level::kWarn},
      {{{"*", "panic"}}, "rpc", Level::kPanic},
      {{{"*", "fatal"}}, "rpc", Level::kFatal},
      {{{"*", "warning"}}, "rpc", Level::kInfo},
      {{{"*", "trace"}}, "rpc", Level::kInfo},
      {{{"rpc", ""}, {"*", "debug"}}, "rpc", Level::kInfo},
  };
  for (const auto& c : cases) {
    SetLogLevels(c.table);
    EXPECT_EQ(GetLoggerForModule(c.module).logger().GetLevel(), c.want) << c.module;
  }
  // The table is shared by the whole process, so it is emptied for the tests that follow.
  SetLogLevels({});
}

TEST(Sample, TakesDistinctMembersAndShufflesInPlace) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  // A size above the five names is cut to five, and a negative one gives an empty result.
  const struct {
    int size;
    size_t want;
  } cases[] = {{3, 3}, {10, 5}, {5, 5}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) {
    std::vector<std::string> list = names;
    auto got = Sample(list, c.size);
    ASSERT_EQ(got.size(), c.want);
    if (!got.empty()) {
      EXPECT_EQ(got.data(), list.data());  // a view of the caller's list
    }
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), c.want);
    std::set<std::string> all(list.begin(), list.end());
    EXPECT_EQ(all, std::set<std::string>(names.begin(), names.end()));
  }
  // Every member shows up first at some point: the permutation is not fixed.
  std::set<std::string> firsts;
  // For a fair shuffle the chance that a given name never comes first in 200 tries is 0.8^200,
  // about 4e-20, so bad luck will not fail the test.
  for (int i = 0; i < 200 && firsts.size() < 5; i++) {
    std::vector<std::string> list = names;
    firsts.insert(Sample(list, 1)[0]);
  }
  EXPECT_EQ(firsts.size(), 5u);
}

}  // namespace
}  // namespace corvex::log
