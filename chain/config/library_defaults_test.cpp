/*
 * Checks the two registered forms of the library table against each other and then the values a
 * reader gives back. The first test compares the key sets in both directions, so a key added to or
 * dropped from one column shows up by name. The second covers replaced defaults, value types and
 * the environment, using separate readers so that replaced defaults do not mix with the library's
 * own.
 */
#include "chain/config/library_defaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/testkit/testkit.h"

namespace corvex::chainconfig {
namespace {

TEST(LibraryDefaults, BothTablesHaveTheirKeysInOrder) {
  config::Reader chain, relay;
  RegisterLibraryDefaults(&chain);
  RegisterRelayLibraryDefaults(&relay);
  EXPECT_EQ(chain.AllKeys().size(), 49u);
  EXPECT_EQ(relay.AllKeys().size(), 44u);
  std::set<std::string> only_chain, only_relay;
  for (const auto& k : chain.AllKeys()) {
    if (!relay.IsSet(k)) only_chain.insert(k);
  }
  for (const auto& k : relay.AllKeys()) {
    if (!chain.IsSet(k)) only_relay.insert(k);
  }
  // The names are in lower case because AllKeys lists them so, although the table writes
  // consensus.minBlockInterval.
  EXPECT_EQ(only_chain,
            (std::set<std::string>{"consensus.minblockinterval", "rpc.getblocksheavyquerythreshold",
                                   "rpc.idletimeoutsecs", "rpc.maxheavygetblocksquerycount",
                                   "storage.rollinginterval", "storage.staterollingenabled"}));
  EXPECT_EQ(only_relay, (std::set<std::string>{"consensus.minproposalwait"}));
  // The first and last rows pin the ends of the table's order.
  EXPECT_EQ(LibraryDefaults().front().key, "node.type");
  EXPECT_EQ(LibraryDefaults().back().key, "gc.enabled");
  EXPECT_EQ(relay.GetInt("consensus.maxEpochLength"), 10);
  EXPECT_EQ(chain.GetInt("consensus.maxEpochLength"), 12);
}

TEST(LibraryDefaults, TypedValuesAndTheLaterProgramTable) {
  config::Reader r;
  RegisterLibraryDefaults(&r);
  // The chain node's own table is registered afterwards and wins where it overlaps.
  r.SetDefault("node.type", 2);
  r.SetDefault("p2p.port", 7001);
  r.SetDefault("rpc.port", "17888");
  EXPECT_EQ(r.GetInt("p2p.port"), 7001);
  EXPECT_EQ(r.GetInt("node.type"), 2);
  EXPECT_EQ(r.GetInt("sentrix.roundLength"), 30);
  EXPECT_EQ(r.GetInt("p2p.maxConnections"), 2048);
  // rpc.port is text: its default is the text, not the number.
  config::Reader lib;
  RegisterLibraryDefaults(&lib);
  EXPECT_EQ(lib.Get("rpc.port"), config::Value("16888"));
  // A default keeps its type, so the text "16888" must not compare equal to the number 16888.
  EXPECT_NE(lib.Get("rpc.port"), config::Value(16888));
  EXPECT_EQ(lib.Get("p2p.port"), config::Value(50001));
  EXPECT_EQ(lib.GetString("p2p.name"), "Anonymous");
  EXPECT_EQ(lib.GetString("p2p.seeds"), "");
  // An empty text is still a default, so the key counts as set.
  EXPECT_TRUE(lib.IsSet("p2p.seeds"));
  EXPECT_TRUE(lib.GetBool("sync.downloadByHeader"));
  EXPECT_FALSE(lib.GetBool("rpc.enabled"));
  EXPECT_EQ(lib.GetString("log.levels"), "*:debug");
  EXPECT_EQ(lib.GetInt("storage.levelDBCacheSize"), 256);
  // The environment still overrides a library default.
  setenv("RPC_ENABLED", "true", 1);
  // The same reader gave false a few lines above: the environment is consulted at each read, not
  // at registration.
  EXPECT_TRUE(lib.GetBool("rpc.enabled"));
  // Cleared again because the variable belongs to the whole process and would reach later tests.
  unsetenv("RPC_ENABLED");
}

}  // namespace
}  // namespace corvex::chainconfig
