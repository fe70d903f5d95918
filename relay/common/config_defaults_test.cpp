/*
 * Checks the registered defaults and the order in which other sources override them. StartUp takes
 * a fresh reader through the start-up steps, and each test then asks that reader for values. The
 * first test gives it no arguments and looks at the defaults; the second adds a file, flags and
 * environment variables, one table case at a time. The environment belongs to the whole process,
 * so variables must be in place before StartUp runs and stay until the values are read.
 */
#include "relay/common/config_defaults.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/config/flags.h"
#include "platform/testkit/testkit.h"
#include "relay/common/addrs.h"

namespace corvex::relay::common {
namespace {

using corvex::testkit::ScopedEnv;
using corvex::testkit::TempDir;
using corvex::testkit::WriteFile;

// The start-up's configuration steps as the relay node takes them: defaults, the FLARN
// prefix, the flags "config", "data" and "address", the file "config" in `path.config`
// only, then the `path.data` rule.
void StartUp(config::Reader* r, std::vector<std::string> args) {
  InitDefaultConfig(*r);
  r->SetEnvPrefix(std::string(kEnvPrefix));
  CLI::App app("flarn");
  config::BindFlag(app, "--config", "config path", "path.config", r);
  config::BindFlag(app, "--data", "data path", "path.data", r);
  config::BindFlag(app, "--address", "wallet address", "wallet.address", r);
  std::vector<const char*> argv = {"flarn"};
  // These pointers lead into args, which is taken by value and so lives until the parse is over.
  for (auto& a : args) argv.push_back(a.c_str());
  app.parse(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
  // The folder is asked for only after the prefix is set and the flags are parsed, so that
  // --config or FLARN_PATH_CONFIG can name it. A path.config inside the file comes too late to
  // move the search.
  r->AddConfigPath(r->GetString("path.config"));
  (void)r->ReadInConfig();
  // The comparison is with the exact text ".", so "./" stays as given. With --config /c and no
  // --data, the default "." becomes "/c"; an explicit "--data ." gives the same.
  if (r->GetString("path.data") == ".") r->Set("path.data", r->GetString("path.config"));
}

// Needs a run without FLARN_ variables for these keys and without a "config" file in the working
// folder, since StartUp reads both.
TEST(InitDefaultConfig, EveryKeyReadsItsDefaultWithNothingElseSet) {
  config::Reader r;
  StartUp(&r, {});
  const std::vector<std::pair<const char*, const char*>> texts = {
      {"path.config", "."},
      {"path.data", "."},
      {"network.port", "6666"},
      {"wallet.password", "plorkit"},
      {"rtmp.listen_address", "127.0.0.1:1935"},
      {"http.listen_address", "127.0.0.1:7935"},
      {"log", "*:error,Pubsub:debug,Network:info,Media:info"},
      {"corvex.chain_id", "mainnet"},
  };
  for (const auto& [key, want] : texts) EXPECT_EQ(r.GetString(key), want) << key;
  const std::vector<std::pair<const char*, bool>> flags = {
      {"network.dht_server", false}, {"rtmp.enabled", true},    {"hls.enabled", true},
      {"remote_log", true},          {"remote_metrics", true},  {"remote_dozize", true},
      {"http_log_enabled", false},   {"std_log_enabled", true},
  };
  for (const auto& [key, want] : flags) EXPECT_EQ(r.GetBool(key), want) << key;
  EXPECT_EQ(r.GetInt("remote_metrics_report_interval_secs"), 60);
  EXPECT_EQ(r.GetInt("remote_dozize_report_interval_secs"), 60);
  for (const char* key : {"remote_log_server", "remote_metrics_server", "remote_dozize_server"}) {
    EXPECT_FALSE(r.GetString(key).empty()) << key;
  }
  // From the last colon on, only the port is compared, so the default's host can change without
  // touching this test.
  EXPECT_EQ(r.GetString("remote_log_server").substr(r.GetString("remote_log_server").rfind(':')),
            ":12201");
  EXPECT_EQ(r.GetString("corvex.rpc_endpoint").substr(0, 8), "https://");
  // The key is bound to a flag but has no default, and a flag that was not given does not make it
  // set.
  EXPECT_FALSE(r.IsSet("wallet.address"));

  // 23 keys, and the bootstrap list parses into three /ip4/.../tcp/6666/ipfs/Qm... entries.
  EXPECT_EQ(r.AllKeys().size(), 23u);
  // The same parser that splits a list at its commas must accept the built-in one. The defaults
  // spell the peer part /ipfs/, while the parsed address writes it as /p2p/.
  auto peers = StringToAddrs(r.GetString("network.bootstrap_peers"));
  ASSERT_TRUE(peers.has_value()) << peers.error().message();
  ASSERT_EQ(peers->size(), 3u);
  for (const auto& a : *peers) {
    auto text = a.ToString();
    EXPECT_EQ(text.substr(0, 5), "/ip4/") << text;
    EXPECT_NE(text.find("/tcp/6666/p2p/Qm"), std::string::npos) << text;
  }
  // The built-in password never shows in the one printable form of the settings.
  EXPECT_EQ(r.DebugString().find("plorkit"), std::string::npos);
}

TEST(InitDefaultConfig, SourcesAndTheDataFolderRule) {
  TempDir dir;
  // The empty server is deliberate test data: an empty value in the file replaces the default,
  // whereas an empty environment variable is passed over.
  WriteFile(dir.path() / "config.yaml",
            "network:\n  port: \"7000\"\nremote_dozize_server: \"\"\nlog: \"Chat:debug\"\n"
            "http_log_enabled: true\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<const char*, std::optional<const char*>>> env;
    const char* key;
    std::string want;
  };
  // Must outlive the cases, because one of them keeps a pointer to its characters.
  const std::string cfg = dir.str();
  const Case cases[] = {
      {"file beats default", {"--config", cfg}, {}, "network.port", "7000"},
      {"env beats file",
       {"--config", cfg},
       {{"FLARN_NETWORK_PORT", "7100"}},
       "network.port",
       "7100"},
      {"empty env counts as unset",
       {"--config", cfg},
       {{"FLARN_NETWORK_PORT", ""}},
       "network.port",
       "7000"},
      {"empty FLARN_LOG keeps the default",
       {},
       {{"FLARN_LOG", ""}},
       "log",
       "*:error,Pubsub:debug,Network:info,Media:info"},
      {"FLARN_LOG replaces the whole list", {}, {{"FLARN_LOG", "*:info"}}, "log", "*:info"},
      {"file only in path.config", {}, {}, "network.port", "6666"},
      {"env names the config folder",
       {},
       {{"FLARN_PATH_CONFIG", cfg.c_str()}},
       "network.port",
       "7000"},
      {"data defaults to the config folder", {"--config", cfg}, {}, "path.data", cfg},
      {"--data . is the config folder", {"--config", cfg, "--data", "."}, {}, "path.data", cfg},
      {"--data ./ is kept", {"--config", cfg, "--data", "./"}, {}, "path.data", "./"},
      {"flag beats env", {"--data", "/d"}, {{"FLARN_PATH_DATA", "/e"}}, "path.data", "/d"},
      {"empty server from file", {"--config", cfg}, {}, "remote_dozize_server", ""},
      {"address flag", {"--address", "0xab"}, {}, "wallet.address", "0xab"},
  };
  // For network.port the cases climb from 6666 (default) to 7000 (file) to 7100 (environment).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the reader and kept to the end of the pass, so the variables cover both
    // StartUp and the read.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(
          name, value ? std::optional<std::string>(*value) : std::nullopt));
    }
    config::Reader r;
    StartUp(&r, c.args);
    EXPECT_EQ(r.GetString(c.key), c.want);
  }

  // Typed keys from the environment.
  ScopedEnv b("FLARN_REMOTE_LOG", "0"), i("FLARN_REMOTE_DOZIZE_REPORT_INTERVAL_SECS", "5"),
      h("FLARN_STD_LOG_ENABLED", "F");
  config::Reader r;
  StartUp(&r, {"--config", cfg});
  EXPECT_FALSE(r.GetBool("remote_log"));
  EXPECT_FALSE(r.GetBool("std_log_enabled"));
  // No variable is set for this key here, so the file's true replaces the default false.
  EXPECT_TRUE(r.GetBool("http_log_enabled"));
  EXPECT_EQ(r.GetInt("remote_dozize_report_interval_secs"), 5);
}

}  // namespace
}  // namespace corvex::relay::common
