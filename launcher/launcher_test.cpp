// The launcher's pieces: the defaults table, the key folder listing, the password step
// from the non-interactive channel, and the node's order (the start sequence first, the
// RPC server after it, the loop ending with the context). The terminal dialogue runs over
// a real pty in tests/molvane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "chain/rpc/shell/shell_test_util.h"
#include "launcher/defaults.h"
#include "launcher/node.h"
#include "launcher/password.h"
#include "platform/console/console.h"
#include "platform/testkit/testkit.h"
#include "shell/query.h"

namespace corvex::launcher {
namespace {

using ::testing::HasSubstr;

TEST(Defaults, TheTableAsRegistered) {
  std::set<std::string> keys;
  // A set folds repeated keys together, so a duplicate lowers the count just as a missing key
  // does. Adding a default means raising the number below.
  for (const auto& d : LauncherDefaults()) keys.insert(std::string(d.key));
  EXPECT_EQ(keys.size(), 34u) << "a key missing or registered twice";

  config::Reader cfg;
  RegisterLauncherDefaults(&cfg);
  struct Case {
    const char* key;
    config::Value want;
  };
  // Values are compared as config::Value, so the type counts as well as the content: the text
  // "15888" and the integer 15888 are different answers.
  const Case cases[] = {
      {"rpc.port", std::string("15888")},  // text
      {"ombrel.rpcPort", int64_t{17888}},  // the other ports are integers
      {"kessik.rpcPort", int64_t{17935}},
      {"kessik.healthCheckSecond", int64_t{60}},
      // Paths as written: "~" is a folder name, not the home folder.
      {"ombrel.configPath", std::string("~/.ombrel/")},
      {"kessik.configPath", std::string("~/.kessik/")},
      {"flarn.rpcEndpoint", std::string("http://127.0.0.1:7935/rpc")},
      {"ombrel.useCustomWallet", false},
      {"fedml.apiKey", std::string("5827")},
      {"url.nimbarServiceUrl", std::string("http://127.0.0.1:8088/molvane/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(cfg.Get(c.key), c.want);
  }
  // The variable's name is the key in capitals with "_" for the dot. It is set after the defaults
  // are registered, so the lookup itself has to notice it and prefer it.
  testkit::ScopedEnv env("OMBREL_CONFIGPATH", "/elsewhere");
  EXPECT_EQ(cfg.GetString("ombrel.configPath"), "/elsewhere");
}

TEST(ListKeyAddresses, EveryEntryButAKeyWritesTemporaryFileCountsAndAMissingFolderIsEmpty) {
  testkit::TempDir dir;
  // A folder that does not exist and one with nothing in it give the same empty list, not an
  // error.
  EXPECT_TRUE(ListKeyAddresses((dir.path() / "absent").string()).empty());
  EXPECT_TRUE(ListKeyAddresses(dir.str()).empty());
  // The mixed case matters: Hex() has to give back exactly these letters further down.
  const std::string addr = "dbf557989C5EC3E78344FdAC881295D84380d19a";
  // What an interrupted first start leaves: the folder holds no key, and it is a first start.
  testkit::WriteFile(dir.path() / ("." + addr + ".tmp2846019357"), "{\"address\":");
  EXPECT_TRUE(ListKeyAddresses(dir.str()).empty());
  testkit::WriteFile(dir.path() / addr, "{}");
  // A leading dot alone does not exclude an entry; the temporary file above is skipped for its
  // whole pattern, a dot, the address and ".tmp" with digits. A folder counts too.
  testkit::WriteFile(dir.path() / ".hidden", "");
  std::filesystem::create_directory(dir.path() / "not-an-address");
  auto got = ListKeyAddresses(dir.str());
  ASSERT_EQ(got.size(), 3u);
  // The entries come back in byte order of their names, "." before "d" before "n", and not in the
  // order they were made. Names that are not addresses go through HexToAddress like the others.
  EXPECT_EQ(got[0], common::HexToAddress(".hidden"));
  EXPECT_EQ(got[1], common::HexToAddress(addr));
  EXPECT_EQ(got[1].Hex(), "0x" + addr);
  EXPECT_EQ(got[2], common::HexToAddress("not-an-address"));
}

// The password channel is a pipe handed over as the password descriptor.
class PasswordPipe {
 public:
  explicit PasswordPipe(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // All input is written before anyone reads, so it must fit in the pipe's buffer or this call
    // would block. Closing the write end afterwards lets the reader meet the end of input, which
    // the last password case relies on.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    fd_ = fds[0];
    console::SetPasswordFd(fd_);
  }
  ~PasswordPipe() {
    // The descriptor is withdrawn before it is closed, so the console is not left with a number
    // that the system may give to another file.
    console::SetPasswordFd(-1);
    ::close(fd_);
  }

 private:
  int fd_;
};

TEST(SetOrGetPassword, FromTheNonInteractiveChannel) {
  testkit::TempDir dir;
  config::Reader cfg;
  // No trailing "/": the folder is the plain concatenation with "/key/encrypted/".
  cfg.SetDefault("ombrel.configPath", (dir.path() / "ombrel").string());
  const auto keys = dir.path() / "ombrel" / "key" / "encrypted";
  struct Case {
    const char* name;
    const char* entry;  // made in the key folder first; null: none
    std::string input;
    // Decides how want is read: as the password when true, as the error message when false.
    bool ok;
    std::string want;
  };
  // Just the first line is the password, so "ignored" is never returned. Text that ends without a
  // line feed is an error, even though some characters arrived.
  const Case cases[] = {
      {"first start: the line unchanged, spaces and all, no greeting", nullptr, "  chosen pw \n",
       true, "  chosen pw "},
      {"first start: the empty password", nullptr, "\n", true, ""},
      {"a hidden entry counts as a key", ".x", "unlock\nignored\n", true, "unlock"},
      {"the input ends", ".x", "no line feed", false, "Failed to get password: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder puts every case back to a first start; cases with an entry then create
    // the key folder again.
    std::filesystem::remove_all(dir.path() / "ombrel");
    if (c.entry) {
      std::filesystem::create_directories(keys);
      testkit::WriteFile(keys / c.entry, "");
    }
    PasswordPipe pipe(c.input);
    ::testing::internal::CaptureStdout();
    auto pw = SetOrGetPassword(cfg);
    std::string printed = ::testing::internal::GetCapturedStdout();
    // This must be an ASSERT: the next line reads either the value or the error, and reading the
    // wrong one would be invalid.
    ASSERT_EQ(pw.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *pw : pw.error().message(), c.want);
    EXPECT_EQ(printed, "") << "greeting, prompt or banner on a non-interactive start";
  }
}

// A supervisor that records what it saw.
class FakeSupervisor : public Supervisor {
 public:
  // Takes the address of a pointer because the supervisor is built before the node that will own
  // it. The test has to fill that pointer between NewNode and Start.
  explicit FakeSupervisor(Node** node) : node_(node) {}
  void Start(const sync::Context& ctx) override {
    started = true;
    // The RPC server is not up while the start sequence runs.
    rpc_up_during_start = (*node_)->RPC && (*node_)->RPC->shell().port() != 0;
    // Keeps the context so that the test can check, after the node has ended, that it was
    // cancelled too.
    ctx_ = ctx;
  }
  void Stop() override { stopped = true; }
  bool ContextDone() const { return ctx_.Done(); }

  std::atomic<bool> started{false}, stopped{false}, rpc_up_during_start{false};

 private:
  Node** node_;
  sync::Context ctx_;
};

struct NodeFixture {
  explicit NodeFixture(bool rpc) {
    cfg.SetDefault("rpc.enabled", rpc);
    cfg.SetDefault("rpc.address", "127.0.0.1");
    // Port 0 lets the system choose a free port, so tests do not collide; the real one is read
    // from shell().port().
    cfg.SetDefault("rpc.port", "0");
    cfg.SetDefault("rpc.maxConnections", 10);
    cfg.SetDefault("rpc.timeoutSecs", 60);
  }
  config::Reader cfg;
  Node* node = nullptr;
};

TEST(Node, StartSequenceThenRPCThenLoopUntilTheContextEnds) {
  NodeFixture f(true);
  auto fake = std::make_unique<FakeSupervisor>(&f.node);
  // The raw pointer is taken before the unique_ptr is moved into the node, and it is valid for as
  // long as the node lives.
  FakeSupervisor* sup = fake.get();
  Supervisor* registered_with = nullptr;
  auto node = Node::NewNode(
      std::move(fake),
      [&](netrpc::Server* server, Supervisor* launcher) -> Status {
        registered_with = launcher;
        netrpc::Service svc;
        using rpc::shell::testutil::AnyArgs;
        using rpc::shell::testutil::RawReply;
        svc.Method<AnyArgs, RawReply>("GetVersion", [](const AnyArgs&, RawReply* r) -> Status {
          r->v = {{"version", "0.0.2"}};
          return {};
        });
        return server->Register("molvane", std::move(svc));
      },
      &f.cfg);
  ASSERT_TRUE(node) << node.error().message();
  f.node = node->get();
  // Checked before Start, so registration has to happen inside NewNode, and with the same
  // supervisor that was handed in.
  EXPECT_EQ(registered_with, sup);

  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  (*node)->Start(ctx);
  EXPECT_TRUE(sup->started);
  EXPECT_FALSE(sup->rpc_up_during_start);
  // The server may begin listening after Start has returned, so the port is polled rather than
  // read once.
  ASSERT_TRUE(testkit::Eventually([&] { return (*node)->RPC->shell().port() != 0; }))
      << "the RPC server never listened";
  auto v = shell::RunVersion(
      "http://127.0.0.1:" + std::to_string((*node)->RPC->shell().port()) + "/rpc", "molvane");
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_THAT(v.text, HasSubstr("\"version\": \"0.0.2\""));

  EXPECT_FALSE((*node)->stopped());
  // Cancelling the root context is the sole stop signal here; Wait has to return before stopped()
  // and the supervisor's context are checked.
  cancel();
  (*node)->Wait();
  EXPECT_TRUE((*node)->stopped());
  EXPECT_TRUE(sup->ContextDone()) << "the start sequence's context outlived the root";
  EXPECT_FALSE(sup->stopped) << "the node stops no program itself";
}

TEST(Node, WithoutRPCTheSupervisorStillRunsAndStopEndsTheLoop) {
  NodeFixture f(false);
  auto fake = std::make_unique<FakeSupervisor>(&f.node);
  FakeSupervisor* sup = fake.get();
  bool registered = false;
  auto node = Node::NewNode(
      std::move(fake),
      [&](netrpc::Server*, Supervisor*) -> Status {
        registered = true;
        return {};
      },
      &f.cfg);
  ASSERT_TRUE(node);
  f.node = node->get();
  // With rpc.enabled false there is no server object, and the registration callback is not called
  // at all.
  EXPECT_FALSE((*node)->RPC);
  EXPECT_FALSE(registered);
  (*node)->Start(sync::Context::Background());
  // The background context is never cancelled, so it must be Stop that lets Wait return.
  EXPECT_TRUE(sup->started);
  (*node)->Stop();
  (*node)->Wait();
  EXPECT_TRUE((*node)->stopped());
}

}  // namespace
}  // namespace corvex::launcher
