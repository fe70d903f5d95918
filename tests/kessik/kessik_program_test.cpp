// The kessik program end to end: a real kessik process with a fresh configuration folder,
// the fake video API and the real encoder on 127.0.0.1. One job runs through the program's
// JSON-RPC service, then an interrupt ends the program. Beside it, the progress port's
// hostile table: a local client there before the encoder holds no job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "chain/wallet/softwallet/keystore/cheap_key_test_util.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/http/client.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/resource_probe.h"
#include "platform/testkit/testkit.h"
#include "tests/hostile/kessik_progress/attacks.h"
#include "worker/kessik/client/fake_video_api_test_util.h"

namespace corvex {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kKessik = KESSIK_BINARY;
const std::string kPassword = "pw-kessik-program-test";

std::string FreePort() {
  auto l = net::TcpListener::Listen({"127.0.0.1", 0});
  return l ? std::to_string((*l)->addr().port) : "0";
}

bool WaitForLine(testkit::ChildProcess& p, const std::string& text, std::chrono::seconds bound,
                 std::string* log) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = p.ReadLine(10s);
    if (!line) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      return false;
    }
    *log += *line + "\n";
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

// One JSON-RPC call over HTTP; the reply object.
json Call(const std::string& port, const std::string& method, const json& params = json::object()) {
  json req{{"jsonrpc", "2.0"}, {"method", "kessik." + method}, {"params", params}, {"id", 1}};
  auto r = http::Post("http://127.0.0.1:" + port + "/rpc", {{"Content-Type", "application/json"}},
                      req.dump());
  if (!r) {
    ADD_FAILURE() << method << ": " << r.error().message();
    return {};
  }
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_object()) ADD_FAILURE() << method << ": " << r->body;
  return j;
}

// How the kessik program is started here: its configuration in root/cfg, its password on
// standard input from root/password, its log on standard output; the video API is the
// fake's, the progress port `progress_port`, and `extra` adds to its environment.
testkit::ChildProcess::Options KessikStart(const testkit::TempDir& root,
                                           const worker::kessik::client::KvarnUrls& urls,
                                           const std::string& rpc_port,
                                           const std::string& progress_port,
                                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {
      "HOME=" + root.str(),
      "GC_ENABLED=false",
      "RPC_PORT=" + rpc_port,
      "LISTENER_PORT=" + progress_port,
      "DATA_PATH=" + (root.path() / "data").string(),
      "URL_KVARNRECEIVERREGISTERURL=" + urls.KvarnReceiverRegisterUrl,
      "URL_KVARNRECEIVERUIINFOURL=" + urls.KvarnReceiverUIInfoUrl,
      "URL_KVARNRECEIVERDRMKEYURL=" + urls.KvarnReceiverDRMKeyUrl,
      "URL_KVARNRECEIVERCOMMITURL=" + urls.KvarnReceiverCommitUrl,
      "URL_KVARNRECEIVERUPLOADURL=" + urls.KvarnReceiverUploadUrl,
  };
  env.insert(env.end(), extra.begin(), extra.end());
  std::string cmd = "exec '" + kKessik + "' start --config='" + (root.path() / "cfg").string() +
                    "' <'" + (root.path() / "password").string() + "' 2>&1";
  return {.argv = {"sh", "-c", cmd}, .env = env, .cwd = {}};
}

TEST(KessikProgram, OneJobEndToEndThenInterrupt) {
  for (const char* p : {"node", "ffmpeg", "ffprobe"}) {
    if (!testkit::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  testkit::TempDir root;
  const auto cfg = root.path() / "cfg";
  // A key of cheap scrypt cost, so that the start does not wait on key creation.
  const std::string address = keystore::testutil::StoreCheapKey(cfg, kPassword);
  ASSERT_FALSE(address.empty());
  testkit::WriteFile(root.path() / "password", kPassword + "\n");

  // The source: six seconds of 320x240 with sound.
  const auto source = root.path() / "source.mp4";
  auto made = testkit::Run(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=6",
       "-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-c:v", "libx264", "-preset",
       "ultrafast", "-c:a", "aac", "-shortest", source.string()},
      "", true);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  worker::kessik::client::FakeVideoApi api(root.path() / "uploads");
  ASSERT_TRUE(api.ok());
  api.Serve("/source.mp4", source);
  auto urls = api.Urls();

  const std::string rpc_port = FreePort();
  testkit::ChildProcess kessik(KessikStart(root, urls, rpc_port, FreePort()));
  std::string log;
  ASSERT_TRUE(WaitForLine(kessik, "RPC server started", 120s, &log)) << log;

  {
    SCOPED_TRACE("right after start");
    auto local = Call(rpc_port, "GetLocalStatus");
    EXPECT_EQ(local["result"], (json{{"job_id", ""},
                                     {"status", "available"},
                                     {"block_status", "legitimate"},
                                     {"progress", "0.00"}}))
        << local.dump();
    auto root_page = http::Post("http://127.0.0.1:" + rpc_port + "/", {}, "{\"any\":1}");
    ASSERT_TRUE(root_page);
    EXPECT_EQ(root_page->body, "Corvex Nimbar Node is up and running!");
  }
  {
    SCOPED_TRACE("a job assigned to an on-demand registration");
    api.Reply("/ostrelworker", 200,
              json{{"job_id", "job-e2e"},
                   {"source_uri", api.base() + "/source.mp4"},
                   {"resolution", 720},
                   {"encrypt", false}}
                  .dump());
    auto reg = Call(rpc_port, "RegisterWithKvarn");
    EXPECT_EQ(reg["result"], (json{{"address", address}, {"status", "ok"}})) << reg.dump();
    std::vector<std::string> states;
    for (auto& b : api.Bodies("/jobdone")) states.push_back(b.value("state", "?"));
    EXPECT_EQ(states,
              (std::vector<std::string>{"downloading", "transcoding", "uploading", "success"}));
    EXPECT_TRUE(
        std::filesystem::exists(root.path() / "uploads" / address / "job-e2e" / "720p.m3u8"));
    auto local = Call(rpc_port, "GetLocalStatus");
    EXPECT_EQ(local["result"]["status"], "success");
    EXPECT_EQ(local["result"]["progress"], "100.00");
  }
  {
    SCOPED_TRACE("the switch");
    EXPECT_EQ(Call(rpc_port, "DisableWorker")["result"]["status"], "OK");
    EXPECT_EQ(Call(rpc_port, "WorkerEnabled")["result"]["status"], "DISABLED");
    api.Clear();
    EXPECT_EQ(Call(rpc_port, "RegisterWithKvarn")["result"]["status"], "ok");
    EXPECT_TRUE(api.Requests("/ostrelworker").empty()) << "a disabled worker registered";
  }
  {
    SCOPED_TRACE("interrupt");
    auto t0 = std::chrono::steady_clock::now();
    kessik.Signal(SIGINT);
    ASSERT_TRUE(WaitForLine(kessik, "Graceful exit.", 30s, &log)) << log;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    int status = kessik.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  }
}

// The progress port's hostile table. The encoder is held up for two seconds by a wrapper,
// so that the attack's client is on the port first; each job must end within the bound
// (the worker's own bounds on the port are five seconds each), and the service answers
// throughout.
TEST(KessikProgram, AClientOnTheProgressPortHoldsNoJob) {
  for (const char* p : {"node", "ffmpeg", "ffprobe"}) {
    if (!testkit::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  testkit::TempDir root;
  const auto cfg = root.path() / "cfg";
  ASSERT_FALSE(keystore::testutil::StoreCheapKey(cfg, kPassword).empty());
  testkit::WriteFile(root.path() / "password", kPassword + "\n");
  const auto source = root.path() / "source.mp4";
  auto made = testkit::Run(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=2",
       "-c:v", "libx264", "-preset", "ultrafast", source.string()},
      "", true);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const auto late = root.path() / "late-ffmpeg";
  testkit::WriteFile(late, "#!/bin/sh\nsleep 2\nexec ffmpeg \"$@\"\n");
  std::filesystem::permissions(late, std::filesystem::perms::owner_all);
  worker::kessik::client::FakeVideoApi api(root.path() / "uploads");
  ASSERT_TRUE(api.ok());
  api.Serve("/source.mp4", source);
  auto urls = api.Urls();

  const std::string rpc_port = FreePort(), progress_port = FreePort();
  testkit::ChildProcess kessik(
      KessikStart(root, urls, rpc_port, progress_port, {"FFMPEG_PATH=" + late.string()}));
  std::string log;
  ASSERT_TRUE(WaitForLine(kessik, "RPC server started", 120s, &log)) << log;

  namespace hostile = hostile::kessik_progress;
  // Each attack and the state its job ends in. The silent client is let go and the
  // encoder's feed read; a client that speaks is taken for the feed, and the encoder,
  // finding the port closed, fails the job.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"squat-silent", "success"}, {"squat-speaking", "error"}, {"flood", "error"}};
  const auto bound = 45s;
  // What the program may add while a job runs under the attack, its own job and service
  // calls included (measured: 6 threads, 7 descriptors, 5.4 MiB with the flood): the
  // attack's connections are let go and nothing of the flood is kept.
  const testkit::ResourceBounds kAttackCost = {
      .threads = 16, .resident_bytes = 16u << 20, .descriptors = 16};
  int n = 0;
  for (const auto& row : rows) {
    const std::string& attack_name = row.first;
    const std::string& end_state = row.second;
    SCOPED_TRACE(attack_name);
    const std::string job = "job-progress-" + std::to_string(n++);
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    Expected<hostile::AttackReport> report = Fail("not run");
    testkit::ResourceProbe probe(kessik.pid());
    sync::TaskGroup attack;
    ASSERT_TRUE(attack.Go([&, ctx = ctx] {
      hostile::AttackOptions o;
      o.port = static_cast<uint16_t>(std::stoi(progress_port));
      o.duration = 600s;  // ended by the row
      report = corvex::hostile::FindAttack(hostile::Attacks(), attack_name)->run(ctx, o);
    }));

    api.Reply("/ostrelworker", 200,
              json{{"job_id", job},
                   {"source_uri", api.base() + "/source.mp4"},
                   {"resolution", 720},
                   {"encrypt", false}}
                  .dump());
    const auto begun = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    json reg;
    sync::TaskGroup registering;
    ASSERT_TRUE(registering.Go([&] {
      reg = Call(rpc_port, "RegisterWithKvarn");
      done = true;
    }));
    // The service answers while the job and the attack go on.
    int answered = 0;
    while (!done && std::chrono::steady_clock::now() - begun < bound + 30s) {
      auto local = Call(rpc_port, "GetLocalStatus");
      ASSERT_TRUE(local.contains("result")) << "step: the service during the attack: " << local;
      answered++;
      std::this_thread::sleep_for(500ms);
    }
    registering.Wait();
    const auto took = std::chrono::steady_clock::now() - begun;
    cancel();
    attack.Wait();
    const testkit::ResourceWindow cost = probe.Stop();

    EXPECT_EQ(reg["result"]["status"], "ok") << "step: the job's end: " << reg.dump();
    EXPECT_LT(took, bound) << "step: the job ended within the bound";
    EXPECT_GE(answered, 1);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_GE(report->connections, 1u)
        << "step: the attack reached the port: " << report->Summary();
    auto local = Call(rpc_port, "GetLocalStatus");
    EXPECT_EQ(local["result"]["status"], end_state) << local.dump();
    if (end_state == "success") {
      EXPECT_EQ(local["result"]["progress"], "100.00") << "the encoder's feed was not read";
    }
    EXPECT_TRUE(testkit::WithinBounds(cost, kAttackCost)) << "step: what the program spent";
    std::printf(
        "%s: the job took %.1f s; threads %zu -> %zu, descriptors %zu -> %zu, resident "
        "%.1f -> %.1f MiB; %s\n",
        attack_name.c_str(), std::chrono::duration<double>(took).count(), cost.before.threads,
        cost.peak.threads, cost.before.descriptors, cost.peak.descriptors,
        cost.before.resident_bytes / 1048576.0, cost.peak.resident_bytes / 1048576.0,
        report->Summary().c_str());
  }
  kessik.Signal(SIGINT);
  EXPECT_TRUE(WaitForLine(kessik, "Graceful exit.", 30s, &log)) << log;
  kessik.Wait();
}

}  // namespace
}  // namespace corvex
