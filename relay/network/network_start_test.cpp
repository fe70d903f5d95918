// Start-up failures end the process with a fixed text. Each case runs this test binary again
// with only NetworkStartChild selected and the settings in CORVEX_NETWORK_START_*; the child
// writes its log lines to standard output, and the parent reads them and the exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#include "platform/testkit/child_process.h"
#include "relay/network/log.h"
#include "relay/network/network.h"
#include "relay/network/network_test_util.h"

namespace corvex::relay::network {
namespace {

using namespace std::chrono_literals;

// Parent and child meet through environment variables and the child's output. The parent walks a
// table of settings, hands each row to RunChild, and judges the lines and wait status it gets
// back. A row passes when one line holds both the level and the text, no line reads "started", and
// the status is not a clean exit.
constexpr const char* kPortVar = "CORVEX_NETWORK_START_PORT";
constexpr const char* kBootstrapVar = "CORVEX_NETWORK_START_BOOTSTRAP";

TEST(NetworkStartChild, StartWithSettingsFromTheEnvironment) {
  const char* bootstrap = std::getenv(kBootstrapVar);
  // Unset and empty differ here: an empty value still runs the child, which the empty bootstrap
  // list case depends on.
  if (!bootstrap) GTEST_SKIP() << "run by NetworkStart's cases";
  static std::mutex out_mu;
  common::SetConsoleWriter([](std::string_view line) {
    std::lock_guard lock(out_mu);
    // Flushed line by line, since a process that ends abnormally may not write out what is still
    // buffered, and the parent would miss the fatal text.
    std::cout << line << std::flush;
  });
  testutil::EnsureIdentity();
  config::Reader cfg;
  testutil::Configure(cfg, bootstrap);
  if (const char* port = std::getenv(kPortVar)) cfg.Set("network.port", port);
  NetworkOptions o;
  o.config = &cfg;
  o.nat = testutil::NoGateway();
  auto net = NewNetwork(sync::Context(), "0xab", o);
  net->Start();
  std::cout << "started" << std::endl;
}

struct Result {
  std::vector<std::string> lines;
  int status = 0;
};

// Whether the process has ended (a zombie waiting to be reaped), without reaping it.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  return !stat || state == "Z";
}

Result RunChild(const std::string& port, const std::string& bootstrap) {
  std::vector<std::string> env{std::string(kBootstrapVar) + "=" + bootstrap};
  // An empty port leaves the variable unset, so the child keeps the "0" that Configure sets.
  if (!port.empty()) env.push_back(std::string(kPortVar) + "=" + port);
  testkit::ChildProcess child({.argv = {"/proc/self/exe", "--gtest_filter=NetworkStartChild.*",
                                        "--gtest_catch_exceptions=0"},
                               .env = env});
  EXPECT_TRUE(child.started());
  Result r;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto line = child.ReadLine(5s);
    if (!line) {
      // No line within 5 s may just mean a quiet child, so the process state decides. Lines
      // written before the end are then drained, and Wait can still collect the status because
      // Ended reaps nothing.
      if (Ended(child.pid())) {
        while (auto rest = child.ReadLine(1s)) r.lines.push_back(*rest);
        r.status = child.Wait();
        return r;
      }
      continue;
    }
    r.lines.push_back(*line);
  }
  ADD_FAILURE() << "the child did not end within 60 s";
  return r;
}

TEST(NetworkStart, BadSettingsEndTheProcessWithTheirText) {
  const std::string id = testutil::RandomPeerId();
  // The text of the port case comes from Multiaddr::Parse itself, so the expectation follows the
  // parser's wording.
  struct Case {
    const char* name;
    std::string port, bootstrap;
    std::string level, text;
  } cases[] = {
      {"an empty bootstrap list is one empty address", "", "", "FATAL",
       "Failed to parse network bootstrap peers"},
      {"one bad entry among good ones", "", "/ip4/127.0.0.1/tcp/4001/p2p/" + id + ",nonsense",
       "FATAL", "Failed to parse network bootstrap peers"},
      {"a bootstrap address without a peer ID", "", "/ip4/127.0.0.1/tcp/4001", "PANIC",
       "peer: address /ip4/127.0.0.1/tcp/4001 names no peer ID"},
      {"a port that makes no address", "http", "/ip4/127.0.0.1/tcp/4001/p2p/" + id, "FATAL",
       Multiaddr::Parse("/ip4/0.0.0.0/tcp/http").error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunChild(c.port, c.bootstrap);
    bool found = false;
    for (const auto& l : r.lines) {
      EXPECT_NE(l, "started") << "Start returned";
      if (l.find(c.level) != std::string::npos && l.find(c.text) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << c.level << " line with \"" << c.text << "\" missing";
    // A signal or a nonzero exit code passes. A child that timed out keeps status 0, which counts
    // as a clean exit and fails here as well.
    EXPECT_FALSE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "the process went on";
  }
}

}  // namespace
}  // namespace corvex::relay::network
