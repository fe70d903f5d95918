// The relay node as a program: real flarn processes on 127.0.0.1 with fresh folders. The
// first start and a restart keep the identity and the wallet; the key file is read and
// made by the independent libp2p key codec; a key file that is there but cannot be used
// stops the start and is left alone; the command line's other paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/testkit/testkit.h"
#include "tests/flarn/flarn_node_test_util.h"

namespace corvex::flarn_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace fs = std::filesystem;

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The start-up's own facts as a status answer and the address line show them.
struct Identity {
  std::string address;
  std::string peer_id;
};

Identity StartAndRead(Node& node) {
  Identity id;
  id.address = node.WaitForAddress();
  EXPECT_THAT(id.address, MatchesRegex("0x[0-9a-f]{40}")) << node.log();
  auto status = node.WaitForStatus();
  EXPECT_TRUE(status.is_object()) << "the API never answered corvex.Status\n" << node.log();
  if (!status.is_object()) return id;
  id.peer_id = status["Network"]["NetworkID"].get<std::string>();
  EXPECT_EQ(status["Publish"]["StreamID"], id.address) << "the stream ID is the wallet address";
  return id;
}

void Interrupt(Node& node) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(node.Interrupt()) << "step: the node never subscribed to the interrupt\n"
                                << node.log();
  int status = node.WaitExit(60s);
  EXPECT_TRUE(ExitedWith(status, 0)) << "wait status " << status << "\n" << node.log();
  // The shutdown waits 5 seconds before the process ends.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(Flarn, FirstStartMakesKeyAndStoreAndARestartKeepsBoth) {
  testkit::TempDir root;
  NodeSetup s{.config = root.path() / "new" / "conf"};
  Identity first;
  {
    SCOPED_TRACE("first start in a folder that does not exist");
    Node node(s);
    first = StartAndRead(node);
    EXPECT_THAT(node.log(), StartsWith("Error reading onfig file: "));
    EXPECT_THAT(node.log(), HasSubstr("//  Version:\t\t0.1\n"));
    EXPECT_EQ(testkit::FileMode(s.config / "key"), 0600u);
    EXPECT_EQ(testkit::FileMode(s.config), 0700u);
    EXPECT_TRUE(fs::is_directory(s.config / "ldb")) << "no data flag: the store is beside the key";
    EXPECT_THAT(first.peer_id, StartsWith("Qm"));
    Interrupt(node);
  }
  if (testkit::HaveInterop()) {
    SCOPED_TRACE("the independent key codec reads the key file");
    auto js = ReadKeyWithJs(s.config / "key");
    EXPECT_EQ(js.value("type", ""), "RSA") << js.dump();
    EXPECT_EQ(js.value("bits", 0), 2048) << js.dump();
    EXPECT_EQ(js.value("id", ""), first.peer_id) << "another peer ID than the node's status";
  }
  const std::string key_bytes = testkit::ReadFile(s.config / "key");
  {
    SCOPED_TRACE("restart");
    Node node(s);
    Identity again = StartAndRead(node);
    EXPECT_EQ(again.address, first.address) << "the wallet changed";
    EXPECT_EQ(again.peer_id, first.peer_id) << "the identity changed";
    EXPECT_EQ(testkit::ReadFile(s.config / "key"), key_bytes) << "the key file was rewritten";
    Interrupt(node);
  }
}

TEST(Flarn, TheDataFlagMovesTheStoreWhichOneNodeAtATimeHolds) {
  testkit::TempDir root;
  NodeSetup s{.config = root.path() / "conf", .data = root.path() / "data"};
  Node node(s);
  StartAndRead(node);
  EXPECT_TRUE(fs::is_regular_file(s.config / "key"));
  EXPECT_FALSE(fs::exists(*s.data / "key"));
  EXPECT_TRUE(fs::is_directory(*s.data / "ldb"));
  EXPECT_FALSE(fs::exists(s.config / "ldb"));
  {
    SCOPED_TRACE("a second node on the same folders cannot open the store");
    NodeSetup same = s;
    same.p2p_port = FreePort();
    same.http_port = FreePort();
    same.rtmp_port = FreePort();
    Node second(same);
    int status = second.WaitExit(kStartBound);
    second.Drain(5s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "wait status " << status << "\n"
                                                               << second.log();
    EXPECT_THAT(second.log(), HasSubstr("PANIC"));
    EXPECT_TRUE(node.Call("Status").is_object()) << "the first node stopped answering";
  }

  SCOPED_TRACE("a second interrupt during the shutdown wait ends the process at once");
  ASSERT_TRUE(node.Interrupt()) << "step: the node never subscribed to the interrupt";
  // The overlay winding down shows that the first interrupt was taken.
  ASSERT_TRUE(node.WaitForLine("processloop shutting down", 30s)) << node.log();
  node.Signal(SIGINT);
  int status = node.WaitExit(30s);
  // Ended by the signal, not by the shutdown's own exit (status 0).
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
}

TEST(Flarn, AKeyMadeByTheIndependentCodecIsTheNodesIdentity) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "tests/interop/node_modules is not installed";
  testkit::TempDir root;
  NodeSetup s{.config = root.path()};
  auto made = testkit::RunNode("flarn_key_oracle.mjs", {"make", (s.config / "key").string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  auto js = nlohmann::json::parse(made.output, nullptr, false);
  ASSERT_TRUE(js.is_object()) << made.output;
  const std::string bytes = testkit::ReadFile(s.config / "key");

  Node node(s);
  auto id = StartAndRead(node);
  EXPECT_EQ(id.peer_id, js["id"]) << node.log();
  EXPECT_EQ(testkit::ReadFile(s.config / "key"), bytes);
}

// A key file that exists but cannot be used ends the start with a panic line; the node
// makes no new identity and leaves what is there as it was.
TEST(Flarn, AnUnusableKeyFileStopsTheStartAndIsLeftAlone) {
  struct Case {
    const char* name;
    bool folder;  // "key" is a folder: opening works, reading fails
    std::string content;
  };
  const Case cases[] = {
      {"not a marshalled key", false, "this is no key"},
      {"cut short", false, std::string("\x08\x00\x12\x05", 4)},
      {"empty", false, ""},
      {"a folder", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root;
    NodeSetup s{.config = root.path()};
    if (c.folder) {
      fs::create_directory(s.config / "key");
      testkit::WriteFile(s.config / "key" / "inside", "kept");
    } else {
      testkit::WriteFile(s.config / "key", c.content);
    }
    Node node(s);
    int status = node.WaitExit(kStartBound);
    node.Drain(5s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "wait status " << status << "\n"
                                                               << node.log();
    EXPECT_THAT(node.log(), HasSubstr("PANIC")) << node.log();
    EXPECT_THAT(node.log(), ::testing::Not(HasSubstr("My address"))) << "the start went on";
    if (c.folder) {
      EXPECT_EQ(testkit::ReadFile(s.config / "key" / "inside"), "kept");
    } else {
      EXPECT_EQ(testkit::ReadFile(s.config / "key"), c.content) << "the key file was changed";
    }
    EXPECT_FALSE(fs::exists(s.config / "ldb")) << "the start went past the key";
  }
}

// A panic at start ends the program with the panic status and says why, whatever level
// the logger that writes it is at: a `log` item without a colon (with every logger at
// fatal, the start-up's own among them, and at info), and a bootstrap address without a
// peer ID with the overlay's logger at fatal.
TEST(Flarn, APanicAtStartEndsTheProgramWithItsReasonWhateverTheLevel) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* text;  // the reason, in the output
  };
  const Case cases[] = {
      {"a bad log item, every logger at fatal",
       {"FLARN_LOG=*:fatal,x"},
       "Invalid log level setting: [x]"},
      {"a bad log item", {"FLARN_LOG=*:info,x"}, "Invalid log level setting: [x]"},
      {"a bootstrap address without a peer ID, the overlay's logger at fatal",
       {"FLARN_LOG=Network:fatal", "FLARN_NETWORK_BOOTSTRAP_PEERS=/ip4/127.0.0.1/tcp/1"},
       "/ip4/127.0.0.1/tcp/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root;
    NodeSetup s{.config = root.path(), .env = c.env};
    Node node(s);
    int status = node.WaitExit(kStartBound);
    node.Drain(5s);
    EXPECT_TRUE(ExitedWith(status, 2)) << "wait status " << status << "\n" << node.log();
    EXPECT_THAT(node.log(), HasSubstr("PANIC")) << "the panic line is missing";
    EXPECT_THAT(node.log(), HasSubstr(c.text)) << "the reason is missing";
  }
}

TEST(Flarn, VersionLoadsTheConfigurationFirst) {
  testkit::TempDir root;
  testkit::WriteFile(root.path() / "config.yaml", "http:\n  listen_address: 127.0.0.1:1\n");
  auto r = testkit::Run({kFlarn, "version", "--config=" + root.str()}, "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, MatchesRegex("Using config file: .*/config.yaml\n"
                                     "Version 0\\.1 [0-9a-f]{40}\nBuilt at .*\n"));
}

TEST(Flarn, AnUnknownCommandEndsWithStatusOne) {
  auto r = testkit::Run({kFlarn, "frobnicate"}, "", true);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("FATAL")) << r.output;

  auto help = testkit::Run({kFlarn}, "", true);
  EXPECT_EQ(help.exit_code, 0) << help.output;
  EXPECT_THAT(help.output, HasSubstr("Corvex Flarn"));
  EXPECT_THAT(help.output, HasSubstr("Start Flarn node"));
}

}  // namespace
}  // namespace corvex::flarn_test
