// Flarn held to the threads it has: a pids cgroup of its own whose limit is set to the
// node's thread count once it runs. Peers that connect and finish the handshake (a
// connection then wants threads of its own: its reader and the peer's identify) and a
// request that comes are then refused what needs a new thread; the node logs the refusal
// once, goes on, serves again once threads can be had, and still ends with status 0 on an
// interrupt under the limit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/testkit/pids_cgroup.h"
#include "platform/testkit/testkit.h"
#include "tests/flarn/flarn_node_test_util.h"
#include "tests/hostile/host/session.h"

namespace corvex::flarn_test {
namespace {

constexpr const char* kRefusal = "sync: cannot start a thread";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(FlarnPids, ARefusedThreadIsLoggedOnceAndTheNodeGoesOnAndEnds) {
  if (auto why = testkit::PidsCgroupUnavailable()) GTEST_SKIP() << *why;
  testkit::TempDir root;
  NodeSetup s{.config = root.path() / "conf"};
  testkit::PidsCgroup group;
  Node node(s);
  ASSERT_TRUE(group.Add(node.pid())) << "step: into the cgroup";
  ASSERT_TRUE(node.WaitForStatus().is_object()) << "step: start\n" << node.log();

  SCOPED_TRACE("held to its threads");
  ASSERT_TRUE(group.Limit(*group.Current()));
  // Peers connect until one finds no thread for its connection: a start-up thread that
  // ended after the count was read leaves a slot or two for the first of them.
  const hostile::host::Target p2p{.host = "127.0.0.1", .port = s.p2p_port};
  std::vector<std::unique_ptr<hostile::host::Session>> peers;
  auto connect = [&] {
    if (auto c = hostile::host::Session::Open(sync::Context(), p2p)) {
      peers.push_back(std::move(*c));
    }
  };
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        connect();
        return node.WaitForLine(kRefusal, 1s);
      },
      60s))
      << "step: no refusal was logged after " << peers.size() << " peers\n"
      << node.log();
  (void)node.Call("Status");  // refused or answered: either way the node goes on
  for (int i = 0; i < 5; i++) connect();
  node.Drain(3s);
  ASSERT_FALSE(node.Exited()) << "step: the node ended under the limit\n" << node.log();
  EXPECT_EQ(Count(node.log(), kRefusal), 1u) << "step: the refusal is logged once\n"
                                              << node.log();
  peers.clear();

  // Threads can be had again: the node serves as before.
  ASSERT_TRUE(group.Limit(std::nullopt));
  EXPECT_TRUE(node.Call("Status").is_object()) << "step: a request after the limit\n"
                                               << node.log();

  // Under the limit once more, the interrupt ends it.
  ASSERT_TRUE(group.Limit(*group.Current()));
  ASSERT_TRUE(node.Interrupt()) << "step: the node never subscribed to the interrupt";
  int status = node.WaitExit(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "step: interrupt under the limit, wait status " << status << "\n"
      << node.log();
}

}  // namespace
}  // namespace corvex::flarn_test
