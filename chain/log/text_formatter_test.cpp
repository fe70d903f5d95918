/*
 * Compares formatted lines with their exact expected text, escape codes and spaces included. The
 * line tests pin the time zone, build a record around an in-memory output and pass it to a
 * formatter. The first Format call fixes the terminal flag and the quote character, so a case that
 * changes either needs a new formatter. Further tests cover redaction by name and by type, the
 * text of floating-point values, and several threads racing to the first use.
 */
#include "chain/log/text_formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace corvex::log {
namespace {

using std::chrono::system_clock;

// Sets the process's time zone for the life of the object (POSIX TZ rules need no
// zone database).
class ScopedTz {
 public:
  // The variable belongs to the whole process, so the old value is kept for the destructor. tzset
  // makes the C library take up the change, as localtime_r is not required to read TZ itself.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    // With no earlier value there is nothing to put back, so the variable is removed.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// 2024-05-01 12:00:00 UTC.
const system_clock::time_point kTime = system_clock::from_time_t(1714564800);

// Formats one record with an output that lives only for this call. The formatter looks at the
// output on its first use and keeps no pointer to it, so f may be passed in again, but `terminal`
// then has no effect.
std::string Line(TextFormatter& f, Level level, std::string_view msg,
                 std::initializer_list<Field> fields, bool terminal = false,
                 system_clock::time_point t = kTime) {
  StringOutput out(terminal);
  // The span points into the caller's braced list, which lives until the full expression
  // containing the call ends.
  Record r{t, level, msg, std::span<const Field>(fields.begin(), fields.size()), &out};
  return f.Format(r);
}

// A formatter with full timestamps that uses the terminal layout even into a file; colours still
// depend on the output. It is held by pointer because its once_flag can be neither copied nor
// moved.
std::shared_ptr<TextFormatter> Module() {
  auto f = std::make_shared<TextFormatter>();
  f->TimestampFormat = "%Y-%m-%d %H:%M:%S";
  f->FullTimestamp = true;
  f->ForceFormatting = true;
  return f;
}

TEST(TextFormatter, ModuleLayoutOnTerminalAndInFile) {
  ScopedTz tz("UTC0");
  {
    auto f = Module();
    // The codes are 90 grey for the time, 32 green for the level and the field key, 36 cyan for
    // the prefix, and 0 to reset. The padding space of " INFO" lies inside the colour, and the
    // value 3 has none.
    EXPECT_EQ(Line(*f, Level::kInfo, "started", {{"prefix", "sync"}, {"peers", 3}}, true),
              "\x1b[90m[2024-05-01 12:00:00]\x1b[0m \x1b[32m INFO\x1b[0m\x1b[36m [sync]\x1b[0m "
              "started \x1b[32mpeers\x1b[0m=3\n");
  }
  {
    auto f = Module();
    EXPECT_EQ(Line(*f, Level::kInfo, "started", {{"prefix", "sync"}, {"peers", 3}}, false),
              "[2024-05-01 12:00:00]  INFO [sync] started peers=3\n");
  }
}

TEST(TextFormatter, TerminalLayoutCases) {
  ScopedTz tz("UTC0");
  struct Case {
    const char* name;
    Level level;
    const char* msg;
    std::vector<Field> fields;
    const char* want;
  };
  const std::string err_text = "dial failed";
  const corvex::Error err(err_text);
  // WARN is preceded by two spaces, a separator and one column of padding, while ERROR fills its
  // five columns. "[]  hello" keeps both inner spaces because only a message that gave up a prefix
  // is trimmed. Keys sort by byte value, which puts "Alpha" ahead of the lower-case ones.
  const Case cases[] = {
      {"warn pads", Level::kWarn, "slow", {}, "[2024-05-01 12:00:00]  WARN slow\n"},
      {"error fills five", Level::kError, "bad", {}, "[2024-05-01 12:00:00] ERROR bad\n"},
      {"debug", Level::kDebug, "x", {}, "[2024-05-01 12:00:00] DEBUG x\n"},
      {"trace", Level::kTrace, "x", {}, "[2024-05-01 12:00:00] TRACE x\n"},
      {"fatal", Level::kFatal, "x", {}, "[2024-05-01 12:00:00] FATAL x\n"},
      {"bracket prefix",
       Level::kInfo,
       "[p2p]  connected ",
       {},
       "[2024-05-01 12:00:00]  INFO [p2p] connected\n"},
      {"empty brackets", Level::kInfo, "[]  hello", {}, "[2024-05-01 12:00:00]  INFO []  hello\n"},
      {"shortest run", Level::kInfo, "[a][b] c", {}, "[2024-05-01 12:00:00]  INFO [a] [b] c\n"},
      {"no line feed inside",
       Level::kInfo,
       "[a\nb] c",
       {},
       "[2024-05-01 12:00:00]  INFO [a\nb] c\n"},
      {"prefix field wins",
       Level::kInfo,
       "[p2p] x",
       {{"prefix", "crypto"}},
       "[2024-05-01 12:00:00]  INFO [crypto] [p2p] x\n"},
      {"sorted, prefix hidden",
       Level::kInfo,
       "m",
       {{"zeta", 1}, {"prefix", "store"}, {"Alpha", true}, {"beta", 2.5}, {"err", err}},
       "[2024-05-01 12:00:00]  INFO [store] m Alpha=true beta=2.5 err=dial failed zeta=1\n"},
      {"values unquoted",
       Level::kInfo,
       "m",
       {{"addr", "a b=c"}, {"empty", ""}},
       "[2024-05-01 12:00:00]  INFO m addr=a b=c empty=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Module();
    // Not a terminal, so the expected lines carry no colour codes.
    StringOutput out;
    Record r{kTime, c.level, c.msg, c.fields, &out};
    EXPECT_EQ(f->Format(r), c.want);
  }
}

TEST(TextFormatter, TerminalOptions) {
  ScopedTz tz("UTC0");
  {
    TextFormatter f;  // short time: whole seconds since start, four digits at least
    f.ForceFormatting = true;
    EXPECT_EQ(Line(f, Level::kInfo, "x", {}, false, BaseTimestamp() + std::chrono::seconds(42)),
              "[0042]  INFO x\n");
    // The 900 milliseconds are dropped, not rounded up, and six digits widen the brackets.
    EXPECT_EQ(Line(f, Level::kInfo, "x", {}, false,
                   BaseTimestamp() + std::chrono::seconds(123456) + std::chrono::milliseconds(900)),
              "[123456]  INFO x\n");
  }
  {
    TextFormatter f;
    f.ForceFormatting = true;
    f.DisableTimestamp = true;
    f.DisableUppercase = true;
    f.SpacePadding = 8;
    // The message is 3 bytes but 2 code points, so 8 - 2 = 6 spaces of padding and one separator
    // stand before k2. Counting bytes would leave one space fewer. The level word here is "warn",
    // where the plain layout writes "warning".
    EXPECT_EQ(Line(f, Level::kWarn, "h\xC3\xA9", {{"k2", 1}}), " warn h\xC3\xA9       k2=1\n");
  }
  {
    TextFormatter f;  // colours forced into a file, with a partial scheme of our own
    f.ForceFormatting = true;
    f.ForceColors = true;
    f.DisableTimestamp = true;
    ColorScheme scheme;  // the other six styles stay empty and take the defaults
    scheme.InfoLevelStyle = "magenta+b";
    scheme.PrefixStyle = "white+h";
    f.SetColorScheme(scheme);
    // The styles set above appear as 1;35 (bold magenta) on the level and the key n, and as 97
    // (bright white) on the prefix.
    EXPECT_EQ(Line(f, Level::kInfo, "m", {{"prefix", "rpc"}, {"n", 1}}),
              "\x1b[1;35m INFO\x1b[0m\x1b[97m [rpc]\x1b[0m m \x1b[1;35mn\x1b[0m=1\n");
    // DebugLevelStyle was left empty, so the default blue, 34, shows.
    EXPECT_EQ(Line(f, Level::kDebug, "m", {}), "\x1b[34mDEBUG\x1b[0m m\n");
  }
  {
    TextFormatter f;  // a terminal, but colours off
    f.DisableColors = true;
    f.DisableTimestamp = true;
    // The terminal output selects this layout by itself, without ForceFormatting.
    EXPECT_EQ(Line(f, Level::kError, "m", {{"a", 1}}, true), "ERROR m a=1\n");
  }
}

TEST(TextFormatter, PlainLayout) {
  ScopedTz tz("UTC0");
  struct Case {
    const char* name;
    Level level;
    const char* msg;
    std::vector<Field> fields;
    bool quote_empty;
    const char* quote;
    const char* want;
  };
  // An empty quote member leaves the default double quote in force. In this layout "prefix" is an
  // ordinary field, sorted and listed with the others. 1e+06 stays bare despite its '+' because it
  // is a number, and a quote character inside a message is copied as it is.
  const Case cases[] = {
      {"bare and quoted",
       Level::kInfo,
       "connected to peer",
       {{"peer", "node-1.example"}, {"addr", "1.2.3.4:30303"}, {"n", 3}, {"eq", "a=b"}},
       false,
       "",
       "time=\"2024-05-01T12:00:00Z\" level=info msg=\"connected to peer\" addr=\"1.2.3.4:30303\" "
       "eq=\"a=b\" n=3 peer=node-1.example\n"},
      {"warning word, prefix listed",
       Level::kWarn,
       "slow",
       {{"prefix", "p2p"}},
       false,
       "",
       "time=\"2024-05-01T12:00:00Z\" level=warning msg=slow prefix=p2p\n"},
      {"empty bare",
       Level::kInfo,
       "m",
       {{"e", ""}},
       false,
       "",
       "time=\"2024-05-01T12:00:00Z\" level=info msg=m e=\n"},
      {"empty quoted",
       Level::kInfo,
       "m",
       {{"e", ""}},
       true,
       "",
       "time=\"2024-05-01T12:00:00Z\" level=info msg=m e=\"\"\n"},
      {"no message, no fields",
       Level::kError,
       "",
       {},
       false,
       "",
       "time=\"2024-05-01T12:00:00Z\" level=error \n"},
      {"message without fields",
       Level::kDebug,
       "done",
       {},
       false,
       "",
       "time=\"2024-05-01T12:00:00Z\" level=debug msg=done\n"},
      {"own quote, nothing escaped",
       Level::kInfo,
       "say \"hi\"",
       {{"f", 1.0e6}},
       false,
       "'",
       "time='2024-05-01T12:00:00Z' level=info msg='say \"hi\"' f=1e+06\n"},
      {"non-text values never quoted",
       Level::kInfo,
       "m",
       {{"b", false}, {"u", 7u}, {"d", -0.25}},
       false,
       "",
       "time=\"2024-05-01T12:00:00Z\" level=info msg=m b=false d=-0.25 u=7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new formatter for each case, because an empty QuoteCharacter is filled in on first use and
    // then stays.
    TextFormatter f;
    f.QuoteEmptyFields = c.quote_empty;
    f.QuoteCharacter = c.quote;
    StringOutput out;
    Record r{kTime, c.level, c.msg, c.fields, &out};
    EXPECT_EQ(f.Format(r), c.want);
  }
}

TEST(TextFormatter, TimeForms) {
  {
    // POSIX rules give the offset to add to local time to reach UTC, so "CET-1" lies one hour east
    // and noon UTC reads 13:00.
    ScopedTz tz("CET-1");
    EXPECT_EQ(FormatTime(kTime, ""), "2024-05-01T13:00:00+01:00");
    EXPECT_EQ(FormatTime(kTime, "%Y-%m-%d %H:%M:%S"), "2024-05-01 13:00:00");
  }
  {
    // The positive 5:30 lies west of UTC: 12:00 less 5:30 is 06:30. The half hour checks the
    // minutes of a negative offset.
    ScopedTz tz("<-0530>5:30");
    EXPECT_EQ(FormatTime(kTime, ""), "2024-05-01T06:30:00-05:30");
  }
  {
    ScopedTz tz("UTC0");
    TextFormatter f;
    f.DisableTimestamp = true;
    EXPECT_EQ(Line(f, Level::kInfo, "m", {}), "level=info msg=m\n");
  }
}

TEST(TextFormatter, SecretFieldsAreRedactedUnlessRevealed) {
  ScopedTz tz("UTC0");
  auto f = Module();
  std::string pw = "hunter2";
  std::string pub = "04AB";
  // password, walletMnemonic and privKey are hidden by name, privKey even though its value is a
  // number. apiKeyFile is wrapped in Reveal, so its name is not checked.
  std::string line = Line(*f, Level::kInfo, "Using key",
                          {{"password", pw},
                           {"walletMnemonic", "abandon ability"},
                           {"privKey", 12345},
                           {"pubKey", pub},
                           {"apiKeyFile", Reveal(pub)},
                           {"address", "0x12"}});
  EXPECT_EQ(line,
            "[2024-05-01 12:00:00]  INFO Using key address=0x12 apiKeyFile=04AB "
            "password=[redacted] privKey=[redacted] pubKey=04AB walletMnemonic=[redacted]\n")
      << "a public key is shown without Reveal";
  TextFormatter plain;
  // The plain layout quotes the replacement because '[' is outside the bare characters; "s3cret"
  // itself would have needed no quotes.
  EXPECT_EQ(Line(plain, Level::kInfo, "m", {{"apiKey", "s3cret"}}),
            "time=\"2024-05-01T12:00:00Z\" level=info msg=m apiKey=\"[redacted]\"\n");
}

// A type that a FieldValue must refuse unless it is wrapped in Reveal, as the static_asserts below
// demand.
struct PrivateScalar {
  static constexpr bool kLogSecret = true;
  int d = 7;
};
struct Point {
  int x, y;
};

}  // namespace
}  // namespace corvex::log

// A specialisation of an fmt template has to be declared in a namespace enclosing fmt, so
// corvex::log is closed here and reopened below. It must also come before the first use that would
// instantiate it.
template <>
struct fmt::formatter<corvex::log::PrivateScalar> : fmt::formatter<int> {
  auto format(const corvex::log::PrivateScalar& s, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(s.d, ctx);
  }
};
template <>
struct fmt::formatter<corvex::log::Point> : fmt::formatter<std::string_view> {
  auto format(const corvex::log::Point& p, fmt::format_context& ctx) const {
    // Doubled braces print as single ones, so Point{1, 2} gives "{X:1 Y:2}".
    return fmt::format_to(ctx.out(), "{{X:{} Y:{}}}", p.x, p.y);
  }
};

namespace corvex::log {
namespace {

TEST(FieldValue, SecretTypesNeedRevealAndRecordsUseTheirFormatter) {
  // Checked at compile time: if the bare secret type became acceptable, this file would no longer
  // build.
  static_assert(!std::is_constructible_v<FieldValue, const PrivateScalar&>);
  static_assert(std::is_constructible_v<FieldValue, Revealed<PrivateScalar>>);
  static_assert(std::is_constructible_v<FieldValue, const Point&>);
  ScopedTz tz("UTC0");
  auto f = Module();
  PrivateScalar s;
  EXPECT_EQ(Line(*f, Level::kInfo, "m", {{"scalar", Reveal(s)}, {"at", Point{1, 2}}}),
            "[2024-05-01 12:00:00]  INFO m at={X:1 Y:2} scalar=7\n");
}

TEST(FieldValue, FloatText) {
  const struct {
    double d;
    const char* want;
  } cases[] = {{0, "0"},
               {3, "3"},
               {0.5, "0.5"},
               {-2.25, "-2.25"},
               {1e6, "1e+06"},
               {123456, "123456"},
               {1234567, "1.234567e+06"},
               {1e-4, "0.0001"},
               {1e-5, "1e-05"},
               {0.1, "0.1"},
               {1e21, "1e+21"},
               {55.2, "55.2"},
               {std::nan(""), "NaN"},
               {-1.0 / 0.0, "-Inf"}};
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(c.d, &out);
    EXPECT_EQ(out, c.want) << c.d;
  }
}

// Four threads race to the first Format of one formatter, so Init runs in one of them while the
// others may be waiting for it.
TEST(TextFormatter, ConcurrentFirstUseFormatsWholeLines) {
  auto f = Module();
  StringOutput out(true);
  // Declared after f and out, so it is destroyed first, and each jthread joins on destruction
  // before the objects it uses go away.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    // t is copied because the outer loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        std::vector<Field> fields = {{"t", t}, {"i", i}};
        Record r{system_clock::now(), Level::kInfo, "m", fields, &out};
        std::string line = f->Format(r);
        // Module forces the layout but not the colours, so a coloured key proves that this thread
        // saw is_terminal_ already set. A failed ASSERT leaves only this lambda, not the test.
        ASSERT_NE(line.find("\x1b[32mt\x1b[0m="), std::string::npos);
        ASSERT_EQ(line.back(), '\n');
      }
    });
  }
}

}  // namespace
}  // namespace corvex::log
