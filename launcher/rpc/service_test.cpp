/*
 * Checks the launcher's RPC service against one local HTTP server that plays every outside
 * service. A test fills the table of answers, builds the service from the fake's settings, calls
 * methods, then inspects both the reply and the recorded requests. The first tests call the
 * methods directly and cover paging, reward matching, lenient decoding and error texts. The last
 * one goes through the real RPC shell to check what reaches the wire.
 */
#include "launcher/rpc/service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "chain/rpc/jsonrpc2/json_scan_test_util.h"
#include "platform/http/client.h"
#include "platform/http/local_server_test_util.h"

namespace corvex::launcher::rpc {
namespace {

// One local server standing in for Ombrel, the FedML agent's API, the FedML reward service
// and the Lavita model service; it keeps every request it was sent.
class FakeServices {
 public:
  // The handler captures this and may run as soon as the server is up, so the members it uses must
  // be built before server_.
  FakeServices()
      : server_([this](http::Response& res, const http::Request& req, const http::RequestInfo&) {
          Handle(res, req);
        }) {}

  ServiceSettings Settings() const {
    // Each service gets its own path prefix on the same port, which lets the table of answers tell
    // them apart.
    std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
    return {.ombrel_rpc_port = server_.port(),
            .git_hash = "abc",
            .timestamp = "Wed Dec 16 12:00:00 UTC 2026",
            .fedml_agent_api = base + "/agent",
            .fedml_reward_service = base + "/reward",
            .lavita_model_service = base + "/lavita"};
  }

  // What each path answers: status and body.
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::pair<std::string, std::string>> Requests() {
    // Returns a copy taken under the lock, because Handle appends while serving a request.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Handle(http::Response& res, const http::Request& req) {
    std::string target(req.target());
    std::lock_guard lock(mu_);
    // Recorded before any lookup and with its query string, so address lookups and paths without
    // an answer are listed too.
    requests_.emplace_back(target, req.body());
    // Stands in for the node's address lookup. The mixed-case address lets the tests see that the
    // service lowers it.
    if (target == "/rpc") {
      res.body() = R"({"jsonrpc":"2.0","id":0,"result":{"address":
          "0xAbCdEf0123456789aBcDeF0123456789AbCdEf01"}})";
      return;
    }
    // Answers are keyed by path alone. Without a '?', find gives npos and substr keeps the whole
    // target.
    std::string path = target.substr(0, target.find('?'));
    // The tests fill this table without taking the lock, so it must be complete before the first
    // request is sent.
    auto it = answers.find(path);
    if (it == answers.end()) {
      res.result(404);
      return;
    }
    res.result(it->second.first);
    res.body() = it->second.second;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> requests_;
  http::testutil::LocalServer server_;  // last: stopped before the state it serves goes
};

// Row i has id "job<i>" and the times 1000+i and 2000+i. Row 21 carries error code 7 and row 22 is
// KILLED, so both special cases fall on page 2 of ten. The parameter sets the state of rows 0 to
// 9, which is the whole first page.
std::string FedmlHistory(int rows, const std::string& state_of_first_ten = "FINISHED") {
  Json list = Json::array();
  for (int i = 0; i < rows; ++i) {
    list.push_back({{"jobId", "job" + std::to_string(i)},
                    {"startedTime", 1000 + i},
                    {"endedTime", 2000 + i},
                    {"errorCode", i == 21 ? 7 : 0},
                    {"msg", i < 10 ? state_of_first_ten : (i == 22 ? "KILLED" : "FINISHED")},
                    {"reward_amount", 999}});
  }
  return list.dump();
}

TEST(MolvaneService, FedmlHistoryPagesAndRewards) {
  FakeServices fake;
  fake.answers["/agent/fedml/api/v2/historyJobStatus"] = {200, FedmlHistory(25)};
  fake.answers["/reward/reward_amounts"] = {
      200,
      R"({"status":"ok","body":[{"_id":"job20","reward_amount":5},{"_id":"job22","reward_amount":8}]})"};
  MolvaneRPCService svc(fake.Settings());
  GetPastJobsResult r;
  // The mixed-case type also checks that letter case is ignored.
  ASSERT_TRUE(svc.GetPastJobs({.type = "FedML", .page = 2, .num = 10}, &r));
  EXPECT_EQ(r.status, "success");
  ASSERT_EQ(r.body.size(), 5u);  // positions 20 to 24
  EXPECT_EQ(r.body[0].id, "job20");
  // Row 20 starts at 1000 + 20 = 1020, which is then multiplied by 1000.
  EXPECT_EQ(r.body[0].start_time, 1020000);
  EXPECT_EQ(r.body[0].end_time, 2020000);
  EXPECT_EQ(r.body[0].reward_amount, 5);
  EXPECT_EQ(r.body[0].error, "");
  // Row 21, whose code 7 becomes text.
  EXPECT_EQ(r.body[1].error, "7");
  EXPECT_EQ(r.body[2].status, "completed");  // KILLED
  EXPECT_EQ(r.body[2].reward_amount, 8);
  EXPECT_EQ(r.body[3].reward_amount, 0);  // no entry in the reward answer
  auto requests = fake.Requests();
  // Exactly two: the FedML history needs no node address, and a lookup would have been recorded as
  // a third.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].second, "{}");
  // Compared as text, so the order of the ids and the spaces after ':' and ',' count as well.
  EXPECT_EQ(requests[1].second, R"({"job_ids": ["job20", "job21", "job22", "job23", "job24"]})");
}

TEST(MolvaneService, FedmlFirstPageOfOtherStatesIsEmptyButRewardsAreAsked) {
  FakeServices fake;
  // Rows 0 to 9 are passed over as RUNNING, and row 10, the first FINISHED one, is already beyond
  // the page. The result is empty although 15 finished rows follow.
  fake.answers["/agent/fedml/api/v2/historyJobStatus"] = {200, FedmlHistory(25, "RUNNING")};
  fake.answers["/reward/reward_amounts"] = {200, R"({"status":"ok","body":[]})"};
  MolvaneRPCService svc(fake.Settings());
  GetPastJobsResult r;
  ASSERT_TRUE(svc.GetPastJobs({.type = "fedml", .page = 0, .num = 0}, &r));  // num 0 is 10
  EXPECT_EQ(r.status, "success");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(ToJsonText(r), R"({"status":"success","body":null})");
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].second, R"({"job_ids": []})");
}

TEST(MolvaneService, LavitaHistoryAndPendingRewards) {
  FakeServices fake;
  // The rows leave out "hash", and the second also "score"; absent members keep their defaults and
  // do not fail the decoding.
  fake.answers["/lavita/past_jobs"] = {200, R"({"status":"ok","body":[
        {"submit_time":11,"status":"processing","reward_amount":3,"error":"","process_time":12,"score":0.5},
        {"submit_time":21,"status":"failed","reward_amount":0,"error":"oom","process_time":22}]})"};
  fake.answers["/lavita/pending_rewards"] = {200,
                                             R"({"status":"ok","body":{"pending_rewards":"42"}})"};
  fake.answers["/reward/pending_rewards"] = {200, "not json"};
  MolvaneRPCService svc(fake.Settings());
  GetPastJobsResult jobs;
  // A num of 0 together with page 3 shows in the query checked below as page=3&num=10.
  ASSERT_TRUE(svc.GetPastJobs({.type = "LAVITA", .page = 3, .num = 0}, &jobs));
  ASSERT_EQ(jobs.body.size(), 2u);
  EXPECT_EQ(jobs.status, "ok");
  // The lowered address joined to submit_time 11.
  EXPECT_EQ(jobs.body[0].id, "0xabcdef0123456789abcdef0123456789abcdef01-11");
  // The service said "processing", one of the states reported as completed.
  EXPECT_EQ(jobs.body[0].status, "completed");
  EXPECT_EQ(jobs.body[0].start_time, 11);
  EXPECT_EQ(jobs.body[0].end_time, 12);
  EXPECT_EQ(jobs.body[1].status, "failed");
  EXPECT_EQ(jobs.body[1].error, "oom");
  // The requests are searched, not indexed, because the address lookup is recorded among them.
  bool asked = false;
  for (const auto& [target, body] : fake.Requests())
    asked = asked || target ==
                         "/lavita/past_jobs?wallet_address="
                         "0xabcdef0123456789abcdef0123456789abcdef01&page=3&num=10";
  EXPECT_TRUE(asked);

  GetPendingRewardsResult lavita;
  ASSERT_TRUE(svc.GetPendingRewards({.type = "lavita"}, &lavita));
  EXPECT_EQ(lavita.body.pending_rewards, "42");
  // 200 with a body that is no JSON: success, empty members.
  GetPendingRewardsResult fedml;
  // The "not json" body throws inside the service, which swallows it and returns the record as it
  // stood.
  ASSERT_TRUE(svc.GetPendingRewards({.type = "Fedml"}, &fedml));
  EXPECT_EQ(fedml.status, "");
  EXPECT_EQ(fedml.body.pending_rewards, "");

  // Each result keeps its members in the order its callers know them in.
  namespace jsonrpc2 = corvex::rpc::jsonrpc2;
  // Taken from a result that has jobs: an empty one writes "body" as null, leaving no first
  // element to check the Job order on.
  const std::string past = ToJsonText(jobs);
  const std::string rewards = ToJsonText(lavita);
  jsonrpc2::testutil::ExpectMemberOrders({
      {"GetVersionResult", ToJsonText(GetVersionResult{}), {"version", "git_hash", "timestamp"}},
      {"GetStatusResult", ToJsonText(GetStatusResult{}), {"Status"}},
      {"GetPastJobsResult", past, {"status", "body"}},
      {"Job",
       std::string(jsonrpc2::SplitArray(*jsonrpc2::FindMember(past, "body"))[0]),
       {"id", "start_time", "end_time", "status", "reward_amount", "error"}},
      {"GetPendingRewardsResult", rewards, {"status", "body"}},
      {"PendingRewards", std::string(*jsonrpc2::FindMember(rewards, "body")), {"pending_rewards"}},
  });
}

TEST(MolvaneService, FailuresCarryTheirTexts) {
  FakeServices fake;
  fake.answers["/agent/fedml/api/v2/historyJobStatus"] = {503, ""};
  fake.answers["/lavita/past_jobs"] = {500, ""};
  fake.answers["/reward/pending_rewards"] = {404, ""};
  MolvaneRPCService svc(fake.Settings());
  GetPastJobsResult jobs;
  GetPendingRewardsResult rewards;
  // The calls run in order while the array is being initialised and share the two reply objects;
  // the loop below only compares outcomes.
  struct Case {
    std::string what;
    Status st;
    std::string text;
  } cases[] = {
      {"bad type", svc.GetPastJobs({.type = "render"}, &jobs), "Invalid job type"},
      {"bad reward type", svc.GetPendingRewards({.type = ""}, &rewards), "Invalid job type"},
      {"fedml history 503", svc.GetPastJobs({.type = "fedml"}, &jobs),
       "Failed to get historyJobStatus: 503"},
      {"lavita 500", svc.GetPastJobs({.type = "lavita"}, &jobs),
       "Failed to call Lavita model service: 500 Internal Server Error"},
      {"fedml pending 404", svc.GetPendingRewards({.type = "fedml"}, &rewards), "404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.st);
    // The wording differs by path: the history error carries the bare number 503, Lavita's carries
    // the status text after the service's name, and FedML pending rewards gives the status text
    // alone.
    EXPECT_EQ(c.st.error().message(), c.text);
  }
  // Ombrel not answering: the address lookup's error is the method's.
  ServiceSettings no_ombrel = fake.Settings();
  // Counts on nothing answering at port 1. Only the failure is checked, not its text.
  no_ombrel.ombrel_rpc_port = 1;
  MolvaneRPCService svc2(no_ombrel);
  EXPECT_FALSE(svc2.GetPendingRewards({.type = "lavita"}, &rewards));
}

TEST(MolvaneService, ServedOnTheShell) {
  FakeServices fake;
  config::Reader cfg;
  cfg.SetDefault("rpc.address", "127.0.0.1");
  // Port 0 asks the system for a free port, so the real one has to be read from the shell after
  // Listen.
  cfg.SetDefault("rpc.port", "0");
  cfg.SetDefault("rpc.maxConnections", 200);
  cfg.SetDefault("rpc.timeoutSecs", 60);
  auto server = NewMolvaneRPCServer(fake.Settings(), &cfg);
  ASSERT_TRUE(server->shell().Listen());
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  server->shell().Start(ctx);
  std::string url = "http://127.0.0.1:" + std::to_string(server->shell().port());
  auto up = http::Get(url + "/");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, "Corvex Nimbar Node is up and running!");
  auto call = [&](const std::string& method, const std::string& params) {
    // The argument object goes in as the only element of the params array.
    auto r = http::Post(
        url + "/rpc", {{"Content-Type", "application/json"}},
        R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":[)" + params + "]}");
    EXPECT_TRUE(r);
    // EXPECT_TRUE does not stop the lambda, and ASSERT_TRUE cannot be used where a value is
    // returned, so a failed call yields a null Json and is never dereferenced.
    return r ? Json::parse(r->body) : Json();
  };
  auto version = call("molvane.GetVersion", "{}");
  EXPECT_EQ(version["result"]["version"], "0.0.2");
  // Needs the raw text, because parsing into Json sorts the members and would hide their order.
  // The empty params array also shows that GetVersion works without an argument object.
  auto raw = http::Post(url + "/rpc", {{"Content-Type", "application/json"}},
                        R"({"jsonrpc":"2.0","id":2,"method":"molvane.GetVersion","params":[]})");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->body.find(R"("result":{"version":"0.0.2","git_hash":"abc","timestamp":)"),
            std::string::npos)
      << "the record's member order did not reach the wire: " << raw->body;
  EXPECT_EQ(version["result"]["git_hash"], "abc");
  EXPECT_EQ(call("molvane.GetStatus", "{}")["result"], Json({{"Status", "ok"}}));
  auto bad = call("molvane.GetPastJobs", R"({"type":"x"})");
  // The service's error text arrives unchanged as the message of the JSON-RPC error.
  EXPECT_EQ(bad["error"]["message"], "Invalid job type");
  // Cancel comes first, then Wait lets the shell finish while the configuration and the fake
  // services still exist.
  cancel();
  server->shell().Wait();
}

}  // namespace
}  // namespace corvex::launcher::rpc
