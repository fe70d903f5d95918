// The start command's pieces: the seed list and the initial peers from a bootstrap seed
// (a real RPC server shell on 127.0.0.1 standing in for the seed's service).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "chain/log/log_capture_test_util.h"
#include "chain/node/cmds/initial_peers.h"
#include "chain/rpc/shell/shell_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::node::cmds {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

TEST(SplitSeeds, DropsEmptyPiecesAndTrimsNothing) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitSeeds(""), V{});
  EXPECT_EQ(SplitSeeds(",,"), V{});
  // Duplicates survive the split; it is the set in GetAdditionalInitialPeers that merges them.
  EXPECT_EQ(SplitSeeds("a:1,,b:2,a:1"), (V{"a:1", "b:2", "a:1"}));
  // The comma at the end leaves an empty last piece, which is dropped, while the spaces around
  // "a:1" stay part of it.
  EXPECT_EQ(SplitSeeds(" a:1 ,b:2,"), (V{" a:1 ", "b:2"}));
}

using rpc::shell::testutil::AnyArgs;
using rpc::shell::testutil::RawReply;

// A bootstrap seed: "corvex.GetPeerURLs" answering with `count` addresses.
class Seed {
 public:
  explicit Seed(int count) {
    netrpc::Service svc;
    svc.Method<AnyArgs, RawReply>("GetPeerURLs",
                                  [this, count](const AnyArgs& a, RawReply* r) -> Status {
                                    // Written while a call is being answered, so a test reads it
                                    // only after GetAdditionalInitialPeers has returned.
                                    args_ = a.raw.dump();
                                    nlohmann::json urls = nlohmann::json::array();
                                    for (int i = 0; i < count; ++i) {
                                      urls.push_back("10.0." + std::to_string(i / 250) + "." +
                                                     std::to_string(i % 250) + ":7001");
                                    }
                                    r->v = {{"peer_urls", urls}};
                                    return {};
                                  });
    EXPECT_TRUE(rpc_.Register("corvex", std::move(svc)));
    shell_ = std::make_unique<rpc::shell::testutil::LocalShell>(&rpc_);
  }
  std::string hostport() const { return shell_->hostport(); }
  std::string args_;

 private:
  netrpc::Server rpc_;
  std::unique_ptr<rpc::shell::testutil::LocalShell> shell_;  // last: gone first
};

TEST(InitialPeers, SeedsAloneWhenNoBootstrapSeedIsSet) {
  config::Reader cfg;
  cfg.SetDefault("p2p.maxInitiallyAttemptedPeers", 256);
  log::LogCapture capture(*log::StandardLogger());
  auto peers = GetAdditionalInitialPeers(SplitSeeds("a:1,,b:2,a:1"), cfg);
  // Compared without order because the result is shuffled; the second "a:1" is gone.
  EXPECT_THAT(peers, UnorderedElementsAreArray({"a:1", "b:2"}));
  EXPECT_THAT(capture.Contents(), HasSubstr("No bootstrap seeds found in config.yaml"));
}

TEST(InitialPeers, BootstrapSeedAddsItsPeersUpToTheCap) {
  // 300 listed peers and "own:1" make 301 distinct addresses, more than the cap of 256. The cut
  // may drop "own:1" itself, so the test does not ask for it.
  Seed seed(300);
  config::Reader cfg;
  cfg.SetDefault("p2p.maxInitiallyAttemptedPeers", 256);
  cfg.SetDefault("p2p.bootstrapSeeds", seed.hostport());
  auto peers = GetAdditionalInitialPeers({"own:1"}, cfg);
  EXPECT_EQ(peers.size(), 256u);
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()).size(), 256u) << "duplicates";
  // The client sends this record inside a one-element array; the handler sees the bare record.
  EXPECT_EQ(seed.args_, R"({"skip_nimbar_node":false})");
}

TEST(InitialPeers, DeadBootstrapSeedWithSeedsIsAskedOnce) {
  config::Reader cfg;
  cfg.SetDefault("p2p.maxInitiallyAttemptedPeers", 256);
  // Nothing is expected to listen on port 1, so the call fails on its way and is logged as "Failed
  // to get peers", not as the "Failed to retrieve peers" of an error response.
  cfg.SetDefault("p2p.bootstrapSeeds", "127.0.0.1:1");
  log::LogCapture capture(*log::StandardLogger());
  auto peers = GetAdditionalInitialPeers({"own:1"}, cfg);
  EXPECT_EQ(peers, std::vector<std::string>{"own:1"});
  std::string logged = capture.Contents();
  EXPECT_THAT(logged, HasSubstr("Failed to get peers: "));
  // The first and the last match are at the same place only if there is no second one.
  EXPECT_EQ(logged.find("Query "), logged.rfind("Query ")) << "asked more than once";
}

TEST(InitialPeers, EmptySetAsksAgainUntilASeedAnswers) {
  Seed seed(3);
  config::Reader cfg;
  cfg.SetDefault("p2p.maxInitiallyAttemptedPeers", 256);
  // One dead seed and one that answers: draws go on until the live one is picked.
  cfg.SetDefault("p2p.bootstrapSeeds", "127.0.0.1:1," + seed.hostport());
  // Each draw of the dead seed costs one pause, so the default of three seconds is cut to 10 ms.
  auto peers = GetAdditionalInitialPeers({}, cfg, {.retry_pause = std::chrono::milliseconds(10)});
  EXPECT_EQ(peers.size(), 3u);
}

}  // namespace
}  // namespace corvex::node::cmds
