// The worker node on the program shell: hooks called in order, the service served by the
// real RPC server shell on 127.0.0.1 and reached by the query calls, the context's end
// seen by the main loop and the server, no server when RPC is off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/rpc/shell/shell_test_util.h"
#include "platform/testkit/testkit.h"
#include "shell/node.h"
#include "shell/query.h"

namespace corvex::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hooks that record their calls and serve "kessik.GetStatus" (echoing its parameters)
// and "kessik.GetVersion".
class RecordingHooks : public NodeHooks {
 public:
  explicit RecordingHooks(std::string address) : address_(std::move(address)) {}
  // The GetStatus handler captures this for address_, so the hooks must live as long as the server
  // may call it.
  Status RegisterServices(netrpc::Server* server) override {
    Record("register");
    using rpc::shell::testutil::AnyArgs;
    using rpc::shell::testutil::RawReply;
    netrpc::Service svc;
    svc.Method<AnyArgs, RawReply>("GetStatus", [this](const AnyArgs& a, RawReply* r) -> Status {
      // Echoes the received parameters, so a test can see what the query call sent.
      r->v = {{"address", address_}, {"params", a.raw}};
      return {};
    });
    svc.Method<AnyArgs, RawReply>("GetVersion", [](const AnyArgs&, RawReply* r) -> Status {
      r->v = {{"version", "0.0.1"}};
      return {};
    });
    return server->Register("kessik", std::move(svc));
  }
  Status Start(const sync::Context&) override {
    Record("start");
    return {};
  }
  void OnStopped() override { Record("stopped"); }

  // Returns a copy made under the lock, as OnStopped may record from another thread while a test
  // reads.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::string address_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Configuration, key and a view of the hooks for one node. The tests declare it before the node,
// so that cfg, which NewNode gets by pointer, is destroyed after it.
struct NodeFixture {
  NodeFixture(bool rpc) {
    cfg.SetDefault("rpc.enabled", rpc);
    cfg.SetDefault("rpc.address", "127.0.0.1");
    // Port 0 lets the system choose a free port; the test asks the shell for it after Listen.
    cfg.SetDefault("rpc.port", "0");
    cfg.SetDefault("rpc.maxConnections", 10);
    cfg.SetDefault("rpc.timeoutSecs", 60);
    cfg.SetDefault("node.ensureSingleInstance", false);
    auto pair = crypto::GenerateKeyPair();
    EXPECT_TRUE(pair);
    key = pair->first;
  }
  // hooks is borrowed: ownership goes to NewNode, so the pointer is of use only while the node
  // lives. It is null until the factory has run.
  Expected<std::unique_ptr<Node>> Build() {
    return Node::NewNode(
        Params{key},
        [this](const NodeSetup& s) -> Expected<std::unique_ptr<NodeHooks>> {
          setup_address = s.Address;
          auto h = std::make_unique<RecordingHooks>(s.Address);
          // Taken before the move below, which empties h.
          hooks = h.get();
          return std::unique_ptr<NodeHooks>(std::move(h));
        },
        &cfg);
  }
  config::Reader cfg;
  crypto::PrivateKey key;
  RecordingHooks* hooks = nullptr;
  std::string setup_address;
};

// Walks one node through its life: built, listening, started, queried, cancelled. The recorded
// calls are compared after the build, the start and the stop, which fixes when the hooks run.
TEST(Node, ServesTheProgramServiceUntilTheContextEnds) {
  NodeFixture f(true);
  auto node = f.Build();
  ASSERT_TRUE(node) << node.error().message();
  ASSERT_TRUE((*node)->RPC);
  EXPECT_EQ((*node)->address(), f.key.PublicKey().Address().Hex());
  EXPECT_EQ(f.setup_address, (*node)->address());
  EXPECT_THAT(f.hooks->calls(), ElementsAre("register"));

  // Listening first makes the port known before the endpoint is built below.
  ASSERT_TRUE((*node)->RPC->shell().Listen());
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  ASSERT_TRUE((*node)->Start(ctx));
  EXPECT_THAT(f.hooks->calls(), ElementsAre("register", "start"));
  std::string endpoint =
      "http://127.0.0.1:" + std::to_string((*node)->RPC->shell().port()) + "/rpc";
  {
    SCOPED_TRACE("query status with the program's parameters");
    auto st = RunStatus(endpoint, "kessik", {{"force_fetch", false}});
    ASSERT_TRUE(st.ok) << st.text;
    auto got = nlohmann::json::parse(st.text);
    EXPECT_EQ(got["address"], (*node)->address());
    EXPECT_EQ(got["params"], nlohmann::json({{"force_fetch", false}}));
    // Four-space indentation and a line feed.
    EXPECT_THAT(st.text, StartsWith("{\n    \""));
    EXPECT_EQ(st.text.back(), '\n');
  }
  {
    SCOPED_TRACE("query version");
    auto v = RunVersion(endpoint, "kessik");
    ASSERT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.text, "{\n    \"version\": \"0.0.1\"\n}\n");
  }
  {
    SCOPED_TRACE("a method the service lacks");
    // No service of this name is registered, so the running server cannot answer with a result.
    auto miss = RunVersion(endpoint, "ruskel");
    EXPECT_FALSE(miss.ok);
    EXPECT_THAT(miss.text, StartsWith("Failed to get version: "));
  }
  EXPECT_FALSE((*node)->stopped());
  cancel();
  (*node)->Wait();
  EXPECT_TRUE((*node)->RPC->stopped());
  // Wait does not cover the main loop (the next test has it return with a live context), so the
  // loop's end is polled for.
  ASSERT_TRUE(testkit::Eventually([&] { return (*node)->stopped(); }))
      << "the main loop did not see the context end";
  // The loop sets its stopped flag after the on_stopped callback, so the third entry is there
  // without more waiting.
  EXPECT_THAT(f.hooks->calls(), ElementsAre("register", "start", "stopped"));
  // The server is gone, so this is a transport failure: the text says "get", not "retrieve".
  auto down = RunStatus(endpoint, "kessik", nlohmann::json::object());
  EXPECT_FALSE(down.ok);
  EXPECT_THAT(down.text, StartsWith("Failed to get nimbar node status: "));
}

// With no server there is nothing to wait for, and RegisterServices is not called: the first
// recorded call is "start".
TEST(Node, WithoutRPCWaitReturnsAtOnce) {
  NodeFixture f(false);
  auto node = f.Build();
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_FALSE((*node)->RPC);
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  ASSERT_TRUE((*node)->Start(ctx));
  (*node)->Wait();  // returns although the context is live
  EXPECT_FALSE((*node)->stopped());
  EXPECT_THAT(f.hooks->calls(), ElementsAre("start")) << "services registered without a server";
  // The context has to end before the main loop is destroyed, since the destructor joins a task
  // that waits for it.
  cancel();
}

// A factory error ends NewNode, and its message reaches the caller unchanged.
TEST(Node, HooksThatFailToBuildFailTheNode) {
  config::Reader cfg;
  cfg.SetDefault("rpc.enabled", false);
  auto pair = crypto::GenerateKeyPair();
  ASSERT_TRUE(pair);
  auto node = Node::NewNode(
      Params{pair->first},
      [](const NodeSetup&) -> Expected<std::unique_ptr<NodeHooks>> { return Fail("no encoder"); },
      &cfg);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), "no encoder");
}

}  // namespace
}  // namespace corvex::shell
