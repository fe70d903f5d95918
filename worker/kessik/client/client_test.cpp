/*
 * Checks the request texts, the lenient decoders, the rate table and the client's behaviour over
 * real HTTP. Bodies, records and rates are plain function calls, while the fixture tests script a
 * FakeVideoApi process with Reply, call the client, and read back what arrived with Requests.
 * Clear separates scenarios within one test so that request counts start again from zero. The last
 * test needs no node: it uses a server that cuts its answers short and a port where nobody
 * listens, and reads the captured log.
 */
#include "worker/kessik/client/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "chain/log/log_capture_test_util.h"
#include "platform/http/local_server_test_util.h"
#include "platform/testkit/testkit.h"
#include "worker/kessik/client/bodies.h"
#include "worker/kessik/client/fake_video_api_test_util.h"
#include "worker/kessik/client/rates.h"

namespace corvex::worker::kessik::client {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kAddr[] = "0x2E833968E5bB786Ae419c4d13189fB081Cc43bab";

// Compares raw text, not parsed JSON, because the spacing is part of the expectation: some commas
// are followed by a space and others are not. It also pins the types: progress 37.5 goes out as
// the string "37.50", duration 13 as a bare number.
TEST(KessikBodies, TextsAreExact) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {StatusRegistrationBody(kAddr, "available"),
       std::string(R"({"name":")") + kAddr + R"(", "status":"available"})"},
      {BusyRegistrationBody(kAddr, "job-1", 37.5),
       std::string(R"({"name":")") + kAddr +
           R"(", "status":"busy", "job_id":"job-1", "progress":"37.50"})"},
      {SignedRegistrationBody(kAddr, "AB01", "available", "tok"),
       std::string(R"({"name":")") + kAddr +
           R"(", "signature":"AB01", "status":"available", "token":"tok"})"},
      {StateReportBody(kAddr, "job-1", "uploading"),
       std::string(R"({"name":")") + kAddr + R"(", "job_id":"job-1","state":"uploading"})"},
      {DurationReportBody(kAddr, "job-1", "transcoding", 13),
       std::string(R"({"name":")") + kAddr +
           R"(", "job_id":"job-1","state":"transcoding","duration":13})"},
      {ContentKeyBody(kAddr, "job-1"),
       std::string(R"({"name":")") + kAddr + R"(", "job_id":"job-1"})"},
      {UIInfoBody(kAddr), std::string(R"({"address":")") + kAddr + R"("})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(KessikBodies, InsertedValuesCannotChangeTheShape) {
  // A job ID from the service carrying quotes and a line break stays one string member.
  std::string hostile = "j\",\"state\":\"success\"}\n\x01";
  // Pasted in unescaped, the value would close job_id early and bring a state member of its own.
  // Three members and an unchanged job_id after parsing show that the quotes, the line break and
  // the control character were escaped.
  auto j = json::parse(StateReportBody(kAddr, hostile, "error"));
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j["job_id"], hostile);
  EXPECT_EQ(j["state"], "error");
  // Bytes that are not UTF-8 are replaced, not passed on as a broken body.
  EXPECT_TRUE(json::accept(UIInfoBody("\xff\xfe")));
}

TEST(KessikBodies, ProgressWithTwoDecimals) {
  EXPECT_EQ(FormatFixed2(0), "0.00");
  EXPECT_EQ(FormatFixed2(37.5), "37.50");
  EXPECT_EQ(FormatFixed2(100), "100.00");
  // printf-style formatting would give lower-case words for these two, so FormatFixed2 has to
  // handle values that are not finite separately.
  EXPECT_EQ(FormatFixed2(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFixed2(std::nan("")), "NaN");
}

TEST(KessikRecords, LenientDecoding) {
  // The extra member is unknown to the record and must be ignored without disturbing the rest.
  auto r = DecodeKvarnResponse(
      R"({"status":"ok","job_id":"j1","source_uri":"http://x/s.mp4","resolution":720,)"
      R"("encrypt":true,"block_status":"blocked","token":"t","extra":[1]})");
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.JobID, "j1");
  EXPECT_EQ(r.SourceUri, "http://x/s.mp4");
  EXPECT_EQ(r.Resolution, 720);
  EXPECT_TRUE(r.Encrypt);
  EXPECT_EQ(r.Block_status, "blocked");
  EXPECT_EQ(r.Token, "t");

  // Members of the wrong type stay empty; the others are kept.
  auto w = DecodeKvarnResponse(R"({"job_id":5,"resolution":"720","encrypt":1,"status":"s"})");
  // Nothing is converted between types: the number 5 does not become "5", the string "720" does
  // not become 720, and 1 does not count as true.
  EXPECT_EQ(w.JobID, "");
  EXPECT_EQ(w.Resolution, 0);
  EXPECT_FALSE(w.Encrypt);
  EXPECT_EQ(w.Status, "s");

  // 1e300 fits a double but not a float, whose largest value is about 3.4e38; the member then
  // counts as absent and gives 0.
  EXPECT_FLOAT_EQ(DecodeUIInfo(R"({"pending_zolt":1e300,"status":"s"})").PendingZolt, 0.0f)
      << "out of the 32-bit range";

  // Two kinds of junk: text that is not complete JSON, and valid JSON that is not an object, such
  // as [1,2] and null. Both must give an empty record and no exception.
  for (const char* junk : {"", "not json", "[1,2]", "null", "{\"status\":"}) {
    SCOPED_TRACE(junk);
    auto e = DecodeKvarnResponse(junk);
    EXPECT_EQ(e.Status, "");
    EXPECT_EQ(e.JobID, "");
  }

  auto keys = DecodeDRMKeyResponse(
      R"({"drm_keys":[{"video_id":"v1","key":"00ff","iv":"0a"},{"video_id":"v2"}]})");
  ASSERT_EQ(keys.Drmkeys.size(), 2u);
  EXPECT_EQ(keys.Drmkeys[0].VideoID, "v1");
  EXPECT_EQ(keys.Drmkeys[0].Key, "00ff");
  EXPECT_EQ(keys.Drmkeys[0].IV, "0a");
  // An entry without a key stays in the list with an empty Key, so the size of the list does not
  // prove that each entry is usable.
  EXPECT_EQ(keys.Drmkeys[1].Key, "");
}

TEST(KessikRates, TableAndUnknownResolution) {
  struct Row {
    int64_t px;
    const char *bv, *minr, *maxr, *buf, *ba;
  } rows[] = {{360, "1M", "1M", "1M", "1M", "192K"},
              {720, "3M", "3M", "3M", "3M", "192K"},
              {1080, "5M", "5M", "5M", "10M", "256K"},
              {2160, "10M", "10M", "10M", "20M", "256K"}};
  // These rows repeat the table in rates.cpp, so a changed rate has to be changed in both places.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.px);
    auto info = GetResolutionInfo(r.px);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Pixel, r.px);
    EXPECT_EQ(info->Bv, r.bv);
    EXPECT_EQ(info->Minrate, r.minr);
    EXPECT_EQ(info->Maxrate, r.maxr);
    EXPECT_EQ(info->Bufsize, r.buf);
    EXPECT_EQ(info->Ba, r.ba);
  }
  // 480 lies between two known rows, which shows that the lookup is exact and does not fall back
  // to a neighbour.
  auto bad = GetResolutionInfo(480);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no info for resolution 480");
}

// Gives each test its own temporary folder and its own fake service, so scripted replies and
// recorded requests do not carry over from one test to the next.
class KessikClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are constructed before SetUp runs, so without node api_ is already not ok here.
    // This check must come first, or such a machine would report a failure instead of a skip.
    if (!testkit::HaveProgram("node")) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(api_.ok()) << "the fake video API did not start";
  }
  KvarnClient Client(milliseconds wait = milliseconds(20)) {
    // A 20 ms wait keeps five failed attempts at about 100 ms of waiting instead of 10 s.
    // max_retry is not set and keeps its default of 5, which the counts in the tests below rely
    // on.
    return KvarnClient(api_.Urls(), {.retry_wait = wait, .call_timeout = seconds(60)});
  }

  // Must be declared before api_, whose initialiser reads dir_.path(). Destruction runs in
  // reverse, so the service object goes before the folder it stores uploads in.
  testkit::TempDir dir_;
  FakeVideoApi api_{dir_.path() / "uploads"};
};

TEST_F(KessikClientTest, RegistrationAndReportReplies) {
  auto client = Client();
  // An "error" member fails the call whatever the status; the reply is kept.
  api_.Reply("/ostrelworker", 200, R"({"error":"busy","status":"s"})");
  auto busy = client.KvarnBackendRegisterAPI(StatusRegistrationBody(kAddr, "available"));
  ASSERT_TRUE(busy.err);
  EXPECT_EQ(busy.err.message(), "error from Kvarn backend: busy");
  EXPECT_EQ(busy.reply.Status, "s");

  // An HTTP error status with an empty body is a success with an empty reply.
  api_.Reply("/jobdone", 500, "");
  auto empty = client.PostCallKvarnReceiver(StateReportBody(kAddr, "j", "uploading"));
  EXPECT_FALSE(empty.err) << empty.err.message();
  EXPECT_EQ(empty.reply.JobID, "");

  api_.Reply("/ostrelworker", 200, R"({"job_id":"j9","resolution":360,"source_uri":"u"})");
  auto job = client.KvarnBackendRegisterAPI(StatusRegistrationBody(kAddr, "available"));
  EXPECT_FALSE(job.err);
  EXPECT_EQ(job.reply.JobID, "j9");
  EXPECT_EQ(job.reply.Resolution, 360);

  auto reqs = api_.Requests("/ostrelworker");
  // Two, not three: the commit call in between went to /jobdone, which the prefix leaves out.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["contentType"], "application/json; charset=UTF-8");
  EXPECT_EQ(reqs[0]["body"], StatusRegistrationBody(kAddr, "available"));

  // Nobody listening: a transport failure.
  KvarnUrls dead = api_.Urls();
  dead.KvarnReceiverRegisterUrl = "http://127.0.0.1:1/ostrelworker";
  // The default options do no harm to the running time here, because a registration call is made
  // once and the 2000 ms retry wait does not apply.
  auto refused = KvarnClient(dead).KvarnBackendRegisterAPI("{}");
  EXPECT_TRUE(refused.err);
}

TEST_F(KessikClientTest, CommitRetriesFiveTimesThenGivesUp) {
  auto client = Client(milliseconds(200));
  // A times value of 0 makes the reply stand for every request that follows, whereas a positive
  // value covers that many.
  api_.Reply("/jobdone", 200, R"({"error":"down"})", 0);
  auto start = std::chrono::steady_clock::now();
  auto r = client.PostCallKvarnReceiverWithRetry(StateReportBody(kAddr, "j", "error"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "error from Kvarn backend: down");
  EXPECT_EQ(api_.Requests("/jobdone").size(), 5u);
  // A wait follows every failed attempt, the last one included.
  EXPECT_GE(took, milliseconds(5 * 200));

  // A success on the third attempt ends the retries.
  api_.Clear();
  // Replies are used up in the order they were scripted: the first two requests get the error and
  // the third gets the success, hence three requests in all.
  api_.Reply("/jobdone", 200, R"({"error":"down"})", 2);
  api_.Reply("/jobdone", 200, R"({"status":"ok"})", 0);
  auto ok = client.PostCallKvarnReceiverWithRetry(StateReportBody(kAddr, "j", "error"));
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.reply.Status, "ok");
  EXPECT_EQ(api_.Requests("/jobdone").size(), 3u);
}

TEST_F(KessikClientTest, UIInfo) {
  auto client = Client();
  api_.Reply("/get_ui_info", 200,
             R"({"status":"ok","pending_zolt":1.5,"recent_jobs":[{"is_failed":true,"id":"a",)"
             R"("type":"transcode","reward_zoltwei":"10"},{"id":"b"}]})");
  auto info = client.GetUIInfo(kAddr);
  EXPECT_FALSE(info.err);
  EXPECT_FLOAT_EQ(info.pending_zolt, 1.5f);
  // The second job has only an id; it is kept, with its other members left at their defaults.
  ASSERT_EQ(info.recent_jobs.size(), 2u);
  EXPECT_TRUE(info.recent_jobs[0].IsFailed);
  EXPECT_EQ(info.recent_jobs[0].RewardZoltwei, "10");
  EXPECT_EQ(ToJson(info.recent_jobs[1])["id"], "b");
  EXPECT_EQ(api_.Requests("/get_ui_info").at(0)["body"], UIInfoBody(kAddr));

  api_.Reply("/get_ui_info", 200, R"({"error":"no such worker","pending_zolt":2})");
  auto bad = client.GetUIInfo(kAddr);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.message(), "error from Kvarn backend: no such worker");
  // The amount decoded beside an error still reaches the caller, so err has to be checked before
  // the figure is relied on.
  EXPECT_FLOAT_EQ(bad.pending_zolt, 2.0f);
}

TEST_F(KessikClientTest, UploadSendsEachFileInNameOrder) {
  auto folder = dir_.path() / "out";
  std::filesystem::create_directories(folder);
  // The files are written in the reverse of the expected order, so sending them in order of
  // creation would not pass.
  testkit::WriteFile(folder / "720p_00000.ts", std::string(5000, '\x47'));
  testkit::WriteFile(folder / "720p.m3u8", "#EXTM3U\n");
  auto client = Client();
  ASSERT_TRUE(client.UploadMultiPartForm(folder, "job-1", kAddr));

  auto reqs = api_.Requests("/upload");
  ASSERT_EQ(reqs.size(), 2u);
  const std::string path = std::string("/upload/") + kAddr + "/job-1";
  // The names first differ after "720p", where '.' (0x2E) sorts before '_' (0x5F), so the playlist
  // goes first.
  const char* order[] = {"720p.m3u8", "720p_00000.ts"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(reqs[i]["path"], path);
    EXPECT_TRUE(
        reqs[i]["contentType"].get<std::string>().starts_with("multipart/form-data; boundary="));
    ASSERT_EQ(reqs[i]["parts"].size(), 1u);
    EXPECT_EQ(reqs[i]["parts"][0]["name"], "input");
    EXPECT_EQ(reqs[i]["parts"][0]["filename"], order[i]);
    EXPECT_EQ(reqs[i]["parts"][0]["contentType"], "application/octet-stream");
  }
  // Reading the stored copy back checks the bytes themselves, which the recorded headers and part
  // names cannot show.
  EXPECT_EQ(testkit::ReadFile(dir_.path() / "uploads" / kAddr / "job-1" / "720p_00000.ts"),
            std::string(5000, '\x47'));

  // A missing folder sends nothing and succeeds.
  api_.Clear();
  EXPECT_TRUE(client.UploadMultiPartForm(dir_.path() / "absent", "job-1", kAddr));
  EXPECT_TRUE(api_.Requests("/upload").empty());
}

TEST_F(KessikClientTest, UploadRefusedIsRetriedAndThenFails) {
  auto folder = dir_.path() / "out";
  std::filesystem::create_directories(folder);
  testkit::WriteFile(folder / "a.ts", "aaaa");
  testkit::WriteFile(folder / "b.ts", "bbbb");
  auto client = Client();

  // One refusal, then acceptance: the file is sent again and the upload succeeds.
  api_.Reply("/upload", 503, "try later", 1);
  ASSERT_TRUE(client.UploadMultiPartForm(folder, "j", kAddr));
  // a.ts refused, a.ts accepted, b.ts accepted: three requests. The retry repeats only the file
  // that failed.
  EXPECT_EQ(api_.Requests("/upload").size(), 3u);

  // Refused every time: five attempts at the first file, the second is never sent.
  api_.Clear();
  api_.Reply("/upload", 404, "no", 0);
  auto st = client.UploadMultiPartForm(folder, "j", kAddr);
  ASSERT_FALSE(st);
  // The status text must reach the returned error, not just the log, so that the caller can tell
  // why the upload ended.
  EXPECT_NE(st.error().message().find("404"), std::string::npos) << st.error().message();
  auto reqs = api_.Requests("/upload");
  ASSERT_EQ(reqs.size(), 5u);
  // Each attempt names a.ts, which shows that giving up on one file ends the whole upload.
  for (auto& r : reqs) EXPECT_EQ(r["parts"][0]["filename"], "a.ts");
}

TEST_F(KessikClientTest, ContentKeys) {
  auto client = Client();
  api_.Reply("/key", 200, R"({"drm_keys":[{"video_id":"v","key":"k","iv":"i"}]})");
  auto keys = client.PostForDRMKeys(ContentKeyBody(kAddr, "j"));
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].VideoID, "v");
  // The HTTP status is not judged; a body without keys gives none.
  api_.Reply("/key", 404, "gone");
  auto none = client.PostForDRMKeys(ContentKeyBody(kAddr, "j"));
  // No keys is a success with an empty list, so a caller must look at the result and at the list
  // separately.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// No answer and an answer whose body breaks off are told apart in the warning, each call
// with its own words.
TEST(KessikClientFailures, WarningsNameWhatFailed) {
  http::testutil::CutShortServer cut;
  // A zero port would mean the server did not start, and the cut-short cases would then fail for
  // the wrong reason.
  ASSERT_NE(cut.port(), 0);
  auto urls = [](const std::string& base) {
    return KvarnUrls{.KvarnReceiverRegisterUrl = base + "/ostrelworker",
                     .KvarnReceiverDRMKeyUrl = base + "/key",
                     .KvarnReceiverCommitUrl = base + "/jobdone",
                     .KvarnReceiverUploadUrl = base + "/upload",
                     .KvarnDispatcherDRMKEYUrl = "https://dispatch.test/",
                     .KvarnReceiverUIInfoUrl = base + "/get_ui_info"};
  };
  // Both clients run the same calls. The first gets an answer that ends before its body is
  // complete, the second gets no connection at all, and these are the two cases WarnFailed
  // separates.
  const KvarnClient cut_short(urls(cut.Url(""))), refusing(urls("http://127.0.0.1:1"));
  using Call = std::function<Error(const KvarnClient&)>;
  // The expected prefixes must match the strings in the client letter for letter, their spelling
  // included. Registration and commit share one no_answer text but differ in unreadable, so a
  // mix-up between them shows.
  struct Case {
    const char* name;
    Call call;
    const char* no_answer;
    const char* unreadable;
  } cases[] = {
      {"registration", [](const KvarnClient& c) { return c.KvarnBackendRegisterAPI("{}").err; },
       "failed to create handshake request: ", "failed to parse reponse: "},
      {"commit", [](const KvarnClient& c) { return c.PostCallKvarnReceiver("{}").err; },
       "failed to create handshake request: ", "failed to create parse reponse: "},
      {"UI info", [](const KvarnClient& c) { return c.GetUIInfo(kAddr).err; },
       "failed to create handshake request: ", "failed to parse reponse: "},
      {"content key",
       [](const KvarnClient& c) {
         auto keys = c.PostForDRMKeys("{}");
         // This call returns an Expected, not a result with an err field; mapping success to an
         // empty Error lets one loop check all four calls.
         return keys ? Error() : keys.error();
       },
       "failed to create get drm key request: ", "failed to parse drm key reponse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool answered : {false, true}) {
      // A new capture for each call keeps a warning from an earlier round from satisfying, or
      // spoiling, the checks of this one.
      log::LogCapture capture(*log::StandardLogger());
      Error err = c.call(answered ? cut_short : refusing);
      ASSERT_TRUE(err) << "a failed call is not a success";
      const std::string logged = capture.Contents();
      const std::string want = answered ? c.unreadable : c.no_answer;
      const std::string other = answered ? c.no_answer : c.unreadable;
      EXPECT_NE(logged.find(want + err.message()), std::string::npos) << logged;
      // The other prefix must be absent as well, so logging both warnings for one failure would
      // not pass.
      EXPECT_EQ(logged.find(other), std::string::npos) << logged;
    }
  }
}

}  // namespace
}  // namespace corvex::worker::kessik::client
