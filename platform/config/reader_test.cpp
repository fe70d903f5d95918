/*
 * Exercises the configuration reader through its public interface: which source wins for a key,
 * how config files are found and flattened, how text converts, and how secret values stay out of
 * dumps and errors. The table loops build a new Reader for each row, so no default, flag or file
 * carries over to the next. The state they share outside the Reader is the process environment,
 * which scoped objects change for one block at a time. File tests follow one order: write the
 * file, add its folder, call ReadInConfig, then look keys up.
 */
#include "platform/config/reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/config/flags.h"
#include "platform/testkit/testkit.h"

namespace corvex::config {
namespace {

using corvex::testkit::ScopedEnv;
using corvex::testkit::TempDir;
using corvex::testkit::WriteFile;

// Parses a real command line with CLI11, the way the programs do.
void ParseFlags(Reader* r, std::vector<std::string> args) {
  // A parse error throws out of this helper, since nothing here catches it, and so fails the test
  // that called it.
  CLI::App app("test");
  BindFlag(app, "--port", "port", "net.listen_port", r);
  BindFlag(app, "--config", "config path", "path.config", r);
  // CLI11 takes the first argument as the program name, so a placeholder stands before the real
  // flags.
  std::vector<const char*> argv = {"prog"};
  // The pointers borrow from `args`, which is taken by value and lives until the helper returns,
  // past the parse.
  for (auto& a : args) argv.push_back(a.c_str());
  app.parse(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
}

// One row of the precedence table. An empty optional leaves that source out altogether, which for
// `env` differs from "": the first means no variable, the second a variable that exists but is
// empty.
struct PrecedenceCase {
  const char* name;
  const char* prefix;               // environment prefix, "" for none
  std::optional<const char*> def;   // default registered
  std::optional<const char*> file;  // value in config.yaml
  std::optional<const char*> env;   // the variable (prefix applied), "" = empty
  std::optional<const char*> flag;  // --port on the command line
  std::optional<const char*> set;   // explicit Set
  const char* want;
  Source want_source;
};

// Rows stack the sources one on another and give each a different number, so the value read
// already tells which source won. With 6666 as default, 7000 in the file and 7100 in the
// environment, the answer must be 7100.
TEST(ReaderPrecedence, FirstSourceHoldingAValueWins) {
  const PrecedenceCase cases[] = {
      {"nothing", "", {}, {}, {}, {}, {}, "", Source::kNone},
      {"default only", "", "6666", {}, {}, {}, {}, "6666", Source::kDefault},
      {"file over default", "", "6666", "7000", {}, {}, {}, "7000", Source::kFile},
      {"file without default", "", {}, "7000", {}, {}, {}, "7000", Source::kFile},
      {"env over file", "", "6666", "7000", "7100", {}, {}, "7100", Source::kEnvironment},
      {"empty env is unset", "", "6666", "7000", "", {}, {}, "7000", Source::kFile},
      {"empty env, no file", "", "6666", {}, "", {}, {}, "6666", Source::kDefault},
      {"flag over env", "", "6666", "7000", "7100", "7200", {}, "7200", Source::kFlag},
      {"flag over default", "", "6666", {}, {}, "7200", {}, "7200", Source::kFlag},
      {"set over flag", "", "6666", "7000", "7100", "7200", "7300", "7300", Source::kSet},
      {"prefixed env over file",
       "CVXT",
       "6666",
       "7000",
       "7100",
       {},
       {},
       "7100",
       Source::kEnvironment},
      {"prefixed empty env", "CVXT", "6666", "7000", "", {}, {}, "7000", Source::kFile},
      {"prefixed flag wins", "CVXT", "6666", "7000", "7100", "7200", {}, "7200", Source::kFlag},
  };
  // The same key is looked up in each row, and only the sources that the row names are filled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Reader r;
    r.SetEnvPrefix(c.prefix);
    // Dots turn into underscores and an underscore already in the key stays: `net.listen_port`
    // gives NET_LISTEN_PORT, or CVXT_NET_LISTEN_PORT behind the prefix CVXT.
    std::string var = std::string(c.prefix).empty() ? "NET_LISTEN_PORT"
                                                    : std::string(c.prefix) + "_NET_LISTEN_PORT";
    EXPECT_EQ(r.EnvName("net.listen_port"), var);
    // The unprefixed variable must never reach a prefixed reader.
    ScopedEnv other(std::string(c.prefix).empty() ? "CVXT_NET_LISTEN_PORT" : "NET_LISTEN_PORT",
                    "9999");
    ScopedEnv env(var, c.env ? std::optional<std::string>(*c.env) : std::nullopt);
    // Values are registered as text, so GetString below compares them without a number conversion
    // in between.
    if (c.def) r.SetDefault("net.listen_port", *c.def);
    if (c.file)
      WriteFile(dir.path() / "config.yaml", std::string("net:\n  listen_port: ") + *c.file + "\n");
    r.AddConfigPath(dir.str());
    auto read = r.ReadInConfig();
    // A row without a file gets an error here and goes on: the other sources must still answer
    // after a failed read.
    EXPECT_EQ(read.has_value(), c.file.has_value());
    if (c.flag) {
      ParseFlags(&r, {"--port", *c.flag});
    } else {
      ParseFlags(&r, {"--config", dir.str()});  // another bound flag changes nothing here
    }
    if (c.set) r.Set("net.listen_port", *c.set);
    EXPECT_EQ(r.GetString("net.listen_port"), c.want);
    EXPECT_EQ(r.SourceOf("net.listen_port"), c.want_source);
    // A default alone counts as set: "default only" expects true, and just the row "nothing"
    // expects false.
    EXPECT_EQ(r.IsSet("net.listen_port"), c.want_source != Source::kNone);
  }
}

// Both defaults are integers while the variable is text, so GetInt has to give a number from
// either form.
TEST(ReaderPrecedence, LaterDefaultReplacesEarlierAndEnvIsReadAtLookup) {
  Reader r;
  r.SetDefault("node.type", 1);
  r.SetDefault("node.type", 2);
  EXPECT_EQ(r.GetInt("node.type"), 2);
  {
    // The variable lives only for this block. The lookup after it must fall back to 2, which a
    // Reader that kept the 5 from its earlier lookup would fail.
    ScopedEnv env("NODE_TYPE", "5");
    EXPECT_EQ(r.GetInt("node.type"), 5);
  }
  EXPECT_EQ(r.GetInt("node.type"), 2);
}

// The same settings are written in five ways, and one set of expectations holds for all of them.
// The port is quoted in some and a bare number in others, yet must read as both "17888" and 17888.
TEST(ReaderFile, NestedTablesBecomeDottedKeysInEveryFormat) {
  struct Case {
    const char* file;
    const char* text;
  };
  // The two TOML rows cover different spellings of one structure: table headers in the first,
  // dotted keys and an inline table in the second, where 5e-1 is again 0.5.
  const Case cases[] = {
      {"config.yaml",
       "p2p:\n  maxNumPeers: 8\n  seeds: [a:1, b:2]\nrpc:\n  enabled: true\n  port: \"17888\"\n"
       "gc:\n  ratio: 0.5\nlog: '*:info'\nempty:\n"},
      {"config.yml",
       "p2p:\n  maxNumPeers: 8\n  seeds:\n    - a:1\n    - b:2\nrpc:\n  enabled: true\n"
       "  port: 17888\ngc:\n  ratio: 0.5\nlog: '*:info'\n"},
      {"config.json",
       R"({"p2p": {"maxNumPeers": 8, "seeds": ["a:1", "b:2"]}, "rpc": {"enabled": true,
           "port": "17888"}, "gc": {"ratio": 0.5}, "log": "*:info", "empty": null})"},
      // TOML has no null: "empty" is simply not set.
      {"config.toml",
       "log = '*:info'\n[p2p]\nmaxNumPeers = 8\nseeds = [\"a:1\", 'b:2']\n"
       "[rpc]\nenabled = true\nport = 17888\n[gc]\nratio = 0.5\n"},
      {"config.toml",
       "log = \"*:info\"\np2p.maxNumPeers = 8\np2p.seeds = ['a:1', 'b:2']\n"
       "rpc = { enabled = true, port = \"17888\" }\ngc.ratio = 5e-1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    WriteFile(dir.path() / c.file, c.text);
    Reader r;
    // Registered before the read so that a null has something to override. If `empty:` were stored
    // as an empty text, the last check would see "" instead of "kept".
    r.SetDefault("empty", "kept");
    r.AddConfigPath(dir.str());
    auto path = r.ReadInConfig();
    // Must stop the test on failure, since the lines below dereference `path`.
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, (dir.path() / c.file).string());
    EXPECT_EQ(r.ConfigFileUsed(), *path);
    EXPECT_EQ(r.GetInt("p2p.maxNumPeers"), 8);
    EXPECT_EQ(r.GetInt("P2P.MAXNUMPEERS"), 8);  // keys match in any case
    EXPECT_EQ(r.GetStringList("p2p.seeds"), (StringList{"a:1", "b:2"}));
    EXPECT_TRUE(r.GetBool("rpc.enabled"));
    EXPECT_EQ(r.GetString("rpc.port"), "17888");
    EXPECT_EQ(r.GetInt("rpc.port"), 17888);
    EXPECT_DOUBLE_EQ(r.GetDouble("gc.ratio"), 0.5);
    EXPECT_EQ(r.GetString("log"), "*:info");
    EXPECT_EQ(r.GetString("empty"), "kept");  // a null in the file sets nothing
  }
}

// Three parts: which file wins when several are present, what happens when none has a known
// extension, and how malformed or oversized files are refused.
TEST(ReaderFile, SearchOrderMissingAndBrokenFiles) {
  // json, then toml, then yaml and yml: the first present is read.
  const std::pair<std::vector<const char*>, const char*> orders[] = {
      {{"yml", "yaml", "toml", "json"}, "json"},
      {{"yml", "yaml", "toml"}, "toml"},
      {{"yml", "yaml"}, "yaml"},
  };
  // Each row drops the winner of the row before, which brings the next format in the order to the
  // top. Files are written in the reverse of that order, so creation order cannot produce the
  // expected result.
  for (const auto& [present, want] : orders) {
    SCOPED_TRACE(want);
    TempDir dir;
    for (const char* ext : present) {
      const std::string e = ext;
      // Each file stores its own extension under `a`, so the value read back names the file that
      // was chosen.
      WriteFile(dir.path() / ("config." + e), e == "json"   ? R"({"a": "json"})"
                                              : e == "toml" ? "a = 'toml'\n"
                                                            : "a: " + e + "\n");
    }
    Reader r;
    r.AddConfigPath(dir.str());
    ASSERT_TRUE(r.ReadInConfig());
    EXPECT_EQ(r.GetString("a"), want);
  }
  {
    TempDir dir;
    WriteFile(dir.path() / "config.ini", "a = ini\n");  // not a format we read
    Reader r;
    r.SetDefault("a", "default");
    r.AddConfigPath(dir.str());
    auto read = r.ReadInConfig();
    ASSERT_FALSE(read);
    // The error has to name the searched folder, so that a user can see where the file was
    // expected.
    EXPECT_NE(read.error().message().find(dir.str()), std::string::npos);
    EXPECT_EQ(r.GetString("a"), "default");
  }
  // `want` is a part of the error message, not the whole, so positions and paths may vary around
  // it.
  struct Broken {
    const char* file;
    std::string text;
    const char* want;
  };
  // These documents are well formed but about 100 levels deep, so the limit of 64 is what must
  // refuse them, not a syntax error.
  std::string deep_json, deep_yaml;
  for (int i = 0; i < 100; i++) deep_json += "{\"k\":";
  deep_json += "1" + std::string(100, '}');
  for (int i = 0; i < 100; i++) deep_yaml += std::string(i * 2, ' ') + "k:\n";
  deep_yaml += std::string(200, ' ') + "v: 1\n";
  // A dotted key nests without any brackets: one "k" and a hundred ".k" make 101 parts on a single
  // line.
  std::string deep_toml = "k";
  for (int i = 0; i < 100; i++) deep_toml += ".k";
  deep_toml += " = 1\n";
  // Each level names the one below it ten times: 10^9 settings from a few hundred bytes.
  std::string laughs = "l0: &l0 {a: hunter2-secret, b: x}\n";
  // Level 1 reads `l1: &l1 {k0: *l0, k1: *l0, ...}`. As l0 holds two settings, l1 expands to 20
  // and l2 to 200, so the expansion has to be bounded while it runs.
  for (int i = 1; i <= 9; i++) {
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {";
    for (int j = 0; j < 10; j++) {
      laughs +=
          (j ? ", " : "") + std::string("k") + std::to_string(j) + ": *l" + std::to_string(i - 1);
    }
    laughs += "}\n";
  }
  // Rows that contain "hunter2" also check that a parser message does not quote the file. The
  // value 1e999 is valid JSON syntax but exceeds the range of a double.
  const Broken broken[] = {
      {"config.json", R"({"wallet": {"password": "hunter2-secret", })", "invalid JSON at byte"},
      {"config.yaml", "wallet:\n  password: hunter2-secret\n bad: [\n", "invalid YAML at line"},
      {"config.json", R"(["hunter2-secret"])", "top level of the file is not a table"},
      {"config.yaml", "- hunter2-secret\n", "top level of the file is not a table"},
      {"config.json", deep_json, "nested deeper than 64 levels"},
      {"config.json", R"({"password": "hunter2", "n": 1e999})",
       "invalid JSON: a value out of range"},
      {"config.yaml", deep_yaml, "nested deeper than 64 levels"},
      {"config.yaml", laughs, "expands to too many settings"},
      {"config.toml", "[wallet]\npassword = 'hunter2-secret\n", "invalid TOML at line 2"},
      {"config.toml", "password = 'hunter2-secret'\npassword = 'x'\n", "invalid TOML at line 2"},
      {"config.toml", deep_toml, "nested deeper than 64 levels"},
  };
  for (const auto& b : broken) {
    // Cut to 40 characters because the generated documents are long.
    SCOPED_TRACE(b.text.substr(0, 40));
    TempDir dir;
    WriteFile(dir.path() / b.file, b.text);
    Reader r;
    // Registered under the same key that some broken files set, so a partly applied file would
    // show as a changed value.
    r.SetDefault("wallet.password", "default-pw");
    r.AddConfigPath(dir.str());
    auto read = r.ReadInConfig();
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(b.want), std::string::npos) << read.error().message();
    // Searches for the shared stem "hunter2", which matches both spellings used in the table.
    EXPECT_EQ(read.error().message().find("hunter2"), std::string::npos) << read.error().message();
    EXPECT_EQ(r.GetString("wallet.password"), "default-pw");  // earlier values stay
    EXPECT_TRUE(r.ConfigFileUsed().empty());
  }
}

// Goes through the text forms of booleans, integers and durations, then values registered with a
// type. The TryGet form tells a refused text from a real zero; the plain getter gives false or 0
// for both.
TEST(ReaderGetters, ConvertFromTextTheWayEveryKeyIsRead) {
  struct BoolCase {
    const char* text;
    std::optional<bool> want;  // nullopt: refused
  };
  const BoolCase bools[] = {
      {"1", true},           {"t", true},
      {"T", true},           {"TRUE", true},
      {"true", true},        {"True", true},
      {"0", false},          {"f", false},
      {"F", false},          {"FALSE", false},
      {"false", false},      {"False", false},
      {"yes", std::nullopt}, {"tRUE", std::nullopt},
      {"2", std::nullopt},   {" true", std::nullopt},
  };
  for (const auto& c : bools) {
    SCOPED_TRACE(c.text);
    // No prefix is set, so `cvx.flag` is read from CVX_FLAG.
    ScopedEnv env("CVX_FLAG", c.text);
    Reader r;
    auto got = r.TryGetBool("cvx.flag");
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
    if (!c.want) {
      EXPECT_FALSE(r.GetBool("cvx.flag"));
      // The message names the source, the key and the rejected text; the text may appear because
      // `cvx.flag` is no secret name.
      EXPECT_EQ(got.error().message(), std::string("config: environment value of cvx.flag \"") +
                                           c.text + "\" is not a boolean");
    }
  }
  struct IntCase {
    const char* text;
    std::optional<int64_t> want;
  };
  // The two long numbers sit on either side of the int64_t limit: the largest value is accepted,
  // and one more is refused rather than clamped or wrapped.
  const IntCase ints[] = {{"42", 42},
                          {"+42", 42},
                          {"-7", -7},
                          {"0", 0},
                          {"9223372036854775807", INT64_MAX},
                          {"9223372036854775808", {}},
                          {"0x10", {}},
                          {"4.5", {}},
                          {"", {}},
                          {"12 ", {}}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    Reader r;
    // Given as a flag because an empty environment variable counts as unset, so the "" row would
    // never reach the conversion.
    r.SetFlag("n", c.text);
    auto got = r.TryGetInt("n");
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  struct DurCase {
    const char* text;
    std::optional<int64_t> want_ns;
  };
  // A bare number counts nanoseconds, so "1500" is 1500. Units add up: "2h45m" is 165 minutes, or
  // 9,900 seconds. "1s2" is refused because its last number has no unit after another part had
  // one.
  const DurCase durs[] = {{"300ms", 300'000'000},
                          {"1.5h", 5'400'000'000'000},
                          {"2h45m", 9'900'000'000'000},
                          {"-1s", -1'000'000'000},
                          {"10us", 10'000},
                          {"0", 0},
                          {"1500", 1500},
                          {"5", 5},
                          {"1d", {}},
                          {"ms", {}},
                          {"", {}},
                          {"1s2", {}}};
  for (const auto& c : durs) {
    SCOPED_TRACE(c.text);
    Reader r;
    r.SetFlag("d", c.text);
    auto got = r.TryGetDuration("d");
    ASSERT_EQ(got.has_value(), c.want_ns.has_value());
    if (c.want_ns) {
      EXPECT_EQ(got->count(), *c.want_ns);
    }
  }
  Reader r;
  r.SetDefault("timeout", std::chrono::seconds(60));
  r.SetDefault("peers", 64);
  // Runs of blanks and tabs separate the items: the double space must not yield an empty item.
  r.SetDefault("seeds", "a:1  b:2\tc:3");
  r.SetDefault("neg", -1);
  EXPECT_EQ(r.GetDuration("timeout"), std::chrono::seconds(60));
  EXPECT_EQ(r.GetUint("peers"), 64u);
  EXPECT_EQ(r.GetString("peers"), "64");
  EXPECT_EQ(r.GetStringList("seeds"), (StringList{"a:1", "b:2", "c:3"}));
  // A negative number is refused as unsigned instead of wrapping to a huge value, so GetUint then
  // reads 0.
  EXPECT_FALSE(r.TryGetUint("neg"));
  EXPECT_EQ(r.GetUint("neg"), 0u);
  EXPECT_EQ(r.GetInt("absent.key"), 0);
  EXPECT_EQ(r.GetString("absent.key"), "");
  // This is twice the int64_t maximum plus one, so the text must be parsed as unsigned directly.
  r.SetFlag("big", "18446744073709551615");
  EXPECT_EQ(r.GetUint("big"), UINT64_MAX);
}

// The dump covers secrets from a default, the environment and a flag, with `p2p.port` beside them
// to show that ordinary values stay readable.
TEST(ReaderSecrets, ValuesOfSecretKeysAreNeverShown) {
  ScopedEnv env("WALLET_PASSWORD", "hunter2-from-env");
  Reader r;
  r.SetDefault("wallet.password", "plorkit");
  r.SetDefault("wallet.mnemonic", "abandon abandon ability");
  r.SetDefault("node.privKey", "0xdeadbeefcafe");
  r.SetDefault("p2p.port", 7001);
  r.SetFlag("rpc.apiKey", "not-a-number");
  std::string dump = r.DebugString();
  // Lines come sorted under the folded key, `node.privKey` as `node.privkey`. The password is
  // listed once, with the environment as its winning source.
  EXPECT_EQ(dump,
            "node.privkey = [redacted] (default)\n"
            "p2p.port = 7001 (default)\n"
            "rpc.apikey = [redacted] (flag)\n"
            "wallet.mnemonic = [redacted] (default)\n"
            "wallet.password = [redacted] (environment)\n");
  EXPECT_EQ(r.GetString("wallet.password"), "hunter2-from-env");  // reading is unaffected
  auto bad = r.TryGetInt("rpc.apiKey");
  ASSERT_FALSE(bad);
  // The key keeps the case the caller used, but the rejected text is left out; the `p2p.port`
  // error below includes it.
  EXPECT_EQ(bad.error().message(), "config: flag value of rpc.apiKey is not an integer");
  r.SetFlag("p2p.port", "x7");
  EXPECT_EQ(r.TryGetInt("p2p.port").error().message(),
            "config: flag value of p2p.port \"x7\" is not an integer");
}

}  // namespace
}  // namespace corvex::config
