#include "shell/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
using nlohmann::json;
using testing_ruskel::FakeRenderService;
using namespace std::chrono_literals;

struct NodeFixture {
  testkit::TempDir dir;
  FakeRenderService service;
  config::Reader cfg;
  crypto::PrivateKey key;

  NodeFixture() {
    auto pair = crypto::GenerateKeyPair();
    EXPECT_TRUE(pair);
    key = pair->first;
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
    o.poll_interval = 50ms;
    return o;
  }
};

TEST(Program, TheWordsOfRuskel) {
  auto r = RuskelProgram();
  EXPECT_EQ(r.LongText(), "Corvex Nimbar Renderer.");
  EXPECT_EQ(r.UnlockPrompt(), "Please enter the password to launch the Corvex Nimbar Renderer: ");
  EXPECT_EQ(r.DefaultEndpoint(), "http://127.0.0.1:17936/rpc");
  EXPECT_EQ(r.status_params, nlohmann::json({{"force_fetch", false}}));
}

TEST(Service, StatusFetchesOnlyWhenAskedOrStale) {
  NodeFixture s;
  s.service.SetBalances(
      R"([{"token_name":"CVX","chain_id":"c","amount":"3","token_address":null}])");
  render::Worker worker(s.key.PublicKey().Address().Hex(), s.Options());
  Handler handler(s.key);
  NimbarWorkerRPCService svc(&handler, &worker);

  GetStatusResult first;
  ASSERT_TRUE(svc.GetStatus({}, &first));
  EXPECT_EQ(s.service.Count("GET /v1/balances/pending"), 1u)
      << "a worker that never fetched is stale";
  json j = first;
  EXPECT_EQ(j["address"], s.key.PublicKey().Address().Hex());
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["current_jobs"], json::array()) << "no poll has stored a list yet";
  EXPECT_EQ(j["pending_balances"][0]["amount"], "3");
  EXPECT_TRUE(j["supported_job_types"].is_null()) << "no renderer installed";
  EXPECT_TRUE(j["current_time"].is_string());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_LE(std::abs(std::stoll(j["current_time"].get<std::string>()) - now), 60);

  GetStatusResult again;
  ASSERT_TRUE(svc.GetStatus({}, &again));
  EXPECT_EQ(s.service.Count("GET /v1/balances/pending"), 1u) << "fresh state is not fetched again";

  s.service.SetPastJobs("oops");
  GetStatusResult forced;
  ASSERT_TRUE(svc.GetStatus(json{{"force_fetch", true}}.get<GetStatusArgs>(), &forced));
  EXPECT_EQ(s.service.Count("GET /v1/balances/pending"), 2u);
  EXPECT_TRUE(json(forced)["past_jobs"].is_null()) << "a failed fetch shows as null";
  EXPECT_THROW(json({{"force_fetch", "yes"}}).get<GetStatusArgs>(), std::exception);

  GetVersionResult v;
  ASSERT_TRUE(svc.GetVersion({}, &v));
  EXPECT_EQ(json(v)["version"], "0.0.1");
  EXPECT_EQ(v.GitHash.size(), 40u);
}

TEST(Service, DisableWhileTheServiceIsDownFailsYetTheWorkerStops) {
  NodeFixture s;
  render::Worker worker(s.key.PublicKey().Address().Hex(), s.Options());
  Handler handler(s.key);
  NimbarWorkerRPCService svc(&handler, &worker);
  EnableWorkerResult on;
  ASSERT_TRUE(svc.EnableWorker({}, &on));
  EXPECT_EQ(json(on), json::parse(R"({"success":true,"is_enabled":true})"));
  s.service.SetDown(true);
  DisableWorkerResult off;
  auto st = svc.DisableWorker({}, &off);
  ASSERT_FALSE(st);
  EXPECT_EQ(testkit::ReadFile(s.dir.path() / "worker_state.json"), "{\"enabled\":false}");
  EXPECT_FALSE(worker.Enabled());
}

TEST(Node, TheWorkerRunsWithoutTheRPCServerAndStopsWithTheNode) {
  NodeFixture s;
  s.cfg.Set("rpc.enabled", false);
  s.cfg.Set("url.workerAPIUrl", s.service.url() + "/");  // the node copies the setting
  common::SetWorkerAPIUrl("");
  auto node = shell::Node::NewNode(
      {s.key}, [&](const shell::NodeSetup& setup) { return NewRuskelHooks(setup, s.Options()); },
      &s.cfg);
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ((*node)->RPC, nullptr);
  EXPECT_EQ(common::WorkerAPIUrl(), s.service.url() + "/") << "copied before anything starts";
  s.cfg.Set("url.workerAPIUrl", s.service.url());
  common::SetWorkerAPIUrl(s.service.url());

  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  ASSERT_TRUE((*node)->Start(ctx));
  ASSERT_TRUE(s.service.WaitFor([&] { return s.service.Count("GET /v1/jobs/current") >= 2; }, 60s))
      << "the worker did not poll";
  EXPECT_EQ(s.service.Registrations().at(0)["address"], (*node)->address());
  cancel();
  (*node)->Wait();  // at once: there is no RPC server to wait for
  EXPECT_TRUE(testkit::Eventually([&] { return (*node)->stopped(); }))
      << "the main loop did not see the context end";
}

}  // namespace
}  // namespace corvex::worker::ruskel::node
