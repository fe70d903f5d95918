// The chain node as a program: real ombrel processes on 127.0.0.1 with fresh
// configuration folders. First start with the password piped in, the status query, the
// single-instance lock, a second node that finds the first through its seed, the
// interrupt, and a restart that finds key, chain store and peer again with the password
// handed over on a descriptor of its own. No password ever stands on a command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/free_port_test_util.h"
#include "platform/net/tcp.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"

namespace corvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kOmbrel = OMBREL_BINARY;
const std::string kPassword = "pw-Zq8x-not-on-any-command-line";
// Key creation (scrypt) and the first-start countdown of 11 seconds come before the
// node runs.
constexpr auto kStartBound = std::chrono::seconds(180);

using net::testutil::FreePort;

struct NodeSetup {
  std::string dir;
  uint16_t p2p_port = 0;
  uint16_t rpc_port = 0;  // 0: RPC off
  bool lock = true;
  std::string seeds;
  bool password_fd = false;  // hand the password over on descriptor 3, else on stdin

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(rpc_port) + "/rpc"; }
};

// An ombrel start in the background. The password file is redirected by the shell,
// which then execs ombrel, so the process's id is ombrel's and its command line holds
// the file's name only. Standard error joins standard output.
std::unique_ptr<testkit::ChildProcess> StartNode(const NodeSetup& s, const std::string& pw_file) {
  std::string cmd = "exec '" + kOmbrel + "' start --config='" + s.dir + "'";
  cmd += s.password_fd ? " --password-fd 3 3<'" + pw_file + "' </dev/null" : " <'" + pw_file + "'";
  cmd += " 2>&1";
  std::vector<std::string> env = {
      "P2P_PORT=" + std::to_string(s.p2p_port),
      "RPC_ENABLED=" + std::string(s.rpc_port ? "true" : "false"),
      "RPC_ADDRESS=127.0.0.1",
      "RPC_PORT=" + std::to_string(s.rpc_port),
      "NODE_ENSURESINGLEINSTANCE=" + std::string(s.lock ? "true" : "false"),
      "P2P_SEEDS=" + s.seeds,
      "P2P_BOOTSTRAPSEEDS=",
      "GC_ENABLED=false",
  };
  return std::make_unique<testkit::ChildProcess>(
      testkit::ChildProcess::Options{.argv = {"sh", "-c", cmd}, .env = env});
}

// Reads the child's lines until one contains `text`; all lines read are appended to
// *log. False when the output ended or the bound passed first.
bool WaitForLine(testkit::ChildProcess& p, const std::string& text, std::chrono::seconds bound,
                 std::string* log) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline -
                                                                 std::chrono::steady_clock::now());
    auto line = p.ReadLine(std::max(left, std::chrono::seconds(1)));
    if (!line) return false;
    *log += *line + "\n";
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

testkit::CommandResult Query(const NodeSetup& s, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "REMOTERPCENDPOINT=" + s.Endpoint(), kOmbrel, "query"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv, "", true);
}

// The "address" member of a status answer.
std::string AddressOf(const std::string& status) {
  auto at = status.find("\"address\": \"");
  return at == std::string::npos ? "" : status.substr(at + 12, 42);
}

TEST(Ombrel, StartQueryLockInterruptAndRestart) {
  testkit::TempDir root;
  std::string pw_file = (root.path() / "password").string();
  testkit::WriteFile(pw_file, kPassword + "\n");
  NodeSetup a{.dir = (root.path() / "a").string(), .p2p_port = FreePort(), .rpc_port = FreePort()};
  ASSERT_TRUE(a.p2p_port && a.rpc_port);

  std::string log_a;
  auto node_a = StartNode(a, pw_file);
  {
    SCOPED_TRACE("first start");
    ASSERT_TRUE(WaitForLine(*node_a, "RPC server started", kStartBound, &log_a)) << log_a;
    EXPECT_THAT(log_a, HasSubstr("Launching Corvex to da moon: 0..."));
    // The password came through a pipe: none of the terminal's first-start texts.
    EXPECT_THAT(log_a, Not(HasSubstr("for the first time")));
    EXPECT_THAT(log_a, Not(HasSubstr(kPassword)));
    EXPECT_EQ(testkit::FileMode(std::filesystem::path(a.dir) / "key" / "encrypted"), 0700u);
  }
  {
    SCOPED_TRACE("no password in the process list");
    auto ps = testkit::Run({"ps", "-eo", "args"});
    ASSERT_EQ(ps.exit_code, 0);
    EXPECT_THAT(ps.output, HasSubstr("ombrel start"));
    EXPECT_THAT(ps.output, Not(HasSubstr(kPassword)));
  }
  std::string address;
  {
    SCOPED_TRACE("query status");
    auto st = Query(a, {"status"});
    ASSERT_EQ(st.exit_code, 0) << st.output;
    EXPECT_THAT(st.output, HasSubstr("\"chain_id\": \"privatenet\""));
    address = AddressOf(st.output);
    EXPECT_EQ(address.size(), 42u) << st.output;
    // The start logged the node's public key (no secret) in full, beside its address.
    EXPECT_THAT(log_a, ::testing::ContainsRegex("Using key.* pubKey=04[0-9A-F]{128}"));
    EXPECT_THAT(log_a, HasSubstr("address=" + address));
  }
  {
    SCOPED_TRACE("a second instance with the lock");
    NodeSetup b{.dir = (root.path() / "b").string(), .p2p_port = FreePort()};
    auto node_b = StartNode(b, pw_file);
    std::string log_b;
    EXPECT_TRUE(WaitForLine(*node_b, "Failed to start node!", kStartBound, &log_b)) << log_b;
    int status = node_b->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
  }
  NodeSetup c{.dir = (root.path() / "c").string(),
              .p2p_port = FreePort(),
              .rpc_port = FreePort(),
              .lock = false,
              .seeds = "127.0.0.1:" + std::to_string(a.p2p_port)};
  std::string log_c;
  auto node_c = StartNode(c, pw_file);
  std::string address_c;
  {
    SCOPED_TRACE("a second node finds the first through its seed");
    ASSERT_TRUE(WaitForLine(*node_c, "RPC server started", kStartBound, &log_c)) << log_c;
    auto st = Query(c, {"status"});
    ASSERT_EQ(st.exit_code, 0) << st.output;
    address_c = AddressOf(st.output);
    bool listed = false;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !listed && std::chrono::steady_clock::now() < deadline;) {
      auto peers = Query(a, {"peers", "--skip_nimbar_node=false"});
      ASSERT_EQ(peers.exit_code, 0) << peers.output;
      listed = peers.output.find(address_c) != std::string::npos;
      if (!listed) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(listed) << "the first node never listed the second as its peer";
    // Node type 2 peers are left out by default.
    auto skipped = Query(a, {"peers"});
    EXPECT_THAT(skipped.output, Not(HasSubstr(address_c)));
  }
  {
    SCOPED_TRACE("interrupt");
    auto t0 = std::chrono::steady_clock::now();
    node_a->Signal(SIGINT);
    ASSERT_TRUE(WaitForLine(*node_a, "Graceful exit.", 30s, &log_a)) << log_a;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s)
        << "later than the 5 s the interrupt allows";
    int status = node_a->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    auto st = Query(a, {"status"});
    EXPECT_EQ(st.exit_code, 1);
    EXPECT_THAT(st.output, HasSubstr("Failed to get nimbar node status: "));
  }
  {
    SCOPED_TRACE("restart with the password on a descriptor");
    a.password_fd = true;
    std::string log_r;
    auto again = StartNode(a, pw_file);
    ASSERT_TRUE(WaitForLine(*again, "RPC server started", kStartBound, &log_r)) << log_r;
    EXPECT_THAT(log_r, Not(HasSubstr("Launching Corvex to da moon"))) << "a new key was made";
    EXPECT_THAT(log_r, Not(HasSubstr("Root block is not found in chain"))) << "chain store lost";
    auto st = Query(a, {"status"});
    ASSERT_EQ(st.exit_code, 0) << st.output;
    EXPECT_EQ(AddressOf(st.output), address) << "another key after the restart";
    // The second node is its peer again (it keeps the first as its seed).
    bool listed = false;
    for (auto deadline = std::chrono::steady_clock::now() + 90s;
         !listed && std::chrono::steady_clock::now() < deadline;) {
      auto peers = Query(a, {"peers", "--skip_nimbar_node=false"});
      listed = peers.exit_code == 0 && peers.output.find(address_c) != std::string::npos;
      if (!listed) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(listed) << "the second node is not a peer again after the restart";
    again->Signal(SIGINT);
    EXPECT_TRUE(WaitForLine(*again, "Graceful exit.", 30s, &log_r)) << log_r;
    again->Wait();
  }
  node_c->Signal(SIGINT);
  EXPECT_TRUE(WaitForLine(*node_c, "Graceful exit.", 30s, &log_c)) << log_c;
  node_c->Wait();
}

}  // namespace
}  // namespace corvex
