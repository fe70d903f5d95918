#include "chain/config/node_defaults.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chain/config/library_defaults.h"
#include "platform/testkit/testkit.h"

namespace corvex::chainconfig {
namespace {

using config::Reader;
using config::Value;
using testkit::ScopedEnv;

TEST(NodeDefaults, NodeTableWinsOverTheLibraryWhereBothHoldAKey) {
  ASSERT_EQ(NodeDefaults().size(), 36u);
  EXPECT_EQ(NodeDefaults().front().key, "node.type");
  EXPECT_EQ(NodeDefaults().back().key, "gc.enabled");

  Reader r;
  RegisterNodeDefaults(&r);
  std::set<std::string> shared;
  for (const auto& lib : LibraryDefaults()) {
    if (lib.value.has_value()) shared.insert(std::string(lib.key));
  }
  for (const auto& d : NodeDefaults()) {
    SCOPED_TRACE(std::string(d.key));
    EXPECT_EQ(r.Get(d.key), d.value);
    EXPECT_EQ(r.SourceOf(d.key), config::Source::kDefault);
  }
  // The three keys whose values differ between the tables.
  EXPECT_TRUE(shared.count("node.type") && shared.count("p2p.port") && shared.count("rpc.port"));
  EXPECT_EQ(r.GetInt("node.type"), 2);
  EXPECT_EQ(r.GetInt("p2p.port"), 7001);
  EXPECT_EQ(r.Get("rpc.port"), Value("17888")) << "rpc.port is text";

  // Keys only the library registers are still there; keys without a default are not.
  struct LibraryKey {
    const char* key;
    Value value;
  } library[] = {
      {"consensus.messageQueueSize", 512},
      {"sentrix.roundLength", 30},
      {"p2p.seedPeerOnly", false},
      {"p2p.seedPeerOnlyOutbound", false},
      {"p2p.isBootstrapNode", false},
      {"p2p.maxConnections", 2048},
      {"prof.enabled", false},
  };
  for (const auto& k : library) EXPECT_EQ(r.Get(k.key), k.value) << k.key;
  for (const char* k : {"data.path", "key.path", "p2p.bootstrapSeeds"}) {
    EXPECT_FALSE(r.IsSet(k)) << k;
  }
}

// Every variable these tests read, cleared so that the machine's environment cannot leak in.
std::vector<std::unique_ptr<ScopedEnv>> ClearEnvironment() {
  std::vector<std::unique_ptr<ScopedEnv>> out;
  for (const char* v : {"NODE_TYPE", "NODE_ENSURESINGLEINSTANCE", "RPC_ENABLED", "RPC_PORT",
                        "P2P_PORT", "GENESIS_CHAINID", "SYNC_MAXVOTEREPETITIONCOUNT"}) {
    out.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }
  return out;
}

TEST(NodeDefaults, WithNothingElseTheNodeListensOn7001WithoutRPC) {
  auto clean = ClearEnvironment();
  Reader r;
  RegisterNodeDefaults(&r);
  EXPECT_EQ(r.GetInt("p2p.port"), 7001);
  EXPECT_FALSE(r.GetBool("rpc.enabled"));
  EXPECT_TRUE(r.GetBool("node.ensureSingleInstance"));
  EXPECT_EQ(r.GetString("rpc.port"), "17888");
  EXPECT_EQ(r.GetString("rpc.address"), "0.0.0.0");
  EXPECT_EQ(r.GetString("genesis.chainID"), "privatenet");
  EXPECT_EQ(r.GetString("log.levels"), "*:debug");
  EXPECT_EQ(r.GetInt("sync.maxVoteRepetitionCount"), 10);
  EXPECT_EQ(r.GetInt("sync.maxVoteTimestampGapInSeconds"), 3600);
  EXPECT_EQ(r.GetInt("p2p.maxNumPeersToBroadcast"), 64);
  std::string endpoint = r.GetString("corvex.rpc_endpoint");
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
  EXPECT_EQ(endpoint.substr(endpoint.size() - 4), "/rpc") << endpoint;
}

// The sources in the order the start command sets them up: defaults, then the file
// "config.yaml" in the configuration folder, the environment without a prefix, flags.
TEST(NodeDefaults, EnvironmentOverFileOverDefaultThroughTheReader) {
  auto clean = ClearEnvironment();
  testkit::TempDir dir;
  testkit::WriteFile(dir.path() / "config.yaml",
                     "rpc:\n  enabled: false\n  port: \"18000\"\n"
                     "p2p:\n  port: 7100\n"
                     "node:\n  type: 1\n  ensureSingleInstance: false\n");
  Reader r;
  RegisterNodeDefaults(&r);
  r.AddConfigPath(dir.str());
  auto used = r.ReadInConfig();
  ASSERT_TRUE(used) << used.error().message();

  struct Case {
    const char* what;
    const char* key;
    std::optional<const char*> env;
    std::optional<const char*> flag;
    std::string want;  // as GetString reads it
  } cases[] = {
      {"file over default", "p2p.port", {}, {}, "7100"},
      {"file over default, bool", "node.ensureSingleInstance", {}, {}, "false"},
      {"file says false, environment true", "rpc.enabled", "true", {}, "true"},
      {"empty variable counts as unset", "rpc.enabled", "", {}, "false"},
      {"environment over file, text key", "rpc.port", "19000", {}, "19000"},
      {"flag over environment over file", "node.type", "3", "4", "4"},
      {"environment over default", "genesis.chainID", "testnet", {}, "testnet"},
      {"default when no source has it", "sync.maxVoteRepetitionCount", {}, {}, "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reader* reader = &r;
    Reader flagged;
    if (c.flag) {
      // A fresh reader for flags: a flag stays for the life of a reader.
      RegisterNodeDefaults(&flagged);
      flagged.AddConfigPath(dir.str());
      ASSERT_TRUE(flagged.ReadInConfig());
      flagged.SetFlag(c.key, *c.flag);
      reader = &flagged;
    }
    std::optional<ScopedEnv> env;
    if (c.env) env.emplace(reader->EnvName(c.key), std::string(*c.env));
    EXPECT_EQ(reader->GetString(c.key), c.want);
  }
  EXPECT_EQ(r.EnvName("rpc.enabled"), "RPC_ENABLED");

  // Keys are read at use: a variable set after start reaches the next read.
  EXPECT_FALSE(r.GetBool("rpc.enabled"));
  {
    ScopedEnv on("RPC_ENABLED", "true");
    EXPECT_TRUE(r.GetBool("rpc.enabled"));
    EXPECT_EQ(r.SourceOf("rpc.enabled"), config::Source::kEnvironment);
  }
  EXPECT_FALSE(r.GetBool("rpc.enabled"));
  EXPECT_EQ(r.SourceOf("rpc.enabled"), config::Source::kFile);
  // Typed reads convert the file's text.
  EXPECT_EQ(r.GetInt("p2p.port"), 7100);
  EXPECT_EQ(r.GetInt("node.type"), 1);
}

}  // namespace
}  // namespace corvex::chainconfig
