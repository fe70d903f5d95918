// The transcode worker as a program: real kessik processes with fresh configuration
// folders on 127.0.0.1. First start with the password piped in, the query commands, the
// interrupt; a restart that unlocks the key with the password on a descriptor of its own
// and a port from the configuration file; RPC off; a terminate signal. The tests named
// FixedPorts use the ports the program cannot move (the default RPC port 17935 and the
// lock port 8889), in a network namespace of their own. No password ever stands on a
// command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "chain/common/address.h"
#include "chain/wallet/softwallet/keystore/cheap_key_test_util.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/net/free_port_test_util.h"
#include "platform/net/tcp.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"

namespace corvex {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kKessik = KESSIK_BINARY;
const std::string kPassword = "pw-Kq4v-not-on-any-command-line";
// Key creation (scrypt at full cost) and the 11-second countdown come first.
constexpr auto kStartBound = std::chrono::seconds(180);

using net::testutil::FreePort;

struct KessikRun {
  std::string dir;
  std::string home;
  std::vector<std::string> env;  // beyond HOME and GC_ENABLED
  bool password_fd = false;      // the password on descriptor 3, else on standard input
};

// A kessik start in the background; the shell opens the password file and execs kessik,
// so the process is kessik's and its command line names the file only. Standard error
// joins standard output.
std::unique_ptr<testkit::ChildProcess> StartKessik(const KessikRun& s, const std::string& pw_file) {
  std::string cmd = "exec '" + kKessik + "' start --config='" + s.dir + "'";
  cmd += s.password_fd ? " --password-fd 3 3<'" + pw_file + "' </dev/null" : " <'" + pw_file + "'";
  cmd += " 2>&1";
  std::vector<std::string> env = {"HOME=" + s.home, "GC_ENABLED=false"};
  env.insert(env.end(), s.env.begin(), s.env.end());
  return std::make_unique<testkit::ChildProcess>(
      testkit::ChildProcess::Options{.argv = {"sh", "-c", cmd}, .env = env, .cwd = {}});
}

// Reads lines until one contains `text`, appending all of them to *log.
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

// The rest of the output until the child closes it.
void ReadToEnd(testkit::ChildProcess& p, std::string* log) {
  while (auto line = p.ReadLine(30s)) *log += *line + "\n";
}

testkit::CommandResult Query(const std::string& home, const std::string& endpoint,
                             const std::string& what) {
  std::vector<std::string> argv = {"env", "HOME=" + home};
  if (!endpoint.empty()) argv.push_back("REMOTERPCENDPOINT=" + endpoint);
  argv.insert(argv.end(), {kKessik, "query", what});
  return testkit::Run(argv, "", true);
}

std::string Endpoint(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/rpc"; }

// A key made by the test (cheap scrypt cost; the reader takes it from the file).
using keystore::testutil::StoreCheapKey;

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(Kessik, FirstStartQueriesInterruptAndRestart) {
  testkit::TempDir root;
  std::string pw_file = (root.path() / "password").string();
  testkit::WriteFile(pw_file, kPassword + "\n");
  uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  KessikRun s{.dir = (root.path() / "cfg").string(),
              .home = root.str(),
              .env = {"RPC_PORT=" + std::to_string(port)}};

  std::string log;
  auto kessik = StartKessik(s, pw_file);
  {
    SCOPED_TRACE("first start with RPC_PORT");
    ASSERT_TRUE(WaitForLine(*kessik, "RPC server started", kStartBound, &log)) << log;
    EXPECT_THAT(log, HasSubstr("reading config from " + s.dir + ", err: "));
    EXPECT_THAT(log, HasSubstr("address=127.0.0.1 port=" + std::to_string(port)));
    EXPECT_THAT(log, HasSubstr("\nVersion 0.0.1, GitHash "));
    EXPECT_THAT(log, HasSubstr("Launching Corvex to da moon: 0..."));
    EXPECT_THAT(log, Not(HasSubstr("for the first time"))) << "terminal texts on a pipe";
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
  }
  std::string address;
  {
    SCOPED_TRACE("the key file is named by the EIP-55 address");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(s.dir + "/key/encrypted")) {
      names.push_back(e.path().filename().string());
    }
    ASSERT_EQ(names.size(), 1u);
    address = "0x" + names[0];
    EXPECT_EQ(common::HexToAddress(names[0]).Hex(), address) << "not the checksummed form";
    EXPECT_NE(names[0], testkit::ToHex(testkit::FromHex(names[0]))) << "no upper-case digit";
  }
  {
    SCOPED_TRACE("query version");
    auto v = Query(s.home, Endpoint(port), "version");
    ASSERT_EQ(v.exit_code, 0) << v.output;
    EXPECT_THAT(v.output, HasSubstr("{\n    \"git_hash\": \""));
    EXPECT_THAT(v.output, HasSubstr("\n    \"version\": \"0.0.1\"\n}\n"));
  }
  {
    SCOPED_TRACE("no password in the process list");
    auto ps = testkit::Run({"ps", "-eo", "args"});
    ASSERT_EQ(ps.exit_code, 0);
    EXPECT_THAT(ps.output, HasSubstr("kessik start"));
    EXPECT_THAT(ps.output, Not(HasSubstr(kPassword)));
  }
  {
    SCOPED_TRACE("interrupt");
    auto t0 = std::chrono::steady_clock::now();
    kessik->Signal(SIGINT);
    ASSERT_TRUE(WaitForLine(*kessik, "Graceful exit.", 30s, &log)) << log;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "later than the 5-s cap allows";
    ReadToEnd(*kessik, &log);
    EXPECT_EQ(ExitCode(kessik->Wait()), 0) << log;
    // The RPC server's own closing line is written by its task, before or after the end.
    std::string without_server_line;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.find("http: Server closed") == std::string::npos) without_server_line += line + "\n";
    EXPECT_THAT(without_server_line, EndsWith("Graceful exit.\n\n\n")) << "no exit banner";
    auto st = Query(s.home, Endpoint(port), "status");
    EXPECT_EQ(st.exit_code, 1) << st.output;
    EXPECT_THAT(st.output, HasSubstr("Failed to get nimbar node status: "));
  }
  {
    SCOPED_TRACE("restart: the password on a descriptor, the port from the file");
    uint16_t port2 = FreePort();
    testkit::WriteFile(s.dir + "/config.yaml", "rpc:\n  port: \"" + std::to_string(port2) + "\"\n");
    KessikRun again = s;
    again.env.clear();
    again.password_fd = true;
    std::string log2;
    auto k2 = StartKessik(again, pw_file);
    ASSERT_TRUE(WaitForLine(*k2, "RPC server started", 60s, &log2)) << log2;
    EXPECT_THAT(log2, HasSubstr("Using config file: " + s.dir + "/config.yaml\n"));
    EXPECT_THAT(log2, HasSubstr("port=" + std::to_string(port2)));
    EXPECT_THAT(log2, Not(HasSubstr("Launching Corvex"))) << "a new key was made";
    auto v = Query(s.home, Endpoint(port2), "version");
    EXPECT_EQ(v.exit_code, 0) << v.output;
    k2->Signal(SIGINT);
    EXPECT_TRUE(WaitForLine(*k2, "Graceful exit.", 30s, &log2)) << log2;
    EXPECT_EQ(ExitCode(k2->Wait()), 0);
  }
}

TEST(Kessik, WrongPasswordEndsTheStart) {
  testkit::TempDir root;
  StoreCheapKey((root.path() / "cfg").string(), "right");
  std::string pw_file = (root.path() / "password").string();
  testkit::WriteFile(pw_file, "wrong\n");
  KessikRun s{.dir = (root.path() / "cfg").string(), .home = root.str(), .env = {"RPC_PORT=0"}};
  auto kessik = StartKessik(s, pw_file);
  std::string log;
  EXPECT_TRUE(WaitForLine(*kessik, "Failed to load or create key: ", 60s, &log)) << log;
  ReadToEnd(*kessik, &log);
  EXPECT_EQ(ExitCode(kessik->Wait()), 1) << log;
  EXPECT_THAT(log, HasSubstr("could not decrypt key with given password"));
  EXPECT_THAT(log, Not(HasSubstr("RPC server started")));
}

TEST(Kessik, WithRPCOffTheStartEndsAtOnce) {
  testkit::TempDir root;
  StoreCheapKey((root.path() / "cfg").string(), kPassword);
  std::string pw_file = (root.path() / "password").string();
  testkit::WriteFile(pw_file, kPassword + "\n");
  KessikRun s{
      .dir = (root.path() / "cfg").string(), .home = root.str(), .env = {"RPC_ENABLED=false"}};
  auto kessik = StartKessik(s, pw_file);
  std::string log;
  EXPECT_TRUE(WaitForLine(*kessik, "Graceful exit.", 60s, &log)) << log;
  ReadToEnd(*kessik, &log);
  EXPECT_EQ(ExitCode(kessik->Wait()), 0) << log;
  EXPECT_THAT(log, Not(HasSubstr("RPC server started")));
}

TEST(Kessik, TerminateIsNotHandled) {
  testkit::TempDir root;
  StoreCheapKey((root.path() / "cfg").string(), kPassword);
  std::string pw_file = (root.path() / "password").string();
  testkit::WriteFile(pw_file, kPassword + "\n");
  KessikRun s{.dir = (root.path() / "cfg").string(),
              .home = root.str(),
              .env = {"RPC_PORT=" + std::to_string(FreePort())}};
  auto kessik = StartKessik(s, pw_file);
  std::string log;
  ASSERT_TRUE(WaitForLine(*kessik, "RPC server started", 60s, &log)) << log;
  kessik->Signal(SIGTERM);
  ReadToEnd(*kessik, &log);
  int status = kessik->Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_THAT(log, Not(HasSubstr("Graceful exit.")));
}

TEST(Kessik, UnknownCommandAndVersion) {
  testkit::TempDir root;
  auto bad = testkit::Run({"env", "HOME=" + root.str(), kKessik, "encode"}, "", true);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.output, HasSubstr("encode"));
  auto v = testkit::Run({"env", "HOME=" + root.str(), kKessik, "version"}, "", false);
  ASSERT_EQ(v.exit_code, 0);
  // The configuration line, then exactly the two version lines.
  auto first = v.output.find('\n');
  ASSERT_NE(first, std::string::npos);
  std::string lines = v.output.substr(first + 1);
  EXPECT_THAT(lines, ::testing::MatchesRegex("Version 0\\.0\\.1 [0-9a-f]{40}\nBuilt at .+\n"));
}

// The default port 17935 and the lock port 8889: this test binary's own, in its namespace.
TEST(FixedPorts, DefaultRPCPortAndTheLock) {
  testkit::TempDir root;
  StoreCheapKey((root.path() / "cfg").string(), kPassword);
  std::string pw_file = (root.path() / "password").string();
  testkit::WriteFile(pw_file, kPassword + "\n");
  {
    SCOPED_TRACE("the default port and the default query endpoint");
    KessikRun s{.dir = (root.path() / "cfg").string(), .home = root.str(), .env = {}};
    auto kessik = StartKessik(s, pw_file);
    std::string log;
    ASSERT_TRUE(WaitForLine(*kessik, "RPC server started", 60s, &log)) << log;
    EXPECT_THAT(log, HasSubstr("address=127.0.0.1 port=17935"));
    auto v = Query(s.home, "", "version");
    EXPECT_EQ(v.exit_code, 0) << v.output;
    EXPECT_THAT(v.output, HasSubstr("\"version\": \"0.0.1\""));
    kessik->Signal(SIGINT);
    EXPECT_TRUE(WaitForLine(*kessik, "Graceful exit.", 30s, &log)) << log;
    EXPECT_EQ(ExitCode(kessik->Wait()), 0);
  }
  {
    SCOPED_TRACE("the lock port held by another listener");
    // Held by this listener, or already by another program: held either way.
    auto holder = net::TcpListener::Listen({"0.0.0.0", 8889});
    KessikRun s{
        .dir = (root.path() / "cfg").string(),
        .home = root.str(),
        .env = {"RPC_PORT=" + std::to_string(FreePort()), "NODE_ENSURESINGLEINSTANCE=true"}};
    auto kessik = StartKessik(s, pw_file);
    std::string log;
    EXPECT_TRUE(WaitForLine(*kessik, "Failed to start node!", 60s, &log)) << log;
    ReadToEnd(*kessik, &log);
    EXPECT_NE(ExitCode(kessik->Wait()), 0) << log;
  }
}

}  // namespace
}  // namespace corvex
