// Whole transcode jobs against the fake video API, with the real ffmpeg and ffprobe.
#include "worker/kessik/encoder/encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/net/tcp.h"
#include "platform/testkit/testkit.h"
#include "worker/kessik/client/bodies.h"
#include "worker/kessik/client/fake_video_api_test_util.h"

namespace corvex::worker::kessik::encoder {
namespace {

using client::FakeVideoApi;
using client::KvarnClient;
using client::KvarnResponse;
using nlohmann::json;
using std::chrono::seconds;

// The worker identity the whole suite shares: it goes into the registration body and every
// encoder, comes back as "name" in state reports, and names the folder that Uploaded() looks in.
constexpr char kAddr[] = "0x2E833968E5bB786Ae419c4d13189fB081Cc43bab";

// Builds an assignment by hand for the tests that call EncodeVideoJob directly and need no
// registration round trip; fields not set here keep their defaults, so Assign() is the way to get
// an encrypted job.
KvarnResponse Job(const std::string& id, const std::string& url) {
  KvarnResponse r;
  r.JobID = id;
  r.SourceUri = url;
  r.Resolution = 720;
  return r;
}

// Port 0 lets the kernel choose a free port. The listener lives only until the return, so the
// number is a pick and not a reservation: another process could take it before the encoder binds
// it.
std::string FreePort() {
  auto l = net::TcpListener::Listen({"127.0.0.1", 0});
  if (!l) return "0";
  return std::to_string((*l)->addr().port);
}

// The six-second 320x240 source with sound, made once for all tests; its folder goes when
// the program ends.
const std::filesystem::path& Source() {
  static testkit::TempDir dir;
  // The static's initializer runs once per process, however many tests ask. A failed ffmpeg run is
  // recorded as a test failure but still yields the path, which is why SetUp also checks that the
  // file exists.
  static std::filesystem::path path = [] {
    auto p = dir.path() / "source.mp4";
    auto r = testkit::Run(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=6",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-c:v", "libx264", "-preset",
         "ultrafast", "-c:a", "aac", "-shortest", p.string()},
        "", true);
    if (r.exit_code != 0) ADD_FAILURE() << "making the source: " << r.output;
    return p;
  }();
  return path;
}

class KessikJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before the first call to Source(), which needs ffmpeg to make the file. A skip or
    // a failed assertion here keeps the test body from running.
    for (const char* p : {"node", "ffmpeg", "ffprobe", "openssl"}) {
      if (!testkit::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    ASSERT_TRUE(api_.ok()) << "the fake video API did not start";
    ASSERT_TRUE(std::filesystem::exists(Source()));
    api_.Serve("/source.mp4", Source());
    // The data path lies one level below the temporary directory, so a file that escapes from it
    // would still land where a test can look for it and where it gets removed.
    config_.data_path = (dir_.path() / "data").string();
    config_.progress_port = FreePort();
  }

  // Gets the job the way a worker does: the fake service is primed with the JSON, then a real
  // registration call fetches it, so the parsing in KvarnClient is part of each test that uses
  // this.
  KvarnResponse Assign(const json& job) {
    api_.Reply("/ostrelworker", 200, job.dump());
    auto r = client_.KvarnBackendRegisterAPI(client::StatusRegistrationBody(kAddr, "available"));
    EXPECT_FALSE(r.err) << r.err.message();
    return r.reply;
  }

  // Runs the job on a task of its own, as the registration loop does, and takes its result.
  Error RunJob(Encoder& enc, const KvarnResponse& job, std::vector<double>* progress = nullptr) {
    // The channel has no room, so the job's send waits until RecvFor below takes the result.
    sync::Chan<Error> results;
    std::atomic<bool> done{false};
    std::thread t([&] {
      enc.EncodeVideoJob(job, &results);
      // Set only after EncodeVideoJob has returned, which is after the result was handed over; the
      // watcher therefore still sees the progress value a finished job leaves behind.
      done = true;
    });
    std::thread watch([&] {
      // With no progress vector the watcher ends at once. Otherwise it samples every 5 ms and
      // stores a value only when it differs from the last, so the vector holds the changes and not
      // one entry per sample.
      while (!done && progress) {
        double p = enc.Progress();
        if (progress->empty() || progress->back() != p) progress->push_back(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    // Both threads are joined whether or not a result came, because they hold references to locals
    // of this frame. The joins also make the progress vector readable by the caller without a
    // lock.
    auto err = results.RecvFor(sync::Context(), seconds(240));
    t.join();
    watch.join();
    if (!err) {
      ADD_FAILURE() << "the job delivered no result";
      return Error("no result");
    }
    return *err;
  }

  // Flattens the state reports, in the order they arrived, into strings that compare in one step:
  // a report with state "transcoding" and duration 7 becomes "transcoding+7", one without a
  // duration is just its state.
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (auto& b : api_.Bodies("/jobdone")) {
      std::string s = b.value("state", "?");
      if (b.contains("duration")) s += "+" + std::to_string(b["duration"].get<int>());
      out.push_back(s);
    }
    return out;
  }

  std::filesystem::path Uploaded(const std::string& job) {
    return dir_.path() / "uploads" / kAddr / job;
  }

  // The order of these members matters: api_ is built from dir_, and client_ from the URLs of
  // api_. They are destroyed in reverse, so the directory outlives the service that writes into
  // it.
  testkit::TempDir dir_;
  FakeVideoApi api_{dir_.path() / "uploads"};
  // A short wait between attempts keeps the tests that exhaust their retries quick.
  KvarnClient client_{api_.Urls(), {.retry_wait = std::chrono::milliseconds(50)}};
  EncoderConfig config_;
};

// Runs a failing job and then a good one over the same data path and port, with files of an
// unrelated job called "other" lying beside them that neither clean-up may touch.
TEST_F(KessikJobTest, FailingEncoderThenPlainJob) {
  const auto data = std::filesystem::path(config_.data_path);
  std::filesystem::create_directories(data / "Download");
  std::filesystem::create_directories(data / "Upload" / "other");
  testkit::WriteFile(data / "Download" / "other", "keep");
  testkit::WriteFile(data / "Upload" / "other" / "x", "keep");

  {
    SCOPED_TRACE("an encoder that exits with a failure status");
    EncoderConfig failing = config_;
    // The standard program "false" ignores its arguments, prints nothing and exits with status 1,
    // so the expected message ends after the status with no program output behind it.
    failing.ffmpeg_path = "false";
    Encoder enc(kAddr, &client_, failing);
    auto job = Assign({{"job_id", "job-0"},
                       {"source_uri", api_.base() + "/source.mp4"},
                       {"resolution", 720},
                       {"encrypt", false}});
    Error err = RunJob(enc, job);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "false: exit status 1");
    EXPECT_EQ(enc.JobStatus(), "error");
    // A failed job keeps its ID until CleanUp is called, while the successful job further down has
    // given its ID up by itself.
    EXPECT_EQ(enc.JobID(), "job-0");
    enc.CleanUp();
    EXPECT_FALSE(std::filesystem::exists(data / "Upload" / "job-0"));
    // Forgets the reports of job-0, which would otherwise stand at the front of the list compared
    // for job-1.
    api_.Clear();
  }

  // The same progress port again: the failed run released it.
  Encoder enc(kAddr, &client_, config_);
  auto job = Assign({{"job_id", "job-1"},
                     {"source_uri", api_.base() + "/source.mp4"},
                     {"resolution", 720},
                     {"encrypt", false}});
  ASSERT_EQ(job.JobID, "job-1");
  std::vector<double> progress;
  Error err = RunJob(enc, job, &progress);
  ASSERT_FALSE(err) << err.message();

  SCOPED_TRACE("the service's view");
  // The whole list is compared, so an extra, missing or reordered report fails too. The six-second
  // source is reported with a duration of 7.
  EXPECT_EQ(States(),
            (std::vector<std::string>{"downloading", "transcoding+7", "uploading", "success"}));
  // Index 1 is the "transcoding" report, the one that carries the duration.
  EXPECT_EQ(api_.Bodies("/jobdone").at(1)["name"], kAddr);
  EXPECT_EQ(enc.JobStatus(), "success");
  EXPECT_EQ(enc.JobID(), "");
  EXPECT_DOUBLE_EQ(enc.Progress(), 100.0);
  // The encoder's own feed drives the value: every reading is a percentage.
  for (double p : progress) {
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 100.0);
  }

  SCOPED_TRACE("the outputs");
  auto playlist = testkit::ReadFile(Uploaded("job-1") / "720p.m3u8");
  EXPECT_NE(playlist.find("#EXTM3U"), std::string::npos);
  EXPECT_NE(playlist.find("720p_00000.ts"), std::string::npos);
  EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos);
  // The job was assigned with encrypt set to false, so the playlist must not name a key.
  EXPECT_EQ(playlist.find("EXT-X-KEY"), std::string::npos);
  int segments = 0;
  // Segments are counted from the upload requests themselves, by the file name of the first part,
  // so a segment uploaded twice would be counted twice and fail the check.
  for (auto& r : api_.Requests("/upload")) {
    std::string name = r["parts"][0]["filename"];
    if (name.ends_with(".ts")) ++segments;
  }
  EXPECT_EQ(segments, 3) << "six seconds in segments of two";
  auto probe = testkit::Run({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                             "csv=p=0", (Uploaded("job-1") / "720p_00000.ts").string()});
  EXPECT_EQ(probe.output, "mpegts\n");

  SCOPED_TRACE("the clean-up");
  // No CleanUp was called for job-1: a job that succeeds removes its own source and output folder
  // before it returns.
  EXPECT_FALSE(std::filesystem::exists(data / "Download" / "job-1"));
  EXPECT_FALSE(std::filesystem::exists(data / "Upload" / "job-1"));
  EXPECT_EQ(testkit::ReadFile(data / "Download" / "other"), "keep");
  EXPECT_EQ(testkit::ReadFile(data / "Upload" / "other" / "x"), "keep");
}

// The service answers with two keys that differ in video ID, key and IV, so use of the second
// would show up in the key-info file, the key file and the playlist.
TEST_F(KessikJobTest, EncryptedJobUsesTheFirstKey) {
  const std::string key = "00112233445566778899aabbccddeeff";
  const std::string iv = "0f0e0d0c0b0a09080706050403020100";
  api_.Reply("/key", 200,
             json{{"drm_keys",
                   {{{"video_id", "vid-1"}, {"key", key}, {"iv", iv}},
                    {{"video_id", "vid-2"}, {"key", std::string(32, 'f')}, {"iv", "00"}}}}}
                 .dump());
  Encoder enc(kAddr, &client_, config_);
  auto job = Assign({{"job_id", "job-2"},
                     {"source_uri", api_.base() + "/source.mp4"},
                     {"resolution", 1080},
                     {"encrypt", true}});
  Error err = RunJob(enc, job);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(api_.Bodies("/key").at(0), json::parse(client::ContentKeyBody(kAddr, "job-2")));

  const auto out = Uploaded("job-2");
  // The key-info file names the key by its path in the worker's own data folder, where the encoder
  // reads it, and not by the place it is uploaded to.
  const std::string folder =
      (std::filesystem::path(config_.data_path) / "Upload" / "job-2").string();
  EXPECT_EQ(testkit::ReadFile(out / "keyinfo"),
            "https://dispatch.test/key/vid-1\n" + folder + "/key\n" + iv + "\n");
  // The key file holds 16 raw bytes; turning them back into 32 hex digits allows a comparison with
  // what the service sent.
  EXPECT_EQ(testkit::ToHex(testkit::ReadFile(out / "key")), key);
  auto playlist = testkit::ReadFile(out / "1080p.m3u8");
  EXPECT_NE(playlist.find("#EXT-X-KEY:METHOD=AES-128,URI=\"https://dispatch.test/key/vid-1\""),
            std::string::npos)
      << playlist;

  SCOPED_TRACE("segment 0 decrypts into a TS");
  const auto plain = dir_.path() / "seg0.ts";
  // With AES-128 in HLS each segment is encrypted on its own in CBC mode, starting from the IV, so
  // one segment can be decrypted alone with the same key and IV that the service gave.
  auto dec = testkit::Run({"openssl", "aes-128-cbc", "-d", "-K", key, "-iv", iv, "-in",
                           (out / "1080p_00000.ts").string(), "-out", plain.string()},
                          "", true);
  ASSERT_EQ(dec.exit_code, 0) << dec.output;
  auto probe = testkit::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                             "csv=p=0", plain.string()});
  EXPECT_EQ(probe.exit_code, 0);
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  // Without the key it is no TS.
  auto raw = testkit::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                           "csv=p=0", (out / "1080p_00000.ts").string()});
  // Only the output is checked, not the exit status: what matters is that no h264 stream can be
  // recognized in the encrypted bytes.
  EXPECT_EQ(raw.output.find("h264"), std::string::npos);
}

TEST_F(KessikJobTest, FailuresEndInStateError) {
  testkit::WriteFile(dir_.path() / "notes.txt", "this is not a video\n");
  api_.Serve("/notes.txt", dir_.path() / "notes.txt");
  // The extra argument makes this the truncated source, used by the "download cut short" case and
  // by the count of attempts after the loop.
  api_.Serve("/short.mp4", Source(), 1000);
  Encoder enc(kAddr, &client_, config_);

  // None of the expected state lists holds "error", although most cases leave JobStatus at
  // "error": reporting a failed job to the service is left to the loop that takes its result.
  struct Case {
    const char* name;
    json job;
    // The local status can be ahead of the reports. With an unreachable key it stays at
    // "transcoding", while the service has been told only "downloading".
    const char* status;               // JobStatus afterwards
    std::vector<std::string> states;  // what the service was told
    bool key_fails = false;           // the content key request gets no answer
    // Given for the encrypted cases, where the key request, the probe and the rate lookup can each
    // end the job and the status alone would not tell which of them did.
    const char* error_has = "";       // a part of the job's error
  } cases[] = {
      {"not a video",
       {{"job_id", "j-text"}, {"source_uri", api_.base() + "/notes.txt"}, {"resolution", 720}},
       "error",
       {"downloading"}},
      {"download cut short",
       {{"job_id", "j-short"}, {"source_uri", api_.base() + "/short.mp4"}, {"resolution", 720}},
       "error",
       {"downloading"}},
      {"no rates for 480",
       {{"job_id", "j-480"}, {"source_uri", api_.base() + "/source.mp4"}, {"resolution", 480}},
       "error",
       {"downloading"}},
      {"content key unreachable",
       {{"job_id", "j-key"},
        {"source_uri", api_.base() + "/source.mp4"},
        {"resolution", 720},
        {"encrypt", true}},
       "transcoding",
       {"downloading"},
       true,
       "127.0.0.1:1/key"},
      // The key is asked for while the source is probed; the failed request still decides.
      {"content key unreachable for a text file",
       {{"job_id", "j-key-text"},
        {"source_uri", api_.base() + "/notes.txt"},
        {"resolution", 720},
        {"encrypt", true}},
       "transcoding",
       {"downloading"},
       true,
       "127.0.0.1:1/key"},
      {"encrypted text file",
       {{"job_id", "j-enc-text"},
        {"source_uri", api_.base() + "/notes.txt"},
        {"resolution", 720},
        {"encrypt", true}},
       "error",
       {"downloading"},
       false,
       "ffprobe"},
      {"encrypted, no rates for 480",
       {{"job_id", "j-enc-480"},
        {"source_uri", api_.base() + "/source.mp4"},
        {"resolution", 480},
        {"encrypt", true}},
       "error",
       {"downloading"},
       false,
       "no info for resolution 480"},
      {"job ID that is a path",
       {{"job_id", "../../escape"},
        {"source_uri", api_.base() + "/source.mp4"},
        {"resolution", 720}},
       "error",
       {}},
  };
  // Only the key address changes in this copy, so registration, download and state reports of
  // enc_no_keys still reach the fake service.
  client::KvarnUrls urls = api_.Urls();
  urls.KvarnReceiverDRMKeyUrl = "http://127.0.0.1:1/key";
  KvarnClient no_keys(urls, {.retry_wait = std::chrono::milliseconds(50)});
  Encoder enc_no_keys(kAddr, &no_keys, config_);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests recorded for the previous case, since the states and the key requests are
    // counted per case; the served files stay available.
    api_.Clear();
    // The two encoders share one data path and one progress port, which works because the cases
    // run strictly one after the other.
    Encoder& e = c.key_fails ? enc_no_keys : enc;
    Error err = RunJob(e, Assign(c.job));
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find(c.error_has), std::string::npos) << err.message();
    EXPECT_EQ(e.JobStatus(), c.status);
    // For the ID that is a path the expected list is empty: the job is refused before it reports
    // even "downloading".
    EXPECT_EQ(States(), c.states);
    // The key must be requested exactly once even when the probe or the missing rates fail the
    // job. Cases with key_fails are left out, as their request goes to another address and is not
    // recorded here.
    if (c.job.value("encrypt", false) && !c.key_fails)
      EXPECT_EQ(api_.Requests("/key").size(), 1u) << "the content key was not asked for";
    // A failed job holds the encoder until this call; without it the next case on the same encoder
    // would be refused as a second job.
    e.CleanUp();
  }
  api_.Clear();
  // Called directly, outside a job, so that after the Clear above only this one download's
  // attempts are counted.
  auto dl = enc.DownloadSourceFileWithRetry("j-short", api_.base() + "/short.mp4");
  EXPECT_FALSE(dl);
  EXPECT_EQ(api_.Requests("/short.mp4").size(), 5u) << "five attempts at a cut-short download";
  // From data/Download or data/Upload, "../../escape" leads to the temporary directory, so a job
  // that had used the ID as a path would have left something there.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape"));
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(config_.data_path).parent_path() / "escape"));

  SCOPED_TRACE("the worker still takes a job");
  api_.Clear();
  // Uses the encoder that has just been through the failing cases, so state left over from any of
  // them would show here.
  Error ok = RunJob(enc, Assign({{"job_id", "j-ok"},
                                 {"source_uri", api_.base() + "/source.mp4"},
                                 {"resolution", 360}}));
  EXPECT_FALSE(ok) << ok.message();
  EXPECT_EQ(enc.JobStatus(), "success");
}

// The encoder starts while the source is probed: a probe that waits for the encoder's
// start (and, when it then fails, for the encoder's first output) would time out if the
// job ran them one after the other. What the service and the progress see stays that of
// the steps in a row; a failed probe stops the encoder and takes its files away.
TEST_F(KessikJobTest, TheEncoderRunsWhileTheSourceIsProbed) {
  const auto data = std::filesystem::path(config_.data_path);
  const auto started = dir_.path() / "encoder-started";
  // Writes a shell script into the temporary directory and makes it executable for the owner, so
  // that it can stand in for ffmpeg or ffprobe through the config.
  auto script = [&](const std::string& name, const std::string& body) {
    const auto path = dir_.path() / name;
    testkit::WriteFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  // Waits up to 60 s for `file`, then runs `then`.
  auto probe_after = [&](const std::string& name, const std::filesystem::path& file,
                         const std::string& then) {
    // Waits for the encoder's start marker and for the given file, at most 600 rounds of 0.1 s,
    // which is about 60 s. On a timeout it exits with 3, so a job that ran its steps in a row
    // fails with this message instead of hanging.
    return script(name, "n=0\nwhile [ ! -e '" + started.string() + "' ] || [ ! -e '" +
                            file.string() +
                            "' ]; do\n"
                            "  n=$((n+1))\n"
                            "  if [ $n -gt 600 ]; then echo 'the encoder did not start' >&2; "
                            "exit 3; fi\n"
                            "  sleep 0.1\n"
                            "done\n" +
                            then + "\n");
  };
  struct Case {
    const char* name;
    const char* job_id;
    bool encrypt;
    bool probe_fails;
    std::vector<std::string> states;
  } cases[] = {
      {"the probe answers",
       "j-beside",
       false,
       false,
       {"downloading", "transcoding+7", "uploading", "success"}},
      {"the probe fails once the encoder has written",
       "j-beside-fail",
       true,
       true,
       {"downloading"}},
  };
  api_.Reply("/key", 200,
             json{{"drm_keys",
                   {{{"video_id", "vid-1"},
                     {"key", "00112233445566778899aabbccddeeff"},
                     {"iv", "0f0e0d0c0b0a09080706050403020100"}}}}}
                 .dump(),
             0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Clear();
    // A marker left by the previous case would let this case's probe go on before its own encoder
    // had started.
    std::filesystem::remove(started);
    const auto upload = data / "Upload" / c.job_id;
    EncoderConfig cfg = config_;
    cfg.ffmpeg_path =
        script("marking-ffmpeg", ": > '" + started.string() + "'\nexec ffmpeg \"$@\"");
    // The refusing probe waits for the first segment, so there is real output to take away when it
    // fails. The answering one passes its own marker as the file, so it waits for the encoder's
    // start alone.
    cfg.ffprobe_path = c.probe_fails
                           ? probe_after("refusing-ffprobe", upload / "720p_00000.ts",
                                         "echo 'probe refused' >&2\nexit 1")
                           : probe_after("waiting-ffprobe", started, "exec ffprobe \"$@\"");
    Encoder enc(kAddr, &client_, cfg);
    auto job = Assign({{"job_id", c.job_id},
                       {"source_uri", api_.base() + "/source.mp4"},
                       {"resolution", 720},
                       {"encrypt", c.encrypt}});
    Error err = RunJob(enc, job);
    // In the failing case the encoder has already written output, yet only "downloading" was
    // reported: "transcoding" is announced with the duration, which only a successful probe
    // supplies.
    EXPECT_EQ(States(), c.states);
    if (!c.probe_fails) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(enc.JobStatus(), "success");
      EXPECT_DOUBLE_EQ(enc.Progress(), 100.0) << "the feed read before the duration was lost";
      EXPECT_NE(testkit::ReadFile(Uploaded(c.job_id) / "720p.m3u8").find("#EXT-X-ENDLIST"),
                std::string::npos);
    } else {
      ASSERT_TRUE(err);
      // The error names the program by its file name without the folder, then gives the exit
      // status and what it wrote to stderr.
      EXPECT_EQ(err.message(), "refusing-ffprobe: exit status 1: probe refused");
      EXPECT_EQ(enc.JobStatus(), "error");
      // The failed job empties its folder but leaves the folder itself in place; the emptiness
      // check covers the segments and both key files.
      EXPECT_TRUE(std::filesystem::is_directory(upload));
      EXPECT_TRUE(std::filesystem::is_empty(upload))
          << "the stopped encoder's segments or the key files stayed";
      EXPECT_TRUE(api_.Requests("/upload").empty());
    }
    enc.CleanUp();
  }
}

TEST_F(KessikJobTest, OneJobAtATime) {
  // The source request gets no answer, which keeps the first job in its download for as long as
  // the test needs.
  api_.Hang("/slow.mp4");
  Encoder enc(kAddr, &client_, config_);
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  // Room for one result lets the job's thread hand it over and finish even when nobody is
  // receiving yet.
  sync::Chan<Error> results(1);
  // The init-capture gives the thread its own copy of ctx, which is a structured binding; results
  // is shared by reference, so the thread has to be joined before it goes away.
  std::thread first([&, ctx = ctx] {
    enc.EncodeVideoJob(Job("job-a", api_.base() + "/slow.mp4"), &results, ctx);
  });
  // Once the request has arrived, the first job is known to hold the encoder, so the second call
  // cannot win a race against it.
  ASSERT_TRUE(api_.Wait("/slow.mp4", 1, seconds(60))) << "the first job never asked for its source";
  EXPECT_TRUE(enc.Running());

  // A refused job returns its error to the caller directly, so it needs no result channel.
  Error second = enc.EncodeVideoJob(Job("job-b", api_.base() + "/source.mp4"), nullptr);
  EXPECT_TRUE(second.Is(kErrJobRunning));
  EXPECT_EQ(enc.JobID(), "job-a");
  EXPECT_EQ(enc.JobStatus(), "downloading");
  auto bodies = api_.Bodies("/jobdone");
  ASSERT_EQ(bodies.size(), 2u);
  // The refusal is reported under the ID of the refused job, while the encoder's own ID and status
  // stay those of job-a. The first entry is the "downloading" report of job-a.
  EXPECT_EQ(bodies[1], json::parse(client::StateReportBody(kAddr, "job-b", "error")));

  // Cancelling the context is what ends the hanging download; the job then delivers an error as
  // its result.
  cancel();
  auto first_result = results.RecvFor(sync::Context(), seconds(60));
  first.join();
  ASSERT_TRUE(first_result) << "the first job did not end on cancel";
  EXPECT_TRUE(*first_result);
  EXPECT_TRUE(enc.Running()) << "a job whose result was taken waits for its clean-up";
  enc.CleanUp();
  EXPECT_FALSE(enc.Running());
}

// Between a failed job's end and the loop's clean-up (the loop reports "error" first,
// which may take minutes), the job still holds the encoder: a job asked for then cannot
// start and have its files and ID taken by that clean-up.
TEST_F(KessikJobTest, AFailedJobHoldsTheEncoderUntilItsCleanUp) {
  testkit::WriteFile(dir_.path() / "notes.txt", "this is not a video\n");
  api_.Serve("/notes.txt", dir_.path() / "notes.txt");
  const auto data = std::filesystem::path(config_.data_path);
  Encoder enc(kAddr, &client_, config_);
  sync::Chan<Error> results;  // no room: the job waits until its result is taken
  std::thread job([&] { enc.EncodeVideoJob(Job("j-fail", api_.base() + "/notes.txt"), &results); });
  // The status turns to "error" before the result is handed over, so polling it finds the job at
  // the point where it waits for a receiver.
  ASSERT_TRUE(testkit::Eventually([&] { return enc.JobStatus() == "error"; }, seconds(120)))
      << "the job did not fail in its probe";

  SCOPED_TRACE("while its result waits for the loop");
  EXPECT_TRUE(enc.Running());
  Error other = enc.EncodeVideoJob(Job("j-new", api_.base() + "/source.mp4"), nullptr);
  EXPECT_TRUE(other.Is(kErrJobRunning)) << other.message();
  // The same ID gets a different error from a foreign one, so a caller can tell a repeated
  // assignment from a competing job.
  Error same = enc.EncodeVideoJob(Job("j-fail", api_.base() + "/notes.txt"), nullptr);
  EXPECT_TRUE(same.Is(kErrSameJobRunning)) << same.message();
  EXPECT_EQ(enc.JobID(), "j-fail");
  EXPECT_EQ(enc.JobStatus(), "error");
  EXPECT_FALSE(std::filesystem::exists(data / "Download" / "j-new"));

  SCOPED_TRACE("the loop takes the result, then cleans up");
  auto result = results.RecvFor(sync::Context(), seconds(60));
  job.join();
  // The outer test says that a result arrived in time, the inner one that the result is an error.
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(enc.Running()) << "released before the clean-up";
  // Taking the result removes nothing: the source file, the ID and the hold on the encoder all
  // last until CleanUp.
  EXPECT_TRUE(std::filesystem::exists(data / "Download" / "j-fail"));
  enc.CleanUp();
  EXPECT_FALSE(enc.Running());
  EXPECT_EQ(enc.JobID(), "");
  EXPECT_FALSE(std::filesystem::exists(data / "Download" / "j-fail"));
  std::vector<std::string> reports;
  for (auto& b : api_.Bodies("/jobdone"))
    reports.push_back(b.value("state", "") + " " + b.value("job_id", ""));
  // There is no "error j-fail" entry, because the loop that would send it is played here by the
  // test, which does not.
  EXPECT_EQ(reports, (std::vector<std::string>{"downloading j-fail", "error j-new"}))
      << "the same job handed over again is not reported";
}

}  // namespace
}  // namespace corvex::worker::kessik::encoder
