#include "worker/kessik/rpc/service.h"

#include <gtest/gtest.h>

#include "platform/testkit/testkit.h"
#include "worker/kessik/client/bodies.h"
#include "worker/kessik/client/fake_video_api_test_util.h"

namespace corvex::worker::kessik::rpc {
namespace {

using client::FakeVideoApi;
using nlohmann::json;
using std::chrono::milliseconds;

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
    cfg_.data_path = (dir_.path() / "data").string();
  }
  testkit::TempDir dir_;
  FakeVideoApi api_{dir_.path() / "uploads"};
  client::KvarnClient client_{api_.Urls(), {.retry_wait = milliseconds(20)}};
  handshake::HandshakeHandler handler_{TestKey(), &client_};
  encoder::EncoderConfig cfg_;
  encoder::Encoder encoder_{handler_.GetAddress(), &client_, cfg_};
  KessikRPCService svc_{&handler_, &encoder_, &client_};
};

TEST_F(KessikServiceTest, LocalStatusAndTheSwitch) {
  GetLocalStatusResult local;
  ASSERT_TRUE(svc_.GetLocalStatus(&local));
  EXPECT_EQ(json(local), (json{{"job_id", ""},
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
  json j = st;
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
  EXPECT_EQ(json(ks).size(), 4u);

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

  // A job ID that is a path reaches no folder outside the data folder.
  args.JobID = "../../outside";
  ASSERT_TRUE(svc_.EncodeJob(args, &r));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "outside"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "outside"));
}

}  // namespace
}  // namespace corvex::worker::kessik::rpc
