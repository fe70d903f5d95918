#include "worker/kessik/rpc/service.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "chain/rpc/jsonrpc2/json_scan_test_util.h"
#include "platform/testkit/testkit.h"
#include "worker/kessik/client/bodies.h"
#include "worker/kessik/client/fake_video_api_test_util.h"
#include "worker/kessik/handshake/loop.h"

namespace corvex::worker::kessik::rpc {
namespace {

namespace jsonrpc2 = corvex::rpc::jsonrpc2;
using client::FakeVideoApi;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

crypto::PrivateKey TestKey() {
  auto key = crypto::PrivateKeyFromBytes(
      testkit::HexToBytes("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"));
  EXPECT_TRUE(key);
  return *key;
}

class KessikServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveProgram("node")) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(api_.ok()) << "the fake video API did not start";
  }
  // The reports the service was sent, as "<state> <job ID>".
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (auto& b : api_.Bodies("/jobdone"))
      out.push_back(b.value("state", "?") + " " + b.value("job_id", "?"));
    return out;
  }

  testkit::TempDir dir_;
  FakeVideoApi api_{dir_.path() / "uploads"};
  client::KvarnClient client_{api_.Urls(), {.retry_wait = milliseconds(20)}};
  handshake::HandshakeHandler handler_{TestKey(), &client_};
  // Before the encoder, which keeps a copy: every file of a job lands below the test's
  // own folder.
  const std::filesystem::path data_ = dir_.path() / "data";
  encoder::Encoder encoder_{handler_.GetAddress(), &client_, [this] {
                              encoder::EncoderConfig cfg;
                              cfg.data_path = data_.string();
                              return cfg;
                            }()};
  KessikRPCService svc_{&handler_, &encoder_, &client_};
};

TEST_F(KessikServiceTest, LocalStatusAndTheSwitch) {
  GetLocalStatusResult local;
  ASSERT_TRUE(svc_.GetLocalStatus(&local));
  EXPECT_EQ(json::parse(ToJsonText(local)), (json{{"job_id", ""},
                                                  {"status", "available"},
                                                  {"block_status", "legitimate"},
                                                  {"progress", "0.00"}}));

  StatusResult st;
  ASSERT_TRUE(svc_.WorkerEnabled(&st));
  EXPECT_EQ(st.Status, "ENABLED");
  ASSERT_TRUE(svc_.DisableWorker(&st));
  EXPECT_EQ(st.Status, "OK");
  ASSERT_TRUE(svc_.WorkerEnabled(&st));
  EXPECT_EQ(st.Status, "DISABLED");
  // Disabled, an on-demand registration sends nothing either.
  RegisterWithKvarnResult reg;
  ASSERT_TRUE(svc_.RegisterWithKvarn(&reg));
  EXPECT_TRUE(api_.Requests("/ostrelworker").empty());
  ASSERT_TRUE(svc_.EnableWorker(&st));
  ASSERT_TRUE(svc_.WorkerEnabled(&st));
  EXPECT_EQ(st.Status, "ENABLED");

  GetVersionResult v;
  ASSERT_TRUE(svc_.GetVersion(&v));
  EXPECT_EQ(v.Version, "0.0.1");
  EXPECT_EQ(v.GitHash.size(), 40u);
}

TEST_F(KessikServiceTest, StatusFromTheVideoApi) {
  api_.Reply("/get_ui_info", 200,
             R"({"status":"fine","pending_zolt":0.1,"recent_jobs":[{"id":"a","is_failed":false}]})",
             2);
  GetStatusResult st;
  ASSERT_TRUE(svc_.GetStatus(&st));
  json j = json::parse(ToJsonText(st));
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["address"], handler_.GetAddress());
  EXPECT_EQ(j["encoder_state"], "available");
  EXPECT_EQ(j["progress"], 0);
  EXPECT_EQ(j["pending_zolt"].dump(), "0.1") << "a 32-bit amount in its shortest form";
  ASSERT_TRUE(j["current_time"].is_string());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_LE(std::abs(std::stoll(j["current_time"].get<std::string>()) - now), 60);
  EXPECT_EQ(j["recent_jobs"][0]["id"], "a");
  EXPECT_EQ(api_.Bodies("/get_ui_info")[0], (json{{"address", handler_.GetAddress()}}));

  GetKvarnStatusResult ks;
  ASSERT_TRUE(svc_.GetKvarnStatus(&ks));

  // Each result keeps its members in the order its callers know them in.
  jsonrpc2::testutil::ExpectMemberOrders({
      {"GetVersionResult", ToJsonText(GetVersionResult{}), {"version", "git_hash", "timestamp"}},
      {"GetStatusResult",
       ToJsonText(st),
       {"status", "address", "current_time", "encoder_state", "pending_zolt", "progress",
        "recent_jobs"}},
      {"GetKvarnStatusResult",
       ToJsonText(ks),
       {"status", "encoder_state", "pending_zolt", "recent_jobs"}},
      {"GetLocalStatusResult",
       ToJsonText(GetLocalStatusResult{}),
       {"job_id", "status", "block_status", "progress"}},
      {"RegisterWithKvarnResult", ToJsonText(RegisterWithKvarnResult{}), {"address", "status"}},
      {"EncodeJobResult", ToJsonText(EncodeJobResult{}), {"address", "status"}},
      {"StatusResult", ToJsonText(StatusResult{}), {"status"}},
      {"JobInfo",
       std::string(jsonrpc2::SplitArray(*jsonrpc2::FindMember(ToJsonText(st), "recent_jobs"))[0]),
       {"is_failed", "failed_at", "create_time", "error", "type", "id", "reward_zoltwei",
        "finish_time", "start_time"}},
  });

  client::KvarnUrls dead = api_.Urls();
  dead.KvarnReceiverUIInfoUrl = "http://127.0.0.1:1/get_ui_info";
  client::KvarnClient offline(dead);
  KessikRPCService svc(&handler_, &encoder_, &offline);
  auto failed = svc.GetStatus(&st);
  EXPECT_FALSE(failed) << "an unreachable video API is a failure, not a result";
}

TEST_F(KessikServiceTest, RegisterRunsTheAssignedJobBeforeAnswering) {
  testkit::WriteFile(dir_.path() / "src.bin", "not a video");
  api_.Serve("/src.bin", dir_.path() / "src.bin");
  api_.Reply(
      "/ostrelworker", 200,
      json{{"job_id", "job-r"}, {"source_uri", api_.base() + "/src.bin"}, {"resolution", 720}}
          .dump());
  RegisterWithKvarnResult r;
  ASSERT_TRUE(svc_.RegisterWithKvarn(&r));
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Address, handler_.GetAddress());
  // The job has run (and failed in its probe) by the time the call answers.
  EXPECT_EQ(encoder_.JobStatus(), "error");
  EXPECT_EQ(api_.Bodies("/jobdone").at(0)["state"], "downloading");
  EXPECT_EQ(handler_.WorkerStatus(), "available");
  // Nothing cleans up after a job run on request: its source stays, in the data folder.
  EXPECT_EQ(testkit::ReadFile(data_ / "Download" / "job-r"), "not a video");

  api_.Reply("/ostrelworker", 200, R"({"error":"slow down"})");
  auto failed = svc_.RegisterWithKvarn(&r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error from Kvarn backend: slow down");
}

TEST_F(KessikServiceTest, EncodeJobAnswersOkWhateverTheEncoding) {
  EncodeJobArgs args;
  from_json(json{{"jobid", "gone"}, {"resolution", 720}}, args);
  EXPECT_EQ(args.JobID, "gone");
  EXPECT_EQ(args.Resolution, 720);
  EncodeJobResult r;
  ASSERT_TRUE(svc_.EncodeJob(args, &r));
  EXPECT_EQ(r.Status, "ok");

  // A job ID that is a path reaches no folder outside the data folder: without the check,
  // the re-encoding makes its upload folder data/Upload/../../outside, which is this.
  args.JobID = "../../outside";
  ASSERT_TRUE(svc_.EncodeJob(args, &r));
  EXPECT_TRUE(std::filesystem::exists(data_)) << "the registration did not run";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "outside"));
}

// Jobs handed over again, against the service's view: the exact reports it receives.
// Assignments come from the registration loop's replies (the service repeats the running
// job's ID in its busy replies) and from on-demand registrations.
TEST_F(KessikServiceTest, ReassignmentsAndTheReportsTheServiceSees) {
  testkit::WriteFile(dir_.path() / "src.bin", "not a video");
  api_.Serve("/src.bin", dir_.path() / "src.bin");
  api_.Hang("/slow-1");
  api_.Hang("/slow-4");
  auto job = [&](const std::string& id, const std::string& source) {
    return json{{"job_id", id}, {"source_uri", api_.base() + source}, {"resolution", 720}};
  };
  enum Via { kLoop, kRequest, kRequestInBackground, kSourceAnswers };
  struct Row {
    const char* name;
    Via via;
    json reply;  // the registration reply; for kSourceAnswers, the route that answers 404
    int times;   // how many registrations get that reply
    std::vector<std::string> adds;  // the reports the service receives because of it
  } rows[] = {
      {"the loop's job (its source hangs)", kLoop, job("j1", "/slow-1"), 1, {"downloading j1"}},
      {"its ID again in three busy replies", kLoop, job("j1", "/slow-1"), 3, {}},
      {"another ID while it runs", kLoop, job("j2", "/src.bin"), 1, {"error j2"}},
      {"its source answers 404: the job fails", kSourceAnswers, "/slow-1", 0, {"error j1"}},
      {"its ID after it ended", kLoop, job("j1", "/src.bin"), 1, {"downloading j1", "error j1"}},
      {"a job on request (its source hangs)",
       kRequestInBackground,
       job("j4", "/slow-4"),
       1,
       {"downloading j4"}},
      {"its ID on request while it runs", kRequest, job("j4", "/slow-4"), 1, {}},
      {"another ID on request while it runs", kRequest, job("j5", "/src.bin"), 1, {"error j5"}},
      {"its source answers 404: nothing reports the job", kSourceAnswers, "/slow-4", 0, {}},
      {"a job beside an error, on request",
       kRequest,
       [&] {
         json r = job("j6", "/src.bin");
         r["error"] = "busy";
         return r;
       }(),
       1,
       {"downloading j6"}},
  };

  std::optional<handshake::RegistrationLoop> loop;
  loop.emplace(&handler_, &encoder_, &client_, milliseconds(200));
  EXPECT_TRUE(loop->Start());
  std::thread background;
  struct Joined {  // however the test ends, the job on request ends first
    FakeVideoApi& api;
    std::thread& job;
    ~Joined() {
      if (!job.joinable()) return;
      api.Release("/slow-4");
      job.join();
    }
  } joined{api_, background};
  std::vector<std::string> want;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if ((row.via == kRequest || row.via == kRequestInBackground) && loop) {
      // On-demand registrations from here on: the loop must not take their replies.
      ASSERT_TRUE(testkit::Eventually([&] { return !encoder_.Running(); }, seconds(60)));
      loop.reset();
    }
    // The fake answers requests in their order of arrival: those counted now have had
    // their answers.
    const size_t regs_before = api_.Requests("/ostrelworker").size();
    if (row.via == kSourceAnswers) {
      api_.Release(row.reply.get<std::string>());
    } else {
      api_.Reply("/ostrelworker", 200, row.reply.dump(), row.times);
    }
    switch (row.via) {
      case kLoop:
        // The loop's next registrations take the reply, all `times` of it, before the next
        // row queues its own.
        ASSERT_TRUE(
            api_.Wait("/ostrelworker", static_cast<int>(regs_before) + row.times, seconds(60)));
        break;
      case kRequestInBackground:
        background = std::thread([&] {
          RegisterWithKvarnResult r;
          EXPECT_TRUE(svc_.RegisterWithKvarn(&r));
        });
        break;
      case kRequest: {
        RegisterWithKvarnResult r;
        auto st = svc_.RegisterWithKvarn(&r);
        if (row.reply.contains("error")) {
          ASSERT_FALSE(st) << "a reply with an error fails the call";
          EXPECT_EQ(st.error().message(), "error from Kvarn backend: busy");
        } else {
          EXPECT_TRUE(st) << st.error().message();
          EXPECT_EQ(r.Status, "ok");
        }
        break;
      }
      case kSourceAnswers:
        if (background.joinable()) background.join();
        break;
    }
    want.insert(want.end(), row.adds.begin(), row.adds.end());
    ASSERT_TRUE(api_.Wait("/jobdone", static_cast<int>(want.size()), seconds(120)));
    if (row.via == kSourceAnswers) {
      // The job has ended (and the loop has cleaned up after its own): the encoder is free.
      ASSERT_TRUE(testkit::Eventually([&] { return !encoder_.Running(); }, seconds(60)));
    }
    EXPECT_EQ(Reports(), want);
  }
  if (background.joinable()) background.join();
  EXPECT_EQ(Reports(), want) << "a late report";
  EXPECT_EQ(api_.Requests("/slow-1").size(), 1u) << "the running job was started again";
  EXPECT_EQ(api_.Requests("/slow-4").size(), 1u) << "the job on request was started again";
  EXPECT_EQ(handler_.WorkerStatus(), "available");
  EXPECT_EQ(encoder_.JobID(), "j6") << "a job on request is not cleaned up";
  // The loop removed its job's source; the jobs run on request keep theirs; the refused
  // and ignored ones wrote nothing.
  for (auto [id, kept] :
       {std::pair{"j1", false}, {"j2", false}, {"j4", true}, {"j5", false}, {"j6", true}})
    EXPECT_EQ(std::filesystem::exists(data_ / "Download" / id), kept) << id;
}

// A job asked for while the registration loop still reports its failed job's "error" (a
// report that may take minutes) is refused: the failed job keeps the encoder until the
// loop has cleaned up after it, so that the clean-up cannot take the new job's files or ID.
TEST_F(KessikServiceTest, AJobAskedForWhileTheLoopReportsAFailureIsRefused) {
  testkit::WriteFile(dir_.path() / "src.bin", "not a video");
  api_.Serve("/src.bin", dir_.path() / "src.bin");
  api_.Hang("/slow");
  auto job = [&](const std::string& id, const std::string& source) {
    return json{{"job_id", id}, {"source_uri", api_.base() + source}, {"resolution", 720}}.dump();
  };
  std::thread asked;
  struct Released {  // however the test ends, nothing stays held and the request ends
    FakeVideoApi& api;
    std::thread& asked;
    ~Released() {
      api.Release("/slow");
      api.Release("/jobdone", 200);
      if (asked.joinable()) asked.join();
    }
  } released{api_, asked};
  handshake::RegistrationLoop loop(&handler_, &encoder_, &client_, milliseconds(200));

  api_.Reply("/ostrelworker", 200, job("j1", "/slow"));
  EXPECT_TRUE(loop.Start());
  ASSERT_TRUE(api_.Wait("/slow", 1, seconds(60))) << "the loop's job did not start its download";
  // The job fails (the 404 page saved as its source fails the probe) and the loop's report
  // of it is held: the loop waits in it.
  api_.Hang("/jobdone");
  api_.Release("/slow");
  ASSERT_TRUE(api_.Wait("/jobdone", 2, seconds(120))) << "the loop did not report the failure";

  api_.Reply("/ostrelworker", 200, job("j2", "/src.bin"));
  asked = std::thread([&] {
    RegisterWithKvarnResult r;
    auto st = svc_.RegisterWithKvarn(&r);
    EXPECT_TRUE(st) << st.error().message();
  });
  ASSERT_TRUE(api_.Wait("/jobdone", 3, seconds(60))) << "nothing said about the job asked for";
  api_.Release("/jobdone", 200);
  asked.join();
  ASSERT_TRUE(testkit::Eventually([&] { return !encoder_.Running(); }, seconds(60)))
      << "the loop did not clean up";

  EXPECT_EQ(Reports(), (std::vector<std::string>{"downloading j1", "error j1", "error j2"}));
  EXPECT_TRUE(api_.Requests("/src.bin").empty()) << "the job asked for was started";
  EXPECT_EQ(encoder_.JobID(), "");
  EXPECT_EQ(handler_.WorkerStatus(), "available");
  for (const char* id : {"j1", "j2"})
    EXPECT_FALSE(std::filesystem::exists(data_ / "Download" / id)) << id;
}

}  // namespace
}  // namespace corvex::worker::kessik::rpc
