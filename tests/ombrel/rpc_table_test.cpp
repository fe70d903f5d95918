// The chain node's RPC port against hostile callers: a real ombrel in a network namespace
// of its own, its chain RPC endpoint a fake in that namespace that takes connections and
// never answers, and callers in namespaces of their own on one bridge.
//
// The rows run side by side, each from an address of its own, for a few seconds: idle
// connections, bodies that come a byte at a time, large batches, and many WalletGetAccount
// calls that wait on the silent chain. Throughout, `ombrel query` from loopback answers
// within 2 seconds (the query commands' table, extra arguments included, through the
// program's own command tree), and the node's threads and resident memory stay within the
// bounds stated here. WalletGetAccount is served to any caller, the other wallet methods
// to local callers only. Then SIGINT while wallet calls hang: the node ends within 5
// seconds with "Graceful exit." and "Database closed".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/local_server_test_util.h"
#include "platform/http/server_test_util.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/resource_probe.h"
#include "platform/testkit/testkit.h"
#include "tests/hostile/rpc/attacks.h"
#include "tests/ombrel/ombrel_node_test_util.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace hostile = hostile::rpc;

using ombrel_test::Node;

constexpr uint16_t kRpcPort = 17888;  // the node's default rpc.port
constexpr auto kRowTime = 6s;
// What a query from loopback may take while the port is under attack.
constexpr auto kQueryBound = 2s;
// The shares of the node's 200 connections (rpc.maxConnections) for callers beyond
// loopback: one address holds at most 25 of them.
constexpr uint64_t kPerAddress = 25;

// `ombrel query <args>` from the node's loopback, and how long it took.
std::pair<testkit::CommandResult, std::chrono::steady_clock::duration> TimedQuery(
    const Node& node, const std::vector<std::string>& args) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = node.Query(args);
  return {r, std::chrono::steady_clock::now() - t0};
}

// A caller of its own on the bridge.
struct Caller {
  explicit Caller(testkit::Lan& lan) : ip(lan.Attach(ns)) {}
  testkit::NetNamespace ns;
  const std::string ip;
};

// One JSON-RPC call over HTTP from `ns` (null: the calling thread's namespace), its answer
// within `wait`.
std::optional<http::testclient::RawAnswer> Call(const testkit::NetNamespace* ns,
                                                const std::string& host, const std::string& method,
                                                const nlohmann::json& params,
                                                std::chrono::milliseconds wait) {
  std::optional<testkit::InNamespace> in;
  if (ns) in.emplace(*ns);
  http::testclient::RawClient c(kRpcPort, host);
  std::string body =
      nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}.dump();
  if (!c.Send("POST /rpc HTTP/1.1\r\nHost: rpc\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body)) {
    return std::nullopt;
  }
  return c.Read(wait);
}

std::string ErrorMessage(const std::optional<http::testclient::RawAnswer>& a) {
  if (!a) return "<no answer>";
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return "<no error: " + a->body + ">";
  return j["error"].value("message", "");
}

template <class Map>
uint64_t Count(const Map& m, const typename Map::key_type& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

TEST(OmbrelRpc, HostileCallersExhaustNothingAndTheInterruptEndsHangingWalletCalls) {
  if (auto why = testkit::NetnsUnavailable()) GTEST_SKIP() << *why;
  testkit::TempDir root;
  testkit::Lan lan;
  Node node(lan, root, "node");
  testkit::WriteFile(node.pwFile, std::string(ombrel_test::kPassword) + "\n");
  // The node's chain endpoint, on the node's own loopback: it takes connections and never
  // answers.
  std::unique_ptr<http::testutil::SilentServer> chain;
  {
    testkit::InNamespace in(node.ns);
    chain = std::make_unique<http::testutil::SilentServer>();
  }
  node.Start("", /*rpc=*/true, {"CORVEX_RPC_ENDPOINT=" + chain->Url("/rpc")});
  ASSERT_TRUE(node.WaitForLog("RPC server started", ombrel_test::kStartBound)) << node.Log();

  {
    SCOPED_TRACE("the wallet methods' guard");
    Caller stranger(lan);
    EXPECT_EQ(ErrorMessage(Call(&stranger.ns, node.ip, "ombrel.WalletExportKey",
                                nlohmann::json::array({{{"password", ""}}}), 30s)),
              "Wallet methods are served to local callers only");
    // The account lookup is served to anyone: the node asks the chain for it.
    const size_t before = chain->accepted();
    std::jthread lookup([&] {
      (void)Call(&stranger.ns, node.ip, "ombrel.WalletGetAccount", nlohmann::json::array({{}}), 5s);
    });
    EXPECT_TRUE(testkit::Eventually([&] { return chain->accepted() > before; }, 30s))
        << "a stranger's account lookup never reached the chain";
    auto local = Call(&node.ns, "127.0.0.1", "ombrel.WalletExportKey",
                      nlohmann::json::array({{{"password", ""}}}), 30s);
    ASSERT_TRUE(local) << "a local caller's export got no answer";
    EXPECT_THAT(local->body, HasSubstr("\"mnemonic\"")) << local->body;
  }

  struct Row {
    const char* name;
    const hostile::Attack* attack;
    int connections;
    size_t bytes;
    std::function<void(const hostile::AttackReport&)> check;
  };
  const std::vector<Row> rows = {
      {"idle connections", hostile::FindAttack("idlers"), 200, 0,
       [](const hostile::AttackReport& r) {
         EXPECT_LE(r.held, kPerAddress) << "more idle connections held than one address's share";
         EXPECT_GT(r.refused, 0u) << "no connection past the share was turned away";
       }},
      {"slow bodies", hostile::FindAttack("slow-bodies"), 40, 512 << 10,
       [](const hostile::AttackReport& r) {
         EXPECT_LE(r.held, kPerAddress) << "more slow bodies taken than one address's share";
         EXPECT_GT(r.refused, 0u);
       }},
      {"batches past the body limit", hostile::FindAttack("batches"), 4, 16 << 20,
       [](const hostile::AttackReport& r) {
         EXPECT_EQ(r.statuses.count(200), 0u) << "a 16 MiB body from a stranger was served";
         EXPECT_LE(r.largest_answer, 1024u);
       }},
      {"batches within the body limit", hostile::FindAttack("batches"), 4, 1000000,
       [](const hostile::AttackReport& r) {
         const uint64_t answered = Count(r.statuses, 200);
         EXPECT_GT(answered, 0u) << "no batch was answered";
         EXPECT_EQ(Count(r.errors, std::string("invalid request")), answered)
             << "a batch of 500,000 elements was served";
         EXPECT_LE(r.largest_answer, 1024u) << "the answer grew with the batch";
       }},
      {"wallet calls on a silent chain", hostile::FindAttack("wallet-calls"), 64, 0,
       [](const hostile::AttackReport& r) {
         EXPECT_LE(r.held, kPerAddress) << "more waiting calls held than one address's share";
         EXPECT_GT(r.refused, 0u);
         // Only a few calls of one address wait on the chain; the others are refused at once.
         EXPECT_GT(Count(r.statuses, 503), 0u) << "every call of one address was let wait";
         EXPECT_EQ(Count(r.statuses, 200), 0u) << "the silent chain answered";
       }},
  };

  std::vector<std::unique_ptr<Caller>> callers;
  for (size_t i = 0; i < rows.size(); ++i) callers.push_back(std::make_unique<Caller>(lan));
  testkit::ResourceProbe probe(node.proc->pid());
  std::vector<Expected<hostile::AttackReport>> reports(rows.size(),
                                                       Fail(std::string("did not run")));
  std::atomic<int> running{static_cast<int>(rows.size())};
  {
    std::vector<std::jthread> attackers;
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_NE(rows[i].attack, nullptr) << rows[i].name;
      attackers.emplace_back([&, i] {
        hostile::AttackOptions o{.host = node.ip,
                                 .port = kRpcPort,
                                 .duration = kRowTime,
                                 .connections = rows[i].connections,
                                 .bytes = rows[i].bytes,
                                 .ns = &callers[i]->ns};
        reports[i] = rows[i].attack->run(sync::Context(), o);
        running--;
      });
    }
    // The query commands' table, from loopback, for as long as the rows run.
    const std::vector<std::vector<std::string>> queries = {
        {"status"},
        {"status", "extra", "args"},
        {"version", "x"},
        {"peers"},
        {"peers", "--skip_nimbar_node", "false"},
        {"peers", "--skip_nimbar_node=false", "y"},
        {"summary", "z"},
    };
    size_t asked = 0;
    while (running > 0) {
      const auto& q = queries[asked++ % queries.size()];
      SCOPED_TRACE("ombrel query " + ::testing::PrintToString(q));
      auto [r, took] = TimedQuery(node, q);
      EXPECT_EQ(r.exit_code, 0) << r.output;
      EXPECT_THAT(r.output, HasSubstr("{")) << "no answer printed";
      if (q[0] == "status") EXPECT_THAT(r.output, HasSubstr("\"chain_id\": \"privatenet\""));
      EXPECT_LT(took, kQueryBound) << "the query waited behind the attack";
    }
    EXPECT_GE(asked, queries.size()) << "the table of queries did not run whole";
  }
  testkit::ResourceWindow w = probe.Stop();
  std::cout << "node: threads " << w.before.threads << ", at the peak " << w.peak.threads
            << "; resident " << (w.before.resident_bytes >> 20) << " MiB, at the peak "
            << (w.peak.resident_bytes >> 20) << " MiB\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(reports[i]) << reports[i].error().message();
    std::cout << rows[i].name << ": " << reports[i]->Summary() << "\n";
    rows[i].check(*reports[i]);
  }
  // Each address beyond loopback holds at most its share of connections, each with its
  // thread, and the calls run on the workers the node started before: three rows hold a
  // share each, the two batch rows 4 connections each, and 16 spare for the queries and
  // the node's own work. The 200-connection idlers alone once cost as many threads, and a
  // 16 MiB batch 2.7 GB.
  EXPECT_TRUE(testkit::WithinBounds(
      w, {.threads = 3 * kPerAddress + 2 * 4 + 16, .resident_bytes = uint64_t{256} << 20}))
      << "the node under the rows";

  {
    SCOPED_TRACE("interrupt while wallet calls hang");
    // The strangers' calls of the last row still wait on the chain (until their deadline);
    // local ones join them.
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    const size_t before = chain->accepted();
    std::jthread calls([&, ctx = ctx] {
      (void)hostile::FindAttack("wallet-calls")
          ->run(ctx, {.host = "127.0.0.1",
                      .port = kRpcPort,
                      .duration = 60s,
                      .connections = 8,
                      .ns = &node.ns});
    });
    ASSERT_TRUE(testkit::Eventually([&] { return chain->accepted() >= before + 8; }, 30s))
        << "the local wallet calls never reached the chain";
    auto t0 = std::chrono::steady_clock::now();
    node.proc->Signal(SIGINT);
    int status = node.proc->Wait();
    auto took = std::chrono::steady_clock::now() - t0;
    cancel();
    node.proc.reset();
    EXPECT_LT(took, 5s) << "the node outlived its 5 s after the interrupt";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::string log = node.Log();
    EXPECT_THAT(log, HasSubstr("Graceful exit."));
    EXPECT_THAT(log, HasSubstr("Database closed")) << "the store was not closed";
  }
}

}  // namespace
}  // namespace corvex
