// The worker shell's pieces: the defaults table and its layering, key loading with the
// program's banner, and the node (hooks called in order, the service served by the real
// RPC server shell on 127.0.0.1 and reached by the query calls, the context's end seen by
// the main loop and the server, no server when RPC is off).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/node/query/query.h"
#include "chain/rpc/shell/shell_test_util.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/console/console.h"
#include "platform/testkit/testkit.h"
#include "worker/shell/banners.h"
#include "worker/shell/defaults.h"
#include "worker/shell/kessik_program.h"
#include "worker/shell/key.h"
#include "worker/shell/node.h"

namespace corvex::worker::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the table without a configuration file, so each value comes from the defaults until the
// environment variable is set at the end.
TEST(Defaults, KessikTableTypesAndLayers) {
  config::Reader cfg;
  RegisterShellDefaults(KessikProgram(), &cfg);
  // The value's type counts as well as its content: a port held as the number 17935 would not
  // equal the text "17935".
  struct Case {
    const char* key;
    config::Value want;
  };
  const Case cases[] = {
      {"rpc.enabled", true},
      {"rpc.address", std::string("127.0.0.1")},
      // The ports are text, not numbers.
      {"rpc.port", std::string("17935")},
      {"listener.port", std::string("18877")},
      {"rpc.maxConnections", int64_t{200}},
      {"rpc.timeoutSecs", int64_t{60}},
      {"node.ensureSingleInstance", false},
      {"gc.enabled", true},
      {"remoteRPCEndpoint", std::string("http://127.0.0.1:17935/rpc")},
      {"url.kvarnReceiverRegisterUrl", std::string("http://127.0.0.1:7070/ostrelworker")},
      {"url.kvarnReceiverUIInfoUrl", std::string("http://127.0.0.1:7070/get_ui_info")},
      {"url.kvarnReceiverDRMKeyUrl", std::string("http://127.0.0.1:7070/key")},
      {"url.kvarnReceiverCommitUrl", std::string("http://127.0.0.1:7070/jobdone")},
      {"url.kvarnReceiverUploadUrl", std::string("http://127.0.0.1:7070/upload")},
      {"ffmpeg.path", std::string()},
      {"data.path", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Checking the source as well catches an environment variable on the test machine that happens
    // to override a key.
    EXPECT_EQ(cfg.SourceOf(c.key), config::Source::kDefault);
    EXPECT_EQ(cfg.Get(c.key), c.want);
  }
  // This key has no default on purpose of the lookup: while it is unset, the "key" folder lies in
  // the configuration folder, as the key test shows.
  EXPECT_FALSE(cfg.IsSet("key.path"));
  std::string drm = cfg.GetString("url.kvarnDispatcherDRMKEYUrl");
  EXPECT_THAT(drm, StartsWith("https://"));
  EXPECT_EQ(drm.back(), '/');
  // The chain library's keys are carried along.
  EXPECT_TRUE(cfg.IsSet("log.levels"));

  // The environment wins over the defaults, with no prefix.
  testkit::ScopedEnv port("RPC_PORT", "18000");
  // The variable's name is the key in capitals with the dot as an underscore. The same reader sees
  // it without a reload, so the environment is consulted when a value is read.
  EXPECT_EQ(cfg.GetString("rpc.port"), "18000");
  EXPECT_EQ(cfg.SourceOf("rpc.port"), config::Source::kEnvironment);
}

TEST(Program, KessikWords) {
  auto p = KessikProgram();
  EXPECT_EQ(p.name, "kessik");
  EXPECT_EQ(p.LongText(), "Corvex Nimbar Video Encoder.");
  EXPECT_EQ(p.UnlockPrompt(), "Please enter the password to launch the Corvex Nimbar Encoder: ");
  // The first 14 characters are "Version " (8), "0.0.1" (5) and a space; the build's hash follows
  // and is not compared.
  EXPECT_EQ(VersionText("0.0.1").substr(0, 14), "Version 0.0.1 ");
}

// Standard input replaced by a pipe holding `input` for the life of the object.
class PipedStdin {
 public:
  // All the input is written before anybody reads, so it must fit into the pipe's buffer. The
  // writing end is then closed, so that a reader meets the end of the input after the last line
  // and does not block.
  explicit PipedStdin(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    // The copy keeps the real standard input open while descriptor 0 refers to the pipe; the
    // destructor puts it back.
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~PipedStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Each LoadKey call takes one line from the pipe: the first "pw" creates the key, the second
// unlocks it, "wrong" fails to decrypt, and the fourth call finds the input ended. Adding or
// moving a call shifts these lines.
TEST(LoadKey, WorkerBannerAroundFirstStartAndUnlock) {
  testkit::TempDir dir;
  config::Reader cfg;
  // The small scrypt cost and the empty countdown sleep only make the test quick; the prompt and
  // banner are left out because LoadKey sets them.
  node::cmds::KeyOptions fast{.scrypt_n = 16, .scrypt_p = 1, .countdown_sleep = [] {}};
  auto program = KessikProgram();
  PipedStdin in("pw\npw\nwrong\n");

  ::testing::internal::CaptureStdout();
  auto made = LoadKey(program, dir.str(), cfg, fast);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made) << made.error().message();
  // The worker's banner, not the chain node's art.
  EXPECT_THAT(printed, StartsWith(WelcomeBanner("0.0.1")));
  EXPECT_EQ(printed.find("Hello Nimbar Node"), std::string::npos);
  EXPECT_THAT(printed, HasSubstr("Launching Corvex to da moon: 0...\n\n"));
  EXPECT_EQ(printed.find("pw"), std::string::npos) << "the password was printed";

  // The key folder holds one file named by the EIP-55 address without "0x".
  auto store = keystore::NewKeystoreEncrypted((dir.path() / "key").string(), 16, 1);
  // Opens the same store directly, with the same scrypt parameters, to look at what LoadKey left
  // on disk.
  ASSERT_TRUE(store);
  auto listed = store->ListKeyAddresses();
  ASSERT_TRUE(listed);
  std::string address = made->PublicKey().Address().Hex();
  // Skips the two characters of "0x", since the file is named by the bare address.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "key" / "encrypted" / address.substr(2)))
      << address;

  ::testing::internal::CaptureStdout();
  auto unlocked = LoadKey(program, dir.str(), cfg, fast);
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(unlocked) << unlocked.error().message();
  // Equal bytes show that the second call unlocked the stored key and did not create another.
  EXPECT_EQ(unlocked->ToBytes(), made->ToBytes());
  EXPECT_EQ(printed, WelcomeBanner("0.0.1")) << "a pipe gets no prompt and no countdown";

  auto wrong = LoadKey(program, dir.str(), cfg, fast);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(keystore::ErrDecrypt)) << wrong.error().message();

  // key.path moves the "key" folder away from the configuration folder.
  testkit::TempDir other;
  // The new folder holds no key, so the next call takes the path of a first start. It fails for
  // want of a password, yet the key folder has already been made by then.
  cfg.Set("key.path", other.str());
  ::testing::internal::CaptureStdout();
  auto eof = LoadKey(program, dir.str(), cfg, fast);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(eof) << "the input had ended";
  EXPECT_TRUE(std::filesystem::is_directory(other.path() / "key" / "encrypted"));
}

// Hooks that record their calls and serve "kessik.GetStatus" (echoing its parameters)
// and "kessik.GetVersion".
class RecordingHooks : public NodeHooks {
 public:
  // The address comes from the node's setup, so a status answer that repeats it shows that the
  // setup reached the hooks.
  explicit RecordingHooks(std::string address) : address_(std::move(address)) {}
  Status RegisterServices(netrpc::Server* server) override {
    Record("register");
    using rpc::shell::testutil::AnyArgs;
    using rpc::shell::testutil::RawReply;
    netrpc::Service svc;
    // The handler uses this object's address, so the hooks must live as long as the server can
    // call it.
    svc.Method<AnyArgs, RawReply>("GetStatus", [this](const AnyArgs& a, RawReply* r) -> Status {
      r->v = {{"address", address_}, {"params", a.raw}};
      return {};
    });
    svc.Method<AnyArgs, RawReply>("GetVersion", [](const AnyArgs&, RawReply* r) -> Status {
      r->v = {{"version", "0.0.1"}};
      return {};
    });
    return server->Register("kessik", std::move(svc));
  }
  void Start(const sync::Context&) override { Record("start"); }
  void OnStopped() override { Record("stopped"); }

  // Returns a copy made under the lock, because the node's main loop may record "stopped" while
  // the test reads.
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

// Holds the configuration and the key that a node is built from. The node is given a pointer to
// this configuration, so the fixture must be declared before the node and outlive it.
struct NodeFixture {
  NodeFixture(bool rpc) {
    cfg.SetDefault("rpc.enabled", rpc);
    cfg.SetDefault("rpc.address", "127.0.0.1");
    // Port 0 lets the system choose a free port, so that tests do not collide; it is text, as in
    // the real defaults.
    cfg.SetDefault("rpc.port", "0");
    cfg.SetDefault("rpc.maxConnections", 10);
    cfg.SetDefault("rpc.timeoutSecs", 60);
    cfg.SetDefault("node.ensureSingleInstance", false);
    auto pair = crypto::GenerateKeyPair();
    EXPECT_TRUE(pair);
    key = pair->first;
  }
  // The node takes ownership of the hooks, and the fixture keeps only a plain pointer for reading
  // the recorded calls. That pointer is set when the factory runs and is valid only while the node
  // lives.
  Expected<std::unique_ptr<Node>> Build() {
    return Node::NewNode(
        Params{key},
        [this](const NodeSetup& s) -> Expected<std::unique_ptr<NodeHooks>> {
          setup_address = s.Address;
          auto h = std::make_unique<RecordingHooks>(s.Address);
          // The pointer must be taken before the move below, which leaves h empty.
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

TEST(Node, ServesTheProgramServiceUntilTheContextEnds) {
  NodeFixture f(true);
  auto node = f.Build();
  ASSERT_TRUE(node) << node.error().message();
  ASSERT_TRUE((*node)->RPC);
  EXPECT_EQ((*node)->address(), f.key.PublicKey().Address().Hex());
  EXPECT_EQ(f.setup_address, (*node)->address());
  // The services are registered while the node is built, before Start, so the server has its
  // methods when it begins to serve.
  EXPECT_THAT(f.hooks->calls(), ElementsAre("register"));

  // Listening is done ahead of Start so that a failure to bind shows here; the port chosen by the
  // system can be read only once the socket is bound.
  ASSERT_TRUE((*node)->RPC->shell().Listen());
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  ASSERT_TRUE((*node)->Start(ctx));
  EXPECT_THAT(f.hooks->calls(), ElementsAre("register", "start"));
  std::string endpoint =
      "http://127.0.0.1:" + std::to_string((*node)->RPC->shell().port()) + "/rpc";
  {
    SCOPED_TRACE("query status with the program's parameters");
    // The parameters travel through the real RPC server and come back in the answer, so the later
    // comparison covers both directions.
    auto st = node::query::RunStatus(endpoint, "kessik", {{"force_fetch", false}});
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
    auto v = node::query::RunVersion(endpoint, "kessik");
    ASSERT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.text, "{\n    \"version\": \"0.0.1\"\n}\n");
  }
  {
    SCOPED_TRACE("a method the service lacks");
    // Only the service name "kessik" is registered, so the same query under another name gets an
    // RPC error, which the query turns into text and a false ok.
    auto miss = node::query::RunVersion(endpoint, "ruskel");
    EXPECT_FALSE(miss.ok);
    EXPECT_THAT(miss.text, StartsWith("Failed to get version: "));
  }
  EXPECT_FALSE((*node)->stopped());
  cancel();
  (*node)->Wait();
  EXPECT_TRUE((*node)->RPC->stopped());
  // Wait covers the server but not the main loop, so the loop's end is polled for.
  ASSERT_TRUE(testkit::Eventually([&] { return (*node)->stopped(); }))
      << "the main loop did not see the context end";
  // Relies on OnStopped having been called before stopped() turns true; the other order would let
  // this check run too early.
  EXPECT_THAT(f.hooks->calls(), ElementsAre("register", "start", "stopped"));
  // The address is the one that answered before, so the failure shows that the server no longer
  // serves.
  auto down = node::query::RunStatus(endpoint, "kessik", nlohmann::json::object());
  EXPECT_FALSE(down.ok);
  EXPECT_THAT(down.text, StartsWith("Failed to get nimbar node status: "));
}

// With RPC off there is no server to wait for, so Wait must not block on the context. The main
// loop still runs, which is why stopped() is false afterwards.
TEST(Node, WithoutRPCWaitReturnsAtOnce) {
  NodeFixture f(false);
  auto node = f.Build();
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_FALSE((*node)->RPC);
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  ASSERT_TRUE((*node)->Start(ctx));
  (*node)->Wait();  // returns although the context is live
  EXPECT_FALSE((*node)->stopped());
  // The missing "register" shows that RegisterServices is called only when a server exists, while
  // Start is called in both cases.
  EXPECT_THAT(f.hooks->calls(), ElementsAre("start")) << "services registered without a server";
  // Ends the context, so that the main loop is not left waiting when the node is destroyed.
  cancel();
}

// A factory's error must come out of NewNode unchanged, with no text added, and no node is handed
// back.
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
}  // namespace corvex::worker::shell
