// The query commands against a real RPC server shell on 127.0.0.1 with a stand-in
// "ombrel" service: what they print, the messages of each failure, and the flag of
// "peers" as the command line gives it.
#include "shell/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/rpc/shell/shell_test_util.h"
#include "platform/http/local_server_test_util.h"
#include "platform/net/tcp.h"
#include "shell/command_line.h"

namespace corvex::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Any = rpc::shell::testutil::AnyArgs;
using Raw = rpc::shell::testutil::RawReply;

// Serves four methods over HTTP for the tests to call. Two handlers capture this: GetPeers stores
// what it received in last_peers_args_, and GetNimbarNodeSummary looks at summary_is_text_ when
// called, so a test can switch the reply between two calls.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netrpc::Service svc;
    svc.Method<Any, Raw>("GetStatus", [](const Any&, Raw* r) -> Status {
      // Members out of order on purpose; the command sorts them.
      r->v = nlohmann::json::parse(
          R"({"peer_id":"0xP","current_time":"1700000000","address":"0xA","chain_id":"privatenet","current_height":"42"})");
      return {};
    });
    svc.Method<Any, Raw>("GetPeers", [this](const Any& a, Raw* r) -> Status {
      // The handler sees the record itself, without the array that the client wraps around it.
      last_peers_args_ = a.raw.dump();
      r->v = {{"peers", nlohmann::json::array({"0xB"})}};
      return {};
    });
    svc.Method<Any, Raw>("GetVersion",
                         [](const Any&, Raw*) -> Status { return Fail("version is locked"); });
    svc.Method<Any, Raw>("GetNimbarNodeSummary", [this](const Any&, Raw* r) -> Status {
      if (summary_is_text_) {
        r->v = {{"Summary", "0xabc"}, {"Other", 1}};
      } else {
        r->v = {{"Summary", 7}};
      }
      return {};
    });
    ASSERT_TRUE(rpc_.Register("ombrel", std::move(svc)));
    shell_ = std::make_unique<rpc::shell::testutil::LocalShell>(&rpc_);
    endpoint_ = shell_->url();
  }
  // Members are destroyed in reverse order, so without this last_peers_args_, which the GetPeers
  // handler writes, would go before the shell.
  void TearDown() override { shell_.reset(); }

  config::Reader cfg_;  // the command line's configuration
  netrpc::Server rpc_;
  std::unique_ptr<rpc::shell::testutil::LocalShell> shell_;
  std::string endpoint_;
  std::string last_peers_args_;
  bool summary_is_text_ = true;
};

// Compares the whole text, so order, indentation, quotes and the last line feed are fixed: peer_id
// is sent first and printed last.
TEST_F(QueryTest, StatusPrintsSortedMembersIndentedByFourSpaces) {
  auto o = RunStatus(endpoint_);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text,
            "{\n"
            "    \"address\": \"0xA\",\n"
            "    \"chain_id\": \"privatenet\",\n"
            "    \"current_height\": \"42\",\n"
            "    \"current_time\": \"1700000000\",\n"
            "    \"peer_id\": \"0xP\"\n"
            "}\n");
}

// A fake endpoint that answers every request with `body`, written by hand.
std::unique_ptr<http::testutil::LocalServer> Answering(std::string body) {
  // The lambda copies body because requests arrive after Answering has returned.
  return std::make_unique<http::testutil::LocalServer>(
      [body](http::Response& res, const http::Request&, const http::RequestInfo&) {
        res.result(200);
        res.set("Content-Type", "application/json");
        res.body() = body;
      });
}

// Exercises the three number handlers: 0 and 18446744073709551615 arrive as unsigned, -7 and -0 as
// signed, while 1.50, 1e3, -0.0 and the 30-digit stake keep their own token. The string "1.50"
// must keep its quotes, which shows that it is not mistaken for a number like fee.
TEST(Query, NumbersKeepTheirTextAsTheEndpointWroteThem) {
  // Numbers no double holds as they were written.
  auto fake = Answering(
      R"({"jsonrpc":"2.0","id":0,"result":{"fee":1.50,"stake":123456789012345678901234567890,)"
      R"("nested":{"list":[0.10,-7,1e3,18446744073709551615,-0,0,-0.0],"empty":[],"none":{}},)"
      R"("text":"1.50","flag":true,"nothing":null}})");
  auto o = RunStatus(fake->Url("/rpc"));
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text,
            "{\n"
            "    \"fee\": 1.50,\n"
            "    \"flag\": true,\n"
            "    \"nested\": {\n"
            "        \"empty\": [],\n"
            "        \"list\": [\n"
            "            0.10,\n"
            "            -7,\n"
            "            1e3,\n"
            "            18446744073709551615,\n"
            "            -0,\n"
            "            0,\n"
            "            -0.0\n"
            "        ],\n"
            "        \"none\": {}\n"
            "    },\n"
            "    \"nothing\": null,\n"
            "    \"stake\": 123456789012345678901234567890,\n"
            "    \"text\": \"1.50\"\n"
            "}\n");
}

// The outer object is level 1, so the 511th bracket reaches level 512 and the 512th is refused.
// The failure comes from reading the body, not from an error object, hence the transport text.
TEST(Query, AnAnswerNestedTooDeepIsRefusedNotPrinted) {
  auto fake = Answering(R"({"jsonrpc":"2.0","id":0,"result":)" + std::string(100000, '[') +
                        std::string(100000, ']') + "}");
  auto o = RunStatus(fake->Url("/rpc"));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text,
            "Failed to get nimbar node status: rpc client: the response nests deeper than 512 "
            "levels\n");
}

TEST_F(QueryTest, FailuresSayWhichStepFailed) {
  // A port that nothing listens on: bind one, note it, let it go.
  std::string dead;
  {
    // Port 0 lets the system choose; the listener goes away at the end of this block, before the
    // port is used.
    auto l = net::TcpListener::Listen({"127.0.0.1", 0});
    ASSERT_TRUE(l);
    dead = "http://127.0.0.1:" + std::to_string((*l)->addr().port) + "/rpc";
  }
  struct Case {
    std::string name;
    Outcome got;
    std::string prefix;
  };
  // The calls run here, while the list is built, not in the loop. The first three get no
  // connection, so only the prefix is fixed. The last prefix runs up to the line feed, since both
  // version texts are equal and only the code shows that the service answered.
  const std::vector<Case> cases = {
      {"status, no server", RunStatus(dead), "Failed to get nimbar node status: "},
      {"peers, no server", RunPeers(dead, true), "Failed to get peers: "},
      {"summary, no server", RunSummary(dead), "Failed to get nimbar node summary: "},
      {"version, error object", RunVersion(endpoint_),
       "Failed to get version: -32000: version is locked\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(tc.got.ok);
    EXPECT_THAT(tc.got.text, StartsWith(tc.prefix));
    EXPECT_EQ(tc.got.text.back(), '\n');
  }
}

TEST_F(QueryTest, RemoteErrorOfStatusUsesTheRetrieveMessage) {
  // A service without GetStatus answers with an error object.
  netrpc::Server bare;
  netrpc::Service svc;
  svc.Method<Any, Raw>("Other", [](const Any&, Raw*) -> Status { return {}; });
  ASSERT_TRUE(bare.Register("ombrel", std::move(svc)));
  rpc::shell::testutil::LocalShell shell(&bare);
  auto o = RunStatus(shell.url());
  EXPECT_FALSE(o.ok);
  // -32601 is the JSON-RPC code for a method not found. "Retrieve" marks the remote text of
  // RunStatus; a transport failure would say "get".
  EXPECT_THAT(o.text, StartsWith("Failed to retrieve nimbar node status: -32601: "));
}

TEST_F(QueryTest, SummaryPrintsOnlyTheSummaryText) {
  auto o = RunSummary(endpoint_);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "{\n    \"Summary\": \"0xabc\"\n}\n");
  // The number 7 is read as a binary value, so is_string fails and the whole result is printed
  // after the message, with 7 unquoted.
  summary_is_text_ = false;
  o = RunSummary(endpoint_);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "Failed to parse server response: <nil>\n{\n    \"Summary\": 7\n}\n");
}

// Sends argument lists through the parser and checks both ends: the record that reached the
// service and the text on standard output.
TEST_F(QueryTest, PeersFlagFromTheCommandLine) {
  // No before function is given below, so this default is the endpoint the command reads.
  cfg_.SetDefault("remoteRPCEndpoint", endpoint_);
  struct Case {
    std::vector<std::string> args;
    std::string sent;
  };
  for (const auto& tc : std::vector<Case>{
           {{"query", "peers"}, R"({"skip_nimbar_node":true})"},
           {{"query", "peers", "--skip_nimbar_node=false"}, R"({"skip_nimbar_node":false})"},
           {{"query", "peers", "--skip_nimbar_node"}, R"({"skip_nimbar_node":true})"},
           {{"query", "peers", "extra", "args"}, R"({"skip_nimbar_node":true})"},
           // A flag takes no separate value: "false" is an extra argument, ignored.
           {{"query", "peers", "--skip_nimbar_node", "false"}, R"({"skip_nimbar_node":true})"},
           {{"query", "peers", "--config", "/elsewhere", "x"}, R"({"skip_nimbar_node":true})"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    // The root as the programs make it: its options valid after a sub-command too.
    CLI::App root("test");
    std::string dir;
    AddConfigOption(root, &dir, "/nowhere");
    AddQueryCommand(root, &cfg_);
    // CLI11 takes this vector last argument first: "query peers" is passed as peers, query.
    std::vector<std::string> argv(tc.args.rbegin(), tc.args.rend());
    ::testing::internal::CaptureStdout();
    // The callback runs inside parse, so the request and the print are over when it returns; a
    // failed outcome would end the test process here.
    root.parse(argv);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(last_peers_args_, tc.sent);
    EXPECT_EQ(printed, "{\n    \"peers\": [\n        \"0xB\"\n    ]\n}\n");
  }
}

}  // namespace
}  // namespace corvex::shell
