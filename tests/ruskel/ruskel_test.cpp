// The render worker as a program: a real ruskel process with a fresh configuration and
// data folder, a fake render-job service and a crash collector on 127.0.0.1. With
// Debian's blender it renders two frames of a scene made here, whose address answers with
// a redirect to the scene; the archive must pass
// `unzip -t`, the status reports must come in order, `ruskel query status` must show the
// worker, and the scene's own script must not run. A failing installer script must send
// one crash report and no job poll.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/common/address.h"
#include "chain/wallet/softwallet/keystore/cheap_key_test_util.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/http/local_server_test_util.h"
#include "platform/net/free_port_test_util.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"
#include "worker/ruskel/render/fake_render_service_test_util.h"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The build must define RUSKEL_BINARY as a string, and the path needs to be absolute: Install
// makes it the target of a symlink, and a relative target would be resolved from the link's own
// folder.
const std::string kRuskel = RUSKEL_BINARY;
// Goes to StoreCheapKey and into the password file that Start redirects to standard input, so it
// stands neither in the arguments nor in Env.
const std::string kPassword = "pw-Rz8w-kept-off-command-lines";

using net::testutil::FreePort;

using keystore::testutil::StoreCheapKey;

// The interpreter line is put in front of `body`, and mode 0755 lets the script be executed
// directly.
void WriteScript(const fs::path& p, const std::string& body) {
  testkit::WriteFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// A crash collector that keeps every envelope it is sent.
struct Collector {
  // Guards both vectors, which the request handler fills while the test reads them. These members
  // stand before `server` so that they are built before it and outlive it on destruction, when a
  // request could still be in the handler.
  std::mutex mu;
  std::vector<std::string> envelopes, targets;
  http::testutil::LocalServer server{
      [this](http::Response& res, const http::Request& req, const http::RequestInfo&) {
        // One lock covers both pushes, so the same index in `envelopes` and `targets` belongs to
        // the same request.
        std::lock_guard lock(mu);
        envelopes.push_back(req.body());
        targets.push_back(std::string(req.target()));
        res.result(200);
        res.body() = "{}";
      }};
  // The last path part is the project number: with 7 here, reports arrive at /api/7/envelope/,
  // which the crash test checks.
  std::string Dsn() const {
    return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) +
           "/7";
  }
  // Takes `mu` itself, so a caller must not already hold it: std::mutex cannot be locked twice by
  // one thread.
  size_t Count() {
    std::lock_guard lock(mu);
    return envelopes.size();
  }
};

// One ruskel installation: the executable (a link, so its folder holds the installer
// script), configuration, data, renderer and temporary folders, and the process once
// started. The renderer, given a home of its own, makes its sound server's runtime folder
// in the temporary folder: that one too lies inside the test's folder.
struct Install {
  // Stands first so that it is destroyed last, after `proc`, which works inside this folder.
  testkit::TempDir root;
  fs::path bin, cfg, data, blender, tmp;
  std::string address;
  // Env hands this to the program as RPC_PORT and QueryStatus builds its endpoint from it, so both
  // sides meet on one port.
  uint16_t port = FreePort();
  std::unique_ptr<testkit::ChildProcess> proc;
  // Holds just the lines that WaitForLine and Interrupt have read; a test that calls neither finds
  // it empty.
  std::string log;

  // `bin` has to exist before the link and the script are put in it. The renderer folder is only
  // named here, not created: making it is left to the installer script.
  explicit Install(const std::string& installer_body) {
    bin = root.path() / "bin";
    cfg = root.path() / "cfg";
    data = root.path() / "data";
    blender = root.path() / "renderer";
    tmp = root.path() / "tmp";
    fs::create_directories(bin);
    fs::create_directories(data);
    fs::create_directories(tmp);
    fs::create_symlink(kRuskel, bin / "ruskel");
    WriteScript(bin / "install-blender.sh", installer_body);
    address = StoreCheapKey(cfg, kPassword);
    // The newline ends the password the way Enter would at a prompt.
    testkit::WriteFile(root.path() / "password", kPassword + "\n");
  }

  std::vector<std::string> Env(const std::string& service, const std::string& dsn) const {
    return {"HOME=" + root.str(),
            "TMPDIR=" + tmp.string(),
            "GC_ENABLED=false",
            "RPC_PORT=" + std::to_string(port),
            "DATA_PATH=" + data.string(),
            "BLENDER_PATH=" + blender.string(),
            "URL_WORKERAPIURL=" + service,
            "SENTRY_DSN=" + dsn};
  }

  // A shell is needed for the redirections, and `exec` then replaces it with ruskel, so that the
  // signal and the exit code in Interrupt concern ruskel and not the shell. Standard error joins
  // standard output, so error messages can be found by WaitForLine too.
  void Start(const std::string& service, const std::string& dsn) {
    std::string cmd = "exec '" + (bin / "ruskel").string() + "' start --config='" + cfg.string() +
                      "' <'" + (root.path() / "password").string() + "' 2>&1";
    proc = std::make_unique<testkit::ChildProcess>(testkit::ChildProcess::Options{
        .argv = {"sh", "-c", cmd}, .env = Env(service, dsn), .cwd = root.path()});
  }

  // Each line read is consumed and added to `log`, the matching one included, so a later call sees
  // only what was printed after it. As one read may last 5 s, the wait can pass `bound` by about
  // that much.
  bool WaitForLine(const std::string& text, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = proc->ReadLine(5s);
      if (!line) {
        // No line within 5 s is no failure yet: a quiet program is read again until the deadline.
        if (!proc->started()) return false;
        continue;
      }
      log += *line + "\n";
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Interrupts the program and gives its exit code, having read its output to the end.
  int Interrupt() {
    // The output is drained before Wait, since a child that blocks on a full pipe would never come
    // to its exit.
    proc->Signal(SIGINT);
    while (auto line = proc->ReadLine(30s)) log += *line + "\n";
    int status = proc->Wait();
    // Death by a signal gives -1, which cannot be mistaken for the exit code 0 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs the binary a second time as a client of the one started by Start, through `env`, so the
  // variables are set for this command alone.
  testkit::CommandResult QueryStatus() const {
    return testkit::Run({"env", "HOME=" + root.str(),
                         "REMOTERPCENDPOINT=http://127.0.0.1:" + std::to_string(port) + "/rpc",
                         kRuskel, "query", "status"},
                        "", false);
  }
};

TEST(Ruskel, RendersTwoFramesOfASceneWithoutRunningItsScript) {
  if (!testkit::HaveProgram("blender"))
    GTEST_SKIP() << "Debian's blender is not installed (scripts/setup installs it)";
  if (!testkit::HaveProgram("unzip")) GTEST_SKIP() << "unzip is not installed";

  // This installer downloads nothing: it makes the folder it gets as first argument and links the
  // blender found on PATH into it.
  Install in("mkdir -p \"$1\" && ln -sf \"$(command -v blender)\" \"$1/blender\"\n");
  // The scene's script leaves this file behind when it runs. It must appear while the scene is
  // made and must not appear once ruskel has rendered it.
  const fs::path marker = in.root.path() / "scene-script-ran";
  const fs::path scene = in.root.path() / "scene.blend";
  {
    // Blender leaves the arguments after "--" to the Python script, which gets the marker and
    // scene paths there.
    SCOPED_TRACE("making the scene");
    auto made = testkit::Run({"blender", "-b", "--factory-startup", "--python",
                              testkit::SourcePath("tests/ruskel/make_scene.py").string(), "--",
                              marker.string(), scene.string()},
                             "", true);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ASSERT_TRUE(fs::exists(scene)) << made.output;
    ASSERT_TRUE(fs::exists(marker)) << "the scene's script must run where scripts are allowed, "
                                       "else this test proves nothing: "
                                    << made.output;
    // Without this the file left from making the scene would fail the check after the render.
    fs::remove(marker);
  }

  testing_ruskel::FakeRenderService service;
  Collector collector;
  ASSERT_TRUE(service.ok() && (collector.server.port() != 0));
  // Served under /files/, while the job below names the /moved/ address, so the scene arrives only
  // if the redirect is followed.
  service.SetFile("scene.blend", testkit::ReadFile(scene));
  service.SetCurrentJobs(json::array({{{"id", 31},
                                       {"status", "assigned"},
                                       {"type", "render_blender"},
                                       {"assigned_to", in.address},
                                       {"upload_url", service.url() + "/upload/31"},
                                       {"info",
                                        {{"blend_file_url", service.url() + "/moved/scene.blend"},
                                         {"args_start_frame", "1"},
                                         {"args_end_frame", "2"}}}}})
                             .dump());
  // The job and the scene are in place before the program starts, so its first poll can already
  // find work.
  in.Start(service.url(), collector.Dsn());

  ASSERT_TRUE(service.WaitFor([&] { return service.StatusReports().size() >= 5; }, 600s))
      << "the job did not report its five steps; reports so far: "
      << json(service.StatusReports()).dump();
  std::vector<std::string> steps;
  // A report without a message is written with "-", so the last one reads "finished/-". Comparing
  // the whole list also catches a repeated, missing or misplaced step.
  for (const auto& r : service.StatusReports())
    steps.push_back(r.value("status", "") + "/" + r.value("status_message", "-"));
  EXPECT_EQ(steps, (std::vector<std::string>{"working/Downloading inputs", "working/Rendering",
                                             "working/Preparing output", "working/Uploading",
                                             "finished/-"}));
  {
    SCOPED_TRACE("the scene's address redirects");
    auto reqs = service.Requests();
    auto moved = std::find(reqs.begin(), reqs.end(), "GET /moved/scene.blend");
    ASSERT_NE(moved, reqs.end());
    // The search starts at the /moved/ request, not at the beginning, so the file request has to
    // come after it.
    EXPECT_NE(std::find(moved, reqs.end(), "GET /files/scene.blend"), reqs.end())
        << "the redirect was not followed";
    EXPECT_EQ(service.Count("GET /moved/"), 1u) << "one download attempt";
  }

  {
    SCOPED_TRACE("the uploaded archive");
    auto uploads = service.Uploads();
    // The key is the job's id, the last part of its upload address.
    ASSERT_EQ(uploads.count("31"), 1u);
    const fs::path got = in.root.path() / "output.zip";
    testkit::WriteFile(got, uploads["31"]);
    auto test = testkit::Run({"unzip", "-t", got.string()}, "", true);
    EXPECT_EQ(test.exit_code, 0) << test.output;
    // -Z1 prints bare names, one a line, so the exact comparison rules out any further file in the
    // archive as well as another order.
    auto names = testkit::Run({"unzip", "-Z1", got.string()}, "", true);
    EXPECT_EQ(names.output, "frame_00001.png\nframe_00002.png\n");
    EXPECT_FALSE(fs::exists(in.data / "downloads" / "31")) << "the job's folder is removed";
  }
  EXPECT_FALSE(fs::exists(marker)) << "the downloaded scene's script ran";

  {
    SCOPED_TRACE("ruskel query status");
    auto q = in.QueryStatus();
    ASSERT_EQ(q.exit_code, 0) << q.output;
    // Other output may precede the result, so parsing starts at the first brace followed by a line
    // indented by four spaces. It runs to the end of the output, and text after the object would
    // make the parse throw.
    auto brace = q.output.find("{\n    \"");
    ASSERT_NE(brace, std::string::npos)
        << "the result is printed indented by four spaces: " << q.output;
    auto status = json::parse(q.output.substr(brace));
    EXPECT_EQ(status["address"], in.address);
    EXPECT_EQ(status["status"], "ok");
    EXPECT_EQ(status["is_enabled"], true);
    EXPECT_EQ(status["supported_job_types"], json::array({"render_blender"}));
    EXPECT_TRUE(status["current_jobs"].is_array());
  }
  EXPECT_EQ(collector.Count(), 0u) << "nothing went wrong, so nothing is reported";
  // Has to come before the log check below, since Interrupt is what reads the program's output
  // into `in.log`.
  EXPECT_EQ(in.Interrupt(), 0) << in.log;
  EXPECT_THAT(in.log, HasSubstr("Graceful exit."));
}

TEST(Ruskel, AFailingInstallerSendsOneCrashReportAndTakesNoJob) {
  // The 3 is followed through the whole test: it returns in the log line and in the crash report
  // as "exit status 3".
  Install in("echo 'cannot install' >&2\nexit 3\n");
  testing_ruskel::FakeRenderService service;
  Collector collector;
  ASSERT_TRUE(service.ok() && (collector.server.port() != 0));
  // A job is on offer, so that the absence of polls at the end says something about the worker and
  // not about an empty queue.
  service.SetCurrentJobs(
      json::array({{{"id", 5}, {"type", "render_blender"}, {"info", nullptr}}}).dump());
  in.Start(service.url(), collector.Dsn());

  ASSERT_TRUE(in.WaitForLine("Error installing Blender: exit status 3", 180s)) << in.log;
  ASSERT_TRUE(testkit::Eventually([&] { return collector.Count() >= 1; }, 60s))
      << "no crash report reached the collector";
  // The RPC service goes on answering; by then the report was long queued and sent.
  auto q = in.QueryStatus();
  EXPECT_EQ(q.exit_code, 0) << q.output;
  EXPECT_EQ(in.Interrupt(), 0) << in.log;

  // Counted again once the program has ended, so a second report sent on its way out would show.
  ASSERT_EQ(collector.Count(), 1u);
  // Taken only after the last Count(), which locks the same mutex.
  std::lock_guard lock(collector.mu);
  EXPECT_EQ(collector.targets[0], "/api/7/envelope/");
  const std::string& env = collector.envelopes[0];
  // An envelope has a header line, an item header line and then the event, so the JSON starts
  // after the second newline. With no newline at all the inner find gives npos, npos + 1 wraps to
  // 0, and the outer find gives npos too, which the assertion catches.
  auto second = env.find('\n', env.find('\n') + 1);
  ASSERT_NE(second, std::string::npos) << env;
  auto event = json::parse(env.substr(second + 1));
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "exit status 3");
  EXPECT_EQ(service.Count("GET /v1/jobs/current"), 0u) << "no job is polled after the failure";
  EXPECT_EQ(service.Count("POST /v1/workers/register"), 1u);
}

}  // namespace
}  // namespace corvex
