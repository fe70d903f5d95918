/*
 * Apart from a check of the program's words, runs Ruskel's node part against a fake render service
 * on the local machine. NodeFixture supplies the temporary folder, configuration, key and fake
 * service. Some tests call the RPC methods directly on a worker whose loop is never started;
 * others go through ServedWorker, which polls and answers over HTTP; the last one builds a whole
 * shell node. The worker API URL and the executable path are set through free functions rather
 * than held by the fixture, so each new fixture sets them again.
 */
#include "shell/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "chain/rpc/jsonrpc2/json_scan.h"
#include "chain/rpc/jsonrpc2/json_scan_test_util.h"
#include "chain/rpc/shell/shell_test_util.h"
#include "platform/http/client.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"
#include "shell/defaults.h"
#include "worker/ruskel/common/api_url.h"
#include "worker/ruskel/common/defaults.h"
#include "worker/ruskel/common/exec.h"
#include "worker/ruskel/node/program.h"
#include "worker/ruskel/node/ruskel_program.h"
#include "worker/ruskel/node/service.h"
#include "worker/ruskel/render/fake_render_service_test_util.h"

namespace corvex::worker::ruskel::node {
namespace {

namespace fs = std::filesystem;
namespace jsonrpc2 = corvex::rpc::jsonrpc2;
using nlohmann::json;
using testing_ruskel::FakeRenderService;
using namespace std::chrono_literals;

// Must outlive the workers made from it: Options() hands out a pointer to `cfg`, and the worker
// sends its requests to `service`.
struct NodeFixture {
  testkit::TempDir dir;
  FakeRenderService service;
  config::Reader cfg;
  crypto::PrivateKey key;

  NodeFixture() {
    auto pair = crypto::GenerateKeyPair();
    EXPECT_TRUE(pair);
    key = pair->first;
    // The regular defaults go in first, then the temporary paths and the fake's URL over them, so
    // nothing points at a real folder or service.
    shell::RegisterShellDefaults(RenderWorkerProgram(), &cfg);
    common::RegisterDefaults(&cfg);
    cfg.SetDefault("data.path", dir.str());
    cfg.SetDefault("blender.path", (dir.path() / "blender").string());
    cfg.SetDefault("url.workerAPIUrl", service.url());
    fs::create_directories(dir.path() / "bin");
    testkit::WriteFile(dir.path() / "bin" / "install-blender.sh", "#!/bin/sh\nexit 0\n");
    ::chmod((dir.path() / "bin" / "install-blender.sh").c_str(), 0755);
    common::SetExecutablePath((dir.path() / "bin" / "ruskel").string());
    common::SetWorkerAPIUrl(service.url());
  }
  render::WorkerOptions Options() {
    render::WorkerOptions o;
    o.cfg = &cfg;
    // Short enough that tests waiting for a second poll finish quickly.
    o.poll_interval = 50ms;
    return o;
  }
};

TEST(Program, TheWordsOfRuskel) {
  auto r = RuskelProgram();
  // The long text, prompt and endpoint are not set by RuskelProgram but worked out by
  // shell::Program; port "17936", for instance, shows up inside the endpoint.
  EXPECT_EQ(r.LongText(), "Corvex Nimbar Renderer.");
  EXPECT_EQ(r.UnlockPrompt(), "Please enter the password to launch the Corvex Nimbar Renderer: ");
  EXPECT_EQ(r.DefaultEndpoint(), "http://127.0.0.1:17936/rpc");
  EXPECT_EQ(r.status_params, nlohmann::json({{"force_fetch", false}}));
}

TEST(Service, StatusFetchesOnlyWhenAskedOrStale) {
  NodeFixture s;
  s.service.SetBalances(
      R"([{"token_name":"CVX","chain_id":"c","amount":"3","token_address":null}])");
  // Start is never called on this worker, so every request the fake counts comes from GetStatus
  // itself.
  render::Worker worker(s.key.PublicKey().Address().Hex(), s.Options());
  Handler handler(s.key);
  NimbarWorkerRPCService svc(&handler, &worker);

  GetStatusResult first;
  ASSERT_TRUE(svc.GetStatus({}, &first));
  EXPECT_EQ(s.service.Count("GET /v1/balances/pending"), 1u)
      << "a worker that never fetched is stale";
  json j = json::parse(ToJsonText(first));
  EXPECT_EQ(j["address"], s.key.PublicKey().Address().Hex());
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["current_jobs"], json::array()) << "no poll has stored a list yet";
  EXPECT_EQ(j["pending_balances"][0]["amount"], "3");
  EXPECT_TRUE(j["supported_job_types"].is_null()) << "no renderer installed";
  EXPECT_TRUE(j["current_time"].is_string());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The time is a decimal text, so it is parsed back first; 60 seconds of slack covers a slow
  // machine.
  EXPECT_LE(std::abs(std::stoll(j["current_time"].get<std::string>()) - now), 60);

  GetStatusResult again;
  ASSERT_TRUE(svc.GetStatus({}, &again));
  EXPECT_EQ(s.service.Count("GET /v1/balances/pending"), 1u) << "fresh state is not fetched again";

  // Not JSON, so reading the past jobs fails while the balances request is still made and counted.
  s.service.SetPastJobs("oops");
  GetStatusResult forced;
  // Going through from_json covers the argument parsing too. The state is still fresh here, so
  // only the flag can cause the second fetch.
  ASSERT_TRUE(svc.GetStatus(json{{"force_fetch", true}}.get<GetStatusArgs>(), &forced));
  EXPECT_EQ(s.service.Count("GET /v1/balances/pending"), 2u);
  EXPECT_TRUE(json::parse(ToJsonText(forced))["past_jobs"].is_null())
      << "a failed fetch shows as null";
  // A text is refused with an exception instead of being taken as true.
  EXPECT_THROW(json({{"force_fetch", "yes"}}).get<GetStatusArgs>(), std::exception);

  GetVersionResult v;
  ASSERT_TRUE(svc.GetVersion({}, &v));
  EXPECT_EQ(json::parse(ToJsonText(v))["version"], "0.0.1");
  // A Git hash in full has 40 hex digits; the value itself depends on the build, so just its
  // length is checked.
  EXPECT_EQ(v.GitHash.size(), 40u);
}

// The service on an RPC server of its own, with the worker polling the fake render service:
// the status call as a user interface makes it, over HTTP.
struct ServedWorker {
  // Declaration order matters: members are destroyed in reverse, so the shell and the RPC server
  // go before the service whose methods they call, and the service goes before the handler and
  // worker it points to.
  NodeFixture& s;
  render::Worker worker;
  Handler handler;
  NimbarWorkerRPCService svc{&handler, &worker};
  netrpc::Server rpc;
  std::unique_ptr<corvex::rpc::shell::testutil::LocalShell> shell;
  sync::CancelFunc cancel;
  sync::TaskGroup loop;

  explicit ServedWorker(NodeFixture& fixture)
      : s(fixture), worker(s.key.PublicKey().Address().Hex(), s.Options()), handler(s.key) {
    EXPECT_TRUE(rpc.Register(kServiceName, svc.Methods()));
    shell = std::make_unique<corvex::rpc::shell::testutil::LocalShell>(&rpc);
    auto [ctx, stop] = sync::WithCancel(sync::Context());
    cancel = stop;
    EXPECT_TRUE(loop.Go([this, ctx = ctx] { worker.Start(ctx); }));
    // The second poll has begun only once the first one's list was stored.
    EXPECT_TRUE(
        s.service.WaitFor([&] { return s.service.Count("GET /v1/jobs/current") >= 2; }, 60s))
        << "the worker did not poll";
  }
  ~ServedWorker() {
    // Cancel has to come before Wait, because the poll loop ends only with its context and Wait
    // would otherwise block.
    cancel();
    loop.Wait();
  }

  // The raw text of the call's "result".
  std::string Call(const std::string& method, const std::string& params) {
    // `params` is the text of one JSON object and becomes the single element of the params array:
    // "{}" is sent as "params":[{}].
    auto reply = http::Post(
        shell->url(), {{"Content-Type", "application/json"}},
        R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":[)" + params + "]}");
    if (!reply) {
      ADD_FAILURE() << method << ": " << reply.error().message();
      return "";
    }
    auto result = jsonrpc2::FindMember(reply->body, "result");
    // An error reply has no "result" member, so the whole body is shown to tell what went wrong.
    if (!result) ADD_FAILURE() << method << " answered no result: " << reply->body;
    return result ? std::string(*result) : "";
  }
};

// Compares raw texts, not parsed values: a pass through a double would turn 1.50 into 1.5, and a
// rebuilt object could lose its spacing or put "a" before "b".
TEST(Service, RewardsAndInfosComeBackAsTheServiceSentThem) {
  NodeFixture s;
  const std::string texts[] = {
      "123456789012345678901234567890",  // past what a double holds
      "1.50",
      "-0",
      R"("1.50 CVX")",
      R"({"amount": 1.50, "parts": [-0, {"b": 1, "a": 2}]})",
  };
  std::string current = "[", past = "[";
  for (size_t i = 0; i < std::size(texts); ++i) {
    // The text goes in unquoted, as JSON of its own. For i = 1 the job reads {"id": 1, "reward":
    // 1.50, "info": 1.50, "type": "other_type"}.
    const std::string job = R"({"id": )" + std::to_string(i) + R"(, "reward": )" + texts[i] +
                            R"(, "info": )" + texts[i] + R"(, "type": "other_type"})";
    current += (i ? "," : "") + job;
    past += (i ? "," : "") + job;
  }
  // Set before the worker starts, so that the first poll already stores this list; current jobs
  // come from the poll, past jobs from the forced fetch.
  s.service.SetCurrentJobs(current + "]");
  s.service.SetPastJobs(past + "]");
  ServedWorker served(s);

  const std::string status = served.Call("ruskel.GetStatus", R"({"force_fetch":true})");
  for (const char* list : {"current_jobs", "past_jobs"}) {
    SCOPED_TRACE(list);
    auto jobs = jsonrpc2::FindMember(status, list);
    ASSERT_TRUE(jobs) << status;
    auto entries = jsonrpc2::SplitArray(*jobs);
    // Checked before the loop, which uses one index for both the entries and the expected texts.
    ASSERT_EQ(entries.size(), std::size(texts)) << *jobs;
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      EXPECT_EQ(jsonrpc2::FindMember(entries[i], "reward"), texts[i]);
      EXPECT_EQ(jsonrpc2::FindMember(entries[i], "info"), texts[i]);
    }
  }
}

// The fake sends its members in another order and leaves many job fields out, so the order checked
// below is the one Ruskel writes, not the one it received.
TEST(Service, ResultsKeepTheirMemberOrder) {
  NodeFixture s;
  s.service.SetBalances(
      R"([{"amount":"3","token_address":null,"chain_id":"c","token_name":"CVX"}])");
  s.service.SetPastJobs(R"([{"upload_url":null,"type":"render_blender","id":4}])");
  ServedWorker served(s);
  const std::string status = served.Call("ruskel.GetStatus", R"({"force_fetch":true})");
  // Gives the first entry of a list, or an empty text when the list is missing, null or empty, so
  // a bad status fails the order check instead of reading past the end.
  auto first = [&](const char* list) {
    auto member = jsonrpc2::FindMember(status, list);
    auto entries = member ? jsonrpc2::SplitArray(*member) : std::vector<std::string_view>();
    return entries.empty() ? std::string() : std::string(entries[0]);
  };
  jsonrpc2::testutil::ExpectMemberOrders({
      {"GetVersionResult",
       served.Call("ruskel.GetVersion", "{}"),
       {"version", "git_hash", "timestamp"}},
      {"GetStatusResult",
       status,
       {"address", "is_enabled", "status", "current_time", "pending_balances", "current_jobs",
        "past_jobs", "supported_job_types"}},
      {"PendingBalance",
       first("pending_balances"),
       {"token_name", "chain_id", "amount", "token_address"}},
      {"Job",
       first("past_jobs"),
       {"id", "assigned_to", "reward", "is_finished", "is_approved", "status", "info", "created_at",
        "assigned_at", "finished_at", "approved_at", "started_at", "error", "is_failed",
        "failed_at", "status_updated_at", "status_message", "type", "upload_url"}},
      {"EnableWorkerResult", served.Call("ruskel.EnableWorker", "{}"), {"success", "is_enabled"}},
  });
}

TEST(Service, DisableWhileTheServiceIsDownFailsYetTheWorkerStops) {
  NodeFixture s;
  render::Worker worker(s.key.PublicKey().Address().Hex(), s.Options());
  Handler handler(s.key);
  NimbarWorkerRPCService svc(&handler, &worker);
  EnableWorkerResult on;
  // Enabled first while the service is up, so that the later false values prove a change and not a
  // starting state.
  ASSERT_TRUE(svc.EnableWorker({}, &on));
  EXPECT_EQ(ToJsonText(on), R"({"success":true,"is_enabled":true})");
  // From here the fake drops each connection without an answer, so the registration sent by
  // DisableWorker fails.
  s.service.SetDown(true);
  DisableWorkerResult off;
  auto st = svc.DisableWorker({}, &off);
  ASSERT_FALSE(st);
  // Both the saved file and the flag in memory must have changed despite the error, or a restart
  // could bring the worker back enabled.
  EXPECT_EQ(testkit::ReadFile(s.dir.path() / "worker_state.json"), "{\"enabled\":false}");
  EXPECT_FALSE(worker.Enabled());
}

TEST(Node, TheWorkerRunsWithoutTheRPCServerAndStopsWithTheNode) {
  NodeFixture s;
  s.cfg.Set("rpc.enabled", false);
  // The trailing slash makes this value differ from the one the fixture set, and the blank URL
  // below removes that one, so the later comparison holds only if building the node copied the
  // setting.
  s.cfg.Set("url.workerAPIUrl", s.service.url() + "/");  // the node copies the setting
  common::SetWorkerAPIUrl("");
  auto node = shell::Node::NewNode(
      {s.key}, [&](const shell::NodeSetup& setup) { return NewRuskelHooks(setup, s.Options()); },
      &s.cfg);
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ((*node)->RPC, nullptr);
  EXPECT_EQ(common::WorkerAPIUrl(), s.service.url() + "/") << "copied before anything starts";
  // The slash has served its purpose; the plain URL is put back before Start, when requests begin.
  s.cfg.Set("url.workerAPIUrl", s.service.url());
  common::SetWorkerAPIUrl(s.service.url());

  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  ASSERT_TRUE((*node)->Start(ctx));
  ASSERT_TRUE(s.service.WaitFor([&] { return s.service.Count("GET /v1/jobs/current") >= 2; }, 60s))
      << "the worker did not poll";
  // With no registration recorded, at(0) throws and the test fails, so this also proves that the
  // worker registered by its second poll.
  EXPECT_EQ(s.service.Registrations().at(0)["address"], (*node)->address());
  cancel();
  (*node)->Wait();  // at once: there is no RPC server to wait for
  // The main loop notices the cancelled context on its own time, so the flag is polled rather than
  // read once.
  EXPECT_TRUE(testkit::Eventually([&] { return (*node)->stopped(); }))
      << "the main loop did not see the context end";
}

}  // namespace
}  // namespace corvex::worker::ruskel::node
