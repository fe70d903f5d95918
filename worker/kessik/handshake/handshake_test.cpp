/*
 * Checks the token signing on its own first, then runs the handler and the registration loop
 * against a fake video API and judges them by the requests it received and by the encoder's state.
 * Answers are queued per path before the call that uses them, and a path set to hang holds its
 * requests until it is released, which lets a test fix the order of steps between threads. The
 * loop, its job tasks and the test run at once, so the tests wait for a count of requests or poll
 * for a state.
 */
#include "worker/kessik/handshake/handshake.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testkit/testkit.h"
#include "worker/kessik/client/bodies.h"
#include "worker/kessik/client/fake_video_api_test_util.h"
#include "worker/kessik/handshake/loop.h"

namespace corvex::worker::kessik::handshake {
namespace {

using client::FakeVideoApi;
using client::KvarnClient;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

crypto::PrivateKey TestKey() {
  auto key = crypto::PrivateKeyFromBytes(
      testkit::HexToBytes("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"));
  // EXPECT and not ASSERT: a fatal assertion is a bare return, which does not compile in a
  // function that returns a value.
  EXPECT_TRUE(key);
  return *key;
}

TEST(KessikToken, PersonalMessage) {
  // The byte 0x19 stands in a literal of its own because a hex escape takes in every hex digit
  // that follows, and the E of "Ethereum" is one. The 5 is the length of "hello", with no
  // separator before the token; an empty token still gets its 0.
  EXPECT_EQ(PersonalMessage("hello"), std::string("\x19") + "Ethereum Signed Message:\n5hello");
  EXPECT_EQ(PersonalMessage(""), std::string("\x19") + "Ethereum Signed Message:\n0");
}

TEST(KessikToken, SignatureRecoversToTheNodeAddress) {
  auto key = TestKey();
  const std::string address = key.PublicKey().Address().Hex();
  // The last token has 7 characters but 9 bytes in UTF-8, so a length counted in characters would
  // give another message and another signer.
  for (std::string token : {"hello", "a-longer-challenge-token-0123456789", "ünïcode"}) {
    SCOPED_TRACE(token);
    auto sig = SignToken(key, token);
    ASSERT_TRUE(sig) << sig.error().message();
    ASSERT_EQ(sig->size(), 130u);
    EXPECT_EQ(sig->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *sig;
    // R and S take 32 bytes each, 128 digits together, so V is the last two digits.
    const std::string v = sig->substr(128);
    EXPECT_TRUE(v == "00" || v == "01") << v;
    // Our own recovery, and an independent one.
    auto bytes = testkit::HexToBytes(*sig);
    std::string msg = PersonalMessage(token);
    auto signer = crypto::Signature(bytes).RecoverSignerAddress(
        std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->Hex(), address);
    if (testkit::HaveInterop()) {
      auto r = testkit::RunNode("kessik_token_oracle.mjs", {token, *sig});
      EXPECT_EQ(r.exit_code, 0) << r.output;
      EXPECT_EQ(r.output, address + "\n");
    }
  }
}

// The members are built in the order of their declaration, and each needs an earlier one: the
// server its upload folder, the client the server's URLs, the handler the client. They are
// destroyed in reverse, so the handler's client pointer stays good.
class KessikRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so ok() is checked only when node is there, and GoogleTest
    // leaves out the test body as well.
    if (!testkit::HaveProgram("node")) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(api_.ok()) << "the fake video API did not start";
  }
  // The video API's next registration answer offers the job `id` of `source` at `resolution`.
  void OfferJob(const std::string& id, const std::string& source, int resolution) {
    api_.Reply("/ostrelworker", 200,
               json{{"job_id", id}, {"source_uri", source}, {"resolution", resolution}}.dump());
  }
  testkit::TempDir dir_;
  FakeVideoApi api_{dir_.path() / "uploads"};
  KvarnClient client_{api_.Urls(), {.retry_wait = milliseconds(20)}};
  HandshakeHandler handler_{TestKey(), &client_};
};

// Each Clear below starts a new part of the test, with counts and indexes from zero again.
TEST_F(KessikRegistrationTest, StatusBusyAndSignedRegistrations) {
  const std::string addr = handler_.GetAddress();
  EXPECT_EQ(addr, TestKey().PublicKey().Address().Hex());

  auto plain = handler_.RegisterWithCorvexVideoAPI("available", "", 0);
  EXPECT_FALSE(plain.err);
  auto busy = handler_.RegisterWithCorvexVideoAPI("busy", "job-7", 37.5);
  EXPECT_FALSE(busy.err);
  auto bodies = api_.Requests("/ostrelworker");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["body"], client::StatusRegistrationBody(addr, "available"));
  EXPECT_EQ(bodies[1]["body"], client::BusyRegistrationBody(addr, "job-7", 37.5));
  // The progress travels as text with two decimals: 37.5 becomes "37.50".
  EXPECT_NE(bodies[1]["body"].get<std::string>().find("\"progress\":\"37.50\""), std::string::npos);

  // A token in the reply: a second request with the same token and its signature.
  api_.Clear();
  // The two answers are used in order: the first carries the token, the second answers the signed
  // request. "j-1" stands only in the second, so finding it shows that the caller gets the last
  // reply.
  api_.Reply("/ostrelworker", 200, R"({"token":"challenge-42"})");
  api_.Reply("/ostrelworker", 200, R"({"status":"registered","job_id":"j-1"})");
  auto signed_reg = handler_.RegisterWithCorvexVideoAPI("available", "", 0);
  ASSERT_FALSE(signed_reg.err) << signed_reg.err.message();
  EXPECT_EQ(signed_reg.reply.JobID, "j-1");
  auto sent = api_.Bodies("/ostrelworker");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["token"], "challenge-42");
  EXPECT_EQ(sent[1]["status"], "available");
  EXPECT_EQ(sent[1]["name"], addr);
  const std::string sig = sent[1]["signature"];
  EXPECT_EQ(sig.size(), 130u);
  if (testkit::HaveInterop()) {
    auto r = testkit::RunNode("kessik_token_oracle.mjs", {"challenge-42", sig});
    EXPECT_EQ(r.output, addr + "\n") << "ethers reads another signer";
  }

  // The first call failing ends it there.
  api_.Clear();
  // The answer holds an error and a token at once. The error wins: no token is signed and no
  // second request goes out.
  api_.Reply("/ostrelworker", 200, R"({"error":"unknown worker","token":"t"})");
  auto failed = handler_.RegisterWithCorvexVideoAPI("available", "", 0);
  EXPECT_EQ(failed.err.message(), "error from Kvarn backend: unknown worker");
  EXPECT_EQ(api_.Requests("/ostrelworker").size(), 1u);

  // Disabled: nothing is sent.
  api_.Clear();
  handler_.SetDisabled(true);
  auto off = handler_.RegisterWithCorvexVideoAPI("available", "", 0);
  EXPECT_FALSE(off.err);
  EXPECT_TRUE(api_.Requests("/ostrelworker").empty());
}

TEST_F(KessikRegistrationTest, LoopTakesAJobAndReportsItsFailure) {
  testkit::WriteFile(dir_.path() / "src.bin", "not a video at all");
  api_.Serve("/src.bin", dir_.path() / "src.bin");
  encoder::EncoderConfig cfg;
  cfg.data_path = (dir_.path() / "data").string();
  encoder::Encoder enc(handler_.GetAddress(), &client_, cfg);

  // The job fails in its transcode step (no rates for 480), after its download.
  api_.Reply("/ostrelworker", 200,
             json{{"job_id", "job-9"},
                  {"source_uri", api_.base() + "/src.bin"},
                  {"resolution", 480},
                  {"block_status", "watched"}}
                 .dump());
  // Taken before the loop exists, so the time measured cannot be shorter than the interval, which
  // Run counts from its own start.
  auto start = std::chrono::steady_clock::now();
  RegistrationLoop loop(&handler_, &enc, &client_, milliseconds(300));
  EXPECT_TRUE(loop.Start());
  ASSERT_TRUE(api_.Wait("/ostrelworker", 1, seconds(60))) << "no registration";
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300))
      << "the first registration comes one interval after the start";

  SCOPED_TRACE("the service hears the job's failure");
  ASSERT_TRUE(api_.Wait("/jobdone", 2, seconds(60)));
  // The encoder sends "downloading" and the loop sends "error". The loop's report takes the job ID
  // from the encoder, so it must come before CleanUp, which empties that ID.
  auto states = api_.Bodies("/jobdone");
  EXPECT_EQ(states[0],
            json::parse(client::StateReportBody(handler_.GetAddress(), "job-9", "downloading")));
  EXPECT_EQ(states[1],
            json::parse(client::StateReportBody(handler_.GetAddress(), "job-9", "error")));
  // The service hears "error" before the loop calls CleanUp, so the empty job ID has to be polled
  // for. The worker's status was set back before the report and needs no wait of its own.
  EXPECT_TRUE(testkit::Eventually([&] { return enc.JobID().empty(); }, seconds(30)))
      << "the loop did not clean up";
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(cfg.data_path) / "Download" / "job-9"));
  EXPECT_EQ(handler_.WorkerStatus(), "available");
  EXPECT_EQ(enc.BlockStatus(), "watched");
  EXPECT_EQ(enc.JobStatus(), "error");

  SCOPED_TRACE("registrations go on; disabled, they stop");
  ASSERT_TRUE(api_.Wait("/ostrelworker", 3, seconds(60)));
  handler_.SetDisabled(true);
  // A registration already on its way may still land.
  std::this_thread::sleep_for(seconds(2));
  size_t before = api_.Requests("/ostrelworker").size();
  // Five intervals of 300 ms. The loop still ticks in this time, but the handler answers with an
  // empty reply and no error, so no job starts.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(api_.Requests("/ostrelworker").size(), before) << "a disabled worker registered";
  handler_.SetDisabled(false);
  EXPECT_TRUE(api_.Wait("/ostrelworker", static_cast<int>(before) + 1, seconds(60)));
  EXPECT_FALSE(loop.Ended());
}

TEST_F(KessikRegistrationTest, ARefusedAssignmentLeavesTheWorkerAvailable) {
  encoder::EncoderConfig cfg;
  cfg.data_path = (dir_.path() / "data").string();
  encoder::Encoder enc(handler_.GetAddress(), &client_, cfg);
  // A job run on request holds the encoder (its source never answers) without making the
  // worker busy.
  api_.Hang("/slow");
  // The test owns this job's context, apart from the loop's, so the job outlives the loop below
  // and ends only at cancel().
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  client::KvarnResponse on_request;
  on_request.JobID = "j-asked";
  on_request.SourceUri = api_.base() + "/slow";
  on_request.Resolution = 720;
  // With nullptr for the result channel this job reports to no loop and is not in jobs_in_flight_.
  // When j-2 is refused, that count goes from 1 to 0 and the worker becomes available although the
  // encoder is still taken.
  std::thread asked([&, ctx = ctx] { enc.EncodeVideoJob(on_request, nullptr, ctx); });
  // The request for the source shows that the encoder is taken; only then may the loop be offered
  // j-2, or j-2 could run instead.
  ASSERT_TRUE(api_.Wait("/slow", 1, seconds(60)));

  OfferJob("j-2", api_.base() + "/slow", 720);
  {
    RegistrationLoop loop(&handler_, &enc, &client_, milliseconds(200));
    EXPECT_TRUE(loop.Start());
    // The first report is the "downloading" of j-asked, the second the encoder's own "error" for
    // j-2.
    ASSERT_TRUE(api_.Wait("/jobdone", 2, seconds(60))) << "the refusal was not reported";
    EXPECT_EQ(api_.Bodies("/jobdone")[1],
              json::parse(client::StateReportBody(handler_.GetAddress(), "j-2", "error")));
    EXPECT_TRUE(
        testkit::Eventually([&] { return handler_.WorkerStatus() == "available"; }, seconds(30)))
        << "a job that never ran left the worker busy";
    // The registrations after it say so.
    size_t seen = api_.Requests("/ostrelworker").size();
    // The loop sends one registration at a time, so the second of two new ones began after the
    // status was seen as available.
    ASSERT_TRUE(api_.Wait("/ostrelworker", static_cast<int>(seen) + 2, seconds(60)));
    EXPECT_EQ(api_.Bodies("/ostrelworker").back()["status"], "available");
  }
  cancel();
  asked.join();
  // A refused result skips CleanUp, which would have emptied the ID of the other job.
  EXPECT_EQ(enc.JobID(), "j-asked") << "the refusal touched the running job";
}

TEST_F(KessikRegistrationTest, LoopEndsWhenTheErrorCannotBeReported) {
  encoder::EncoderConfig cfg;
  cfg.data_path = (dir_.path() / "data").string();
  encoder::Encoder enc(handler_.GetAddress(), &client_, cfg);
  // "downloading" is accepted, every later report is refused.
  api_.Reply("/jobdone", 200, "{}", 1);
  // The count 1 above uses its answer up once; 0 here keeps this one for all later requests.
  api_.Reply("/jobdone", 200, R"({"error":"down"})", 0);
  OfferJob("job-x", "http://127.0.0.1:1/none", 720);
  RegistrationLoop loop(&handler_, &enc, &client_, milliseconds(200));
  EXPECT_TRUE(loop.Start());
  ASSERT_TRUE(testkit::Eventually([&] { return loop.Ended(); }, seconds(60)))
      << "the loop kept going after its error report failed";
  // One accepted "downloading", then five attempts at "error", all refused.
  EXPECT_EQ(api_.Requests("/jobdone").size(), 1u + 5u);
  size_t regs = api_.Requests("/ostrelworker").size();
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(api_.Requests("/ostrelworker").size(), regs) << "an ended loop registers no more";
  // OnResult returns after Release when the report fails and does not reach CleanUp, so the job ID
  // stays.
  EXPECT_EQ(enc.JobID(), "job-x") << "no clean-up after the failed report";
}

TEST_F(KessikRegistrationTest, AJobRefusedWhileTheLoopEndsDoesNotWaitForIt) {
  encoder::EncoderConfig cfg;
  cfg.data_path = (dir_.path() / "data").string();
  encoder::Encoder enc(handler_.GetAddress(), &client_, cfg);
  // Job A holds the encoder (its source does not answer) and then fails (no rates for
  // 480); job B is refused meanwhile, and its own "error" report is held until the loop
  // has taken A's result. Then every report fails: the loop ends on A's, and B's comes
  // after the loop is gone.
  api_.Hang("/slow");
  api_.Reply("/jobdone", 200, "{}", 1);  // A's "downloading"
  api_.Reply("/jobdone", 200, R"({"error":"down"})", 0);
  OfferJob("job-a", api_.base() + "/slow", 480);
  RegistrationLoop loop(&handler_, &enc, &client_, milliseconds(200));
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(api_.Wait("/slow", 1, seconds(60))) << "step: A downloads";
  // Set only after A's "downloading" has been answered. From here B's report and the loop's report
  // for A are both held, so neither can finish before the test lets them.
  api_.Hang("/jobdone");
  OfferJob("job-b", api_.base() + "/slow", 720);
  // The count is A's "downloading" and B's "error". B cannot hand its result to the loop while
  // this report is held, so the loop is free to take A's.
  ASSERT_TRUE(api_.Wait("/jobdone", 2, seconds(60))) << "step: B is refused and reports it";
  // A's download now ends and A fails on its resolution, which brings its result to the loop.
  api_.Release("/slow");
  ASSERT_TRUE(api_.Wait("/jobdone", 3, seconds(60))) << "step: the loop reports A's failure";
  api_.Release("/jobdone", 200, R"({"error":"down"})");
  ASSERT_TRUE(testkit::Eventually([&] { return loop.Ended(); }, seconds(60)))
      << "step: the loop ends on A's failed report";
  // The loop has closed its result channel on the way out, so B's hand-over returns instead of
  // waiting for a receiver.
  EXPECT_TRUE(testkit::Eventually([&] { return loop.JobTasks() == 0; }, seconds(60)))
      << "step: B's task still waits to hand its result to the ended loop";
  // Release in the failed-report path gives the encoder back, though A's files were not cleaned
  // up.
  EXPECT_FALSE(enc.Running()) << "the encoder stayed taken";
}

}  // namespace
}  // namespace corvex::worker::kessik::handshake
