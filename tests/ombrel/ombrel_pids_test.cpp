// Ombrel held to the threads it has: a pids cgroup of its own whose limit is set to the
// node's thread count once it serves. Peers that connect and requests that come are then
// refused what needs a new thread; the node logs the refusal once, goes on, serves again
// once threads can be had, and still ends with status 0 on an interrupt under the limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/free_port_test_util.h"
#include "platform/net/tcp.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/pids_cgroup.h"
#include "platform/testkit/testkit.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRefusal = "sync: cannot start a thread";

// One ombrel, its output read line by line into `log`.
struct Ombrel {
  Ombrel(const std::string& dir, const std::string& password_file)
      : p2p_port(net::testutil::FreePort()), rpc_port(net::testutil::FreePort()) {
    const std::string start = "exec '" + std::string(OMBREL_BINARY) + "' start --config='" + dir +
                              "' <'" + password_file + "' 2>&1";
    child = std::make_unique<testkit::ChildProcess>(testkit::ChildProcess::Options{
        .argv = {"sh", "-c", start},
        .env = {"P2P_PORT=" + std::to_string(p2p_port), "RPC_ENABLED=true", "RPC_ADDRESS=127.0.0.1",
                "RPC_PORT=" + std::to_string(rpc_port), "NODE_ENSURESINGLEINSTANCE=false",
                "P2P_SEEDS=", "P2P_BOOTSTRAPSEEDS=", "GC_ENABLED=false"}});
  }
  ~Ombrel() { child->Signal(SIGKILL); }

  // Reads lines for up to `bound`; true once one holds `text`.
  bool Await(const std::string& text, std::chrono::seconds bound) {
    for (auto end = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < end;) {
      auto line = child->ReadLine(1s);
      if (!line) continue;
      log += *line + "\n";
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool Running() const { return ::kill(child->pid(), 0) == 0; }
  int Status() {
    return testkit::Run(
               {"env", "REMOTERPCENDPOINT=http://127.0.0.1:" + std::to_string(rpc_port) + "/rpc",
                OMBREL_BINARY, "query", "status"},
               "", true)
        .exit_code;
  }
  void Knock() {
    if (auto c = net::Dial(sync::Context(), "127.0.0.1", p2p_port, 5s))
      peers.push_back(std::move(*c));
  }

  uint16_t p2p_port, rpc_port;
  std::unique_ptr<testkit::ChildProcess> child;
  std::vector<std::unique_ptr<net::TcpConn>> peers;
  std::string log;
};

TEST(OmbrelPids, ARefusedThreadIsLoggedOnceAndTheNodeGoesOnAndEnds) {
  if (auto why = testkit::PidsCgroupUnavailable()) GTEST_SKIP() << *why;
  testkit::TempDir root;
  const std::string password = (root.path() / "password").string();
  testkit::WriteFile(password, "pw-for-the-pids-row\n");
  testkit::PidsCgroup group;
  Ombrel node((root.path() / "node").string(), password);
  ASSERT_TRUE(group.Add(node.child->pid())) << "step: into the cgroup";
  // Key creation and the first start's countdown come first.
  ASSERT_TRUE(node.Await("RPC server started", 180s)) << "step: start\n" << node.log;
  ASSERT_EQ(node.Status(), 0) << "step: a request before the limit\n" << node.log;

  SCOPED_TRACE("held to its threads");
  ASSERT_TRUE(group.Limit(*group.Current()));
  // Peers connect and requests come until one finds no thread: a thread that ended after
  // the count was read leaves a slot or two for the first of them.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        node.Knock();
        (void)node.Status();
        return node.Await(kRefusal, 1s);
      },
      60s))
      << "step: no refusal was logged after " << node.peers.size() << " peers\n"
      << node.log;
  for (int i = 0; i < 5; i++) {
    node.Knock();
    (void)node.Status();
  }
  (void)node.Await("\x01never", 3s);
  ASSERT_TRUE(node.Running()) << "step: the node ended under the limit\n" << node.log;
  size_t refusals = 0;
  for (size_t at = node.log.find(kRefusal); at != std::string::npos;
       at = node.log.find(kRefusal, at + 1)) {
    refusals++;
  }
  EXPECT_EQ(refusals, 1u) << "step: the refusal is logged once\n" << node.log;
  node.peers.clear();

  // Threads can be had again: the node serves as before.
  ASSERT_TRUE(group.Limit(std::nullopt));
  EXPECT_EQ(node.Status(), 0) << "step: a request after the limit\n" << node.log;

  // Under the limit once more, the interrupt ends it.
  ASSERT_TRUE(group.Limit(*group.Current()));
  ASSERT_TRUE(testkit::Eventually([&] {
    return testkit::CatchesSignal(node.child->pid(), SIGINT);
  })) << "step: the node never subscribed to the interrupt";
  node.child->Signal(SIGINT);
  EXPECT_TRUE(node.Await("Graceful exit.", 30s)) << "step: interrupt\n" << node.log;
  int status = node.child->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "step: interrupt under the limit, wait status " << status << "\n"
      << node.log;
}

}  // namespace
}  // namespace corvex
