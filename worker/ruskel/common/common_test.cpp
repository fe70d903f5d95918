/*
 * Tests the render worker's helpers against real surroundings: a local HTTP server, temporary
 * folders, child processes and captured standard output. Fake answers by request path and records
 * what it was sent, so a test can check both what a helper returned and what went over the wire.
 * The retry tests on downloads need no server, since an empty URL already fails. Where the end of
 * an error message depends on the system, only its beginning is compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/http/local_server_test_util.h"
#include "platform/testkit/testkit.h"
#include "worker/ruskel/common/defaults.h"
#include "worker/ruskel/common/exec.h"
#include "worker/ruskel/common/http_helpers.h"
#include "worker/ruskel/common/transfer.h"
#include "worker/ruskel/common/zip_directory.h"

namespace corvex::worker::ruskel::common {
namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using http::testutil::LocalServer;

TEST(Defaults, PortsAreTextAndTheCrashCollectorIsASetting) {
  config::Reader cfg;
  RegisterDefaults(&cfg);
  // Counts the whole table, so adding or removing a setting means changing this number too.
  EXPECT_EQ(Defaults().size(), 41u);
  // Checks the stored type itself, since GetString on its own would not show whether the port is
  // kept as text or as a number.
  EXPECT_TRUE(std::holds_alternative<std::string>(cfg.Get("rpc.port").rep()));
  EXPECT_EQ(cfg.GetString("rpc.port"), "17936");
  EXPECT_EQ(cfg.GetString("url.workerAPIUrl"), "http://localhost:7071");
  EXPECT_EQ(cfg.GetString("sentry.dsn"), kDefaultSentryDsn);
  // Set after RegisterDefaults and still expected to win, so the environment has to be consulted
  // when the value is read, not copied at registration.
  testkit::ScopedEnv env("SENTRY_DSN", "http://k@127.0.0.1:1/1");
  EXPECT_EQ(cfg.GetString("sentry.dsn"), "http://k@127.0.0.1:1/1");
}

// A fake service: answers by path, and keeps what it was sent.
struct Fake {
  // Guards the four lists, which the server fills while it handles requests. They grow together,
  // so one index describes the same request in each.
  std::mutex mu;
  std::vector<std::string> methods, targets, types, bodies;
  std::atomic<int> uploads{0};
  int upload_status_first = 200;  // the first upload's answer; later ones get 200

  // The returned handler keeps `this`, so a Fake must outlive its server; the tests declare it
  // first, which destroys it last.
  http::Handler Handler() {
    return [this](http::Response& res, const http::Request& req, const http::RequestInfo&) {
      {
        std::lock_guard lock(mu);
        methods.push_back(std::string(req.method_string()));
        targets.push_back(std::string(req.target()));
        // A request without this header adds an empty string, which keeps the lists' indexes in
        // step.
        types.push_back(std::string(req[bhttp::field::content_type]));
        bodies.push_back(req.body());
      }
      std::string t(req.target());
      if (t == "/scene.blend") {
        res.body() = "BLENDER-v304 scene bytes";
      } else if (t == "/moved") {
        // The location is a bare path, so the client has to resolve it against the URL it asked
        // for.
        res.result(bhttp::status::found);
        res.set(bhttp::field::location, "/scene.blend");
      } else if (t == "/fishing") {
        res.result(bhttp::status::not_found);
        // A phrase of its own, to tell the status line that was sent from a standard phrase looked
        // up by code.
        res.reason("Gone Fishing");
        res.body() = "an error page";
      } else if (t == "/broken") {
        res.result(bhttp::status::internal_server_error);
        res.body() = "{\"detail\":\"boom\"}";
      } else if (t == "/upload") {
        // Numbers the uploads from 1: the first gets upload_status_first, later ones 200. Setting
        // the counter back to 0 makes the next upload the first again.
        int n = ++uploads;
        res.result(n == 1 ? upload_status_first : 200);
      } else {
        res.result(bhttp::status::not_found);
        res.body() = "nothing here";
      }
    };
  }
};

TEST(HttpHelpers, ErrorRepliesAreBodiesAndJsonCallsCarryTheirContentType) {
  Fake fake;
  LocalServer server(fake.Handler());
  ASSERT_TRUE((server.port() != 0));
  auto got = GET(server.Url("") + "/broken");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "{\"detail\":\"boom\"}");
  // The fake knows neither /p nor /q and answers both with 404, yet the calls succeed: an HTTP
  // error status is not an error to these helpers.
  ASSERT_TRUE(POST(server.Url("") + "/p", "{\"a\":1}"));
  ASSERT_TRUE(PUT(server.Url("") + "/q", "{\"b\":2}"));
  // Nothing is expected to listen on port 1, so no HTTP answer comes at all, and that is an error.
  // The fake does not see this request, hence three recorded ones below.
  EXPECT_FALSE(GET("http://127.0.0.1:1/"));
  std::lock_guard lock(fake.mu);
  ASSERT_EQ(fake.methods.size(), 3u);
  EXPECT_EQ(fake.methods[1], "POST");
  EXPECT_EQ(fake.methods[2], "PUT");
  EXPECT_EQ(fake.types[1], "application/json; charset=UTF-8");
  EXPECT_EQ(fake.bodies[2], "{\"b\":2}");

  // Each part between hyphens gets a capital first and small letters after it, so X-SENTRY-auth
  // becomes X-Sentry-Auth.
  for (auto [in, out] : {std::pair{"content-type", "Content-Type"},
                         {"X-SENTRY-auth", "X-Sentry-Auth"},
                         {"accept", "Accept"}})
    EXPECT_EQ(CanonicalHeaderKey(in), out);
}

TEST(Download, FollowsRedirectsAndWritesOnlyA2xxBody) {
  Fake fake;
  LocalServer server(fake.Handler());
  ASSERT_TRUE((server.port() != 0));
  testkit::TempDir dir;
  // Neither "downloads" nor "7" exists yet, so the download has to create the whole chain of
  // folders.
  const fs::path dest = dir.path() / "downloads" / "7" / "input.blend";
  ASSERT_TRUE(DownloadFile(server.Url("") + "/scene.blend", dest.string()));
  EXPECT_EQ(testkit::ReadFile(dest), "BLENDER-v304 scene bytes");
  EXPECT_EQ(testkit::FileMode(dest.parent_path()), 0755u);

  const fs::path moved = dir.path() / "moved" / "input.blend";
  auto followed = DownloadFile(server.Url("") + "/moved", moved.string());
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(testkit::ReadFile(moved), "BLENDER-v304 scene bytes") << "the redirect's own body";

  // An error answer touches no file and no folder: the message carries the answer's own
  // status line.
  struct Refused {
    // The code stands twice in each message because the number is followed by a status text that
    // itself begins with it.
    std::string path, message;
  } refused[] = {
      {"/nope", "server returned non-2xx status: 404 404 Not Found"},
      {"/fishing", "server returned non-2xx status: 404 404 Gone Fishing"},
      {"/broken", "server returned non-2xx status: 500 500 Internal Server Error"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    // Each row tries two targets: this one, whose folder does not exist, catches a folder made too
    // early, and dest, which already has content, catches a file truncated before the status is
    // known.
    const fs::path missing = dir.path() / "other" / "input.blend";
    auto st = DownloadFile(server.Url("") + r.path, missing.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.message);
    EXPECT_FALSE(fs::exists(missing.parent_path())) << "a folder was made for an error page";
    // An earlier download of the same path stays as it was.
    auto st2 = DownloadFile(server.Url("") + r.path, dest.string());
    ASSERT_FALSE(st2);
    EXPECT_EQ(testkit::ReadFile(dest), "BLENDER-v304 scene bytes");
  }
}

TEST(Retry, EveryAttemptIsMadeWithGrowingWaitsAndTheLastErrorIsReported) {
  testkit::TempDir dir;
  // Three attempts have two waits between them, and the second wait is double the first.
  RetryOptions quick{.attempts = 3, .first_wait = std::chrono::milliseconds(20)};
  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  // The empty URL makes every attempt fail, and it is why nothing stands between "GET " and the
  // colon in the messages below.
  auto st = DownloadFileWithRetry("", (dir.path() / "x").string(), quick);
  auto took = std::chrono::steady_clock::now() - start;
  // Ends the capture before the first ASSERT, which could otherwise leave the test with standard
  // output still redirected.
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(st.error().message().rfind("after 3 attempts, last error: http: GET : ", 0), 0u)
      << st.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(60)) << "waits of 20 and 40 ms come between attempts";
  EXPECT_NE(printed.find(", retrying in 20ms...\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(", retrying in 40ms...\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.rfind("Failed to download file: http: GET : ", 0), 0u) << printed;
  // Whole seconds print as "16s" and shorter waits in milliseconds, as in "20ms" above; the next
  // test's hour prints as "3600s".
  EXPECT_EQ(FormatWait(std::chrono::seconds(16)), "16s");
}

TEST(Retry, ACancelEndsTheWaitBeforeTheNextTry) {
  testkit::TempDir dir;
  RetryOptions slow{.attempts = 5, .first_wait = std::chrono::hours(1)};
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  // The thread has its own copy of cancel, and jthread joins at the end of the scope, also when an
  // ASSERT returns early.
  std::jthread canceller([cancel = cancel] {
    // Gives the first attempt time to fail and its wait to begin; the "retrying in 3600s" line
    // checked below shows that it did.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  auto st = DownloadFileWithRetry("", (dir.path() / "x").string(), slow, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_LT(took, std::chrono::seconds(60)) << "the hour's wait was cut short";
  EXPECT_EQ(st.error().message().rfind("after 1 attempts, last error: http: GET : ", 0), 0u)
      << st.error().message();
  EXPECT_NE(printed.find(", retrying in 3600s...\n"), std::string::npos) << printed;

  SCOPED_TRACE("step: an ended context makes one attempt and waits for none");
  ::testing::internal::CaptureStdout();
  auto again = DownloadFileWithRetry("", (dir.path() / "x").string(), slow, ctx);
  // No "retrying" line this time, so the context is looked at before a wait is announced.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("after 1 attempts, last error: ", 0), 0u)
      << again.error().message();
}

TEST(Upload, AMultipartPutThatOnly200Accepts) {
  Fake fake;
  // 201 is a success in HTTP's own terms, which makes it the telling case: a check for any 2xx
  // would let it pass.
  fake.upload_status_first = 201;
  LocalServer server(fake.Handler());
  ASSERT_TRUE((server.port() != 0));
  testkit::TempDir dir;
  const fs::path file = dir.path() / "output.zip";
  testkit::WriteFile(file, "PK zip bytes");

  auto once = UploadFile(file.string(), server.Url("") + "/upload");
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "server returned non-OK status: 201");

  // The direct call above used up the first answer. Back at 0, the retried upload gets 201 and
  // then 200, which makes two.
  fake.uploads = 0;
  ::testing::internal::CaptureStdout();
  auto retried = UploadFileWithRetry(file.string(), server.Url("") + "/upload",
                                     {.attempts = 5, .first_wait = std::chrono::milliseconds(1)});
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(fake.uploads.load(), 2) << "a 201 is a failure that is tried again";
  // The whole output is compared, so the attempt that succeeds must print nothing.
  EXPECT_EQ(printed,
            "Failed to upload file: server returned non-OK status: 201, retrying in 1ms...\n");
  EXPECT_EQ(testkit::ReadFile(file), "PK zip bytes");
  {
    // Held for this block only, since the handler takes the same lock for every request. back() is
    // the second PUT, the one that was accepted.
    std::lock_guard lock(fake.mu);
    const std::string& type = fake.types.back();
    const std::string& body = fake.bodies.back();
    EXPECT_EQ(fake.methods.back(), "PUT");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    // Only the file's own name is sent, without its folder.
    EXPECT_NE(body.find("name=\"file\"; filename=\"output.zip\""), std::string::npos) << body;
    EXPECT_NE(body.find("PK zip bytes"), std::string::npos);
  }
  auto missing = UploadFile((dir.path() / "gone.zip").string(), server.Url("") + "/upload");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to open file: ", 0), 0u);
}

// Reads an archive back with Python's zipfile, so the check does not rest on the code under test.
// testzip verifies each entry's CRC, and a failed assert shows as a nonzero exit code. Entries
// print in archive order as name:method, where 0 is stored and 8 is deflated.
std::string ZipListing(const fs::path& archive) {
  auto r = testkit::Run({"python3", "-c",
                         "import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "assert z.testzip() is None\n"
                         "print(' '.join('%s:%d' % (i.filename, i.compress_type) for i in "
                         "z.infolist()))\n",
                         archive.string()},
                        "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

TEST(ZipDirectory, EverythingBelowTheFolderDepthFirstInLexicalOrder) {
  if (!testkit::HaveProgram("python3")) GTEST_SKIP() << "python3 reads the archives back";
  testkit::TempDir dir;
  const fs::path out = dir.path() / "output";
  fs::create_directories(out / "b");
  fs::create_directories(out / "a" / "c");
  // Frame 2 is written before frame 1 and both before the files in the subfolders, so the expected
  // listing is not the order of creation.
  testkit::WriteFile(out / "frame_00002.png", "two");
  testkit::WriteFile(out / "frame_00001.png", "one");
  testkit::WriteFile(out / "b" / "z.txt", "z");
  testkit::WriteFile(out / "a" / "c" / "y.txt", "y");
  ASSERT_TRUE(ZipDirectory(out.string(), (dir.path() / "output.zip").string()));
  // Folders have entries of their own, with a trailing slash and stored uncompressed, and each
  // comes right before its contents. The top folder has none, so names start below it.
  EXPECT_EQ(ZipListing(dir.path() / "output.zip"),
            "a/:0 a/c/:0 a/c/y.txt:8 b/:0 b/z.txt:8 frame_00001.png:8 frame_00002.png:8\n");

  fs::create_directories(dir.path() / "empty");
  // A folder with nothing in it still gives a readable archive; joining no names prints just the
  // newline.
  ASSERT_TRUE(ZipDirectory((dir.path() / "empty").string(), (dir.path() / "e.zip").string()));
  EXPECT_EQ(ZipListing(dir.path() / "e.zip"), "\n");

  // The first row fails on reading a missing folder, the second on creating an archive in a folder
  // that does not exist.
  struct Bad {
    std::string folder, archive, prefix;
  } bad[] = {
      {(dir.path() / "nothing").string(), (dir.path() / "n.zip").string(),
       "failed to walk directory: error walking through directory: lstat "},
      {out.string(), (dir.path() / "no" / "o.zip").string(), "failed to create zip file: "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.folder + " -> " + b.archive);
    auto st = ZipDirectory(b.folder, b.archive);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(b.prefix, 0), 0u) << st.error().message();
  }
}

TEST(ExecuteCommandBlocking, SuccessIsExitStatusZero) {
  EXPECT_TRUE(ExecuteCommandBlocking("sh", {"-c", "exit 0"}));
  auto failed = ExecuteCommandBlocking("sh", {"-c", "exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
  // A program that cannot be started is a failure too, though it has no exit status to report.
  EXPECT_FALSE(ExecuteCommandBlocking("/nonexistent/program", {}));

  // The program and its arguments are expected back unchanged, with no other command put in front.
  Command c = ArchCommand("/opt/install-blender.sh", {"/opt/blender"});
  EXPECT_EQ(c.program, "/opt/install-blender.sh");
  EXPECT_EQ(c.args, std::vector<std::string>{"/opt/blender"});
}

TEST(GetCurrentExeDir, TheStartPathMadeAbsoluteWithoutResolvingLinks) {
  const std::string cwd = fs::current_path().string();
  // The last path component is dropped after the path is made absolute. "./bin/ruskel" becomes
  // cwd/bin/ruskel and leaves cwd/bin; an empty path becomes cwd itself and so leaves its parent.
  struct Case {
    std::string argv0, want;
  } cases[] = {
      {"/opt/corvex/ruskel", "/opt/corvex"},
      {"./bin/ruskel", cwd + "/bin"},
      {"bin/ruskel", cwd + "/bin"},
      {"ruskel", cwd},  // a bare name is relative too, not looked up on PATH
      {"sh", cwd},
      {"", fs::path(cwd).parent_path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    // GetCurrentExeDir takes no argument, so the path is shared state: each row replaces the one
    // before, and the last row's empty path remains set afterwards.
    SetExecutablePath(c.argv0);
    EXPECT_EQ(GetCurrentExeDir(), c.want);
  }
}

}  // namespace
}  // namespace corvex::worker::ruskel::common
