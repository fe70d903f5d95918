/*
 * Runs the render worker against a fake job service, with shell scripts in place of the installer
 * and the renderer. Fixture has to come first in a test: it writes the scripts and sets the
 * service URL and the configuration that the worker reads. Running then drives Start on a task
 * while the test waits for conditions on the fake's recorded requests or on the worker's status.
 * Tests that need no poll loop call the worker directly on their own thread, so they need no
 * waiting.
 */
#include "worker/ruskel/render/worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"
#include "worker/ruskel/common/api_url.h"
#include "worker/ruskel/common/exec.h"
#include "worker/ruskel/render/fake_render_service_test_util.h"

namespace corvex::worker::ruskel::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_ruskel::FakeRenderService;
using namespace std::chrono_literals;

constexpr const char* kAddress = "0x9F2bA1c35A9E7b4c1d0E2f3A4b5C6d7E8f9A0b1C";

// The file is made executable after it is written, so that the worker can start it like the real
// program; the body needs no interpreter line of its own.
void WriteScript(const fs::path& p, const std::string& body) {
  testkit::WriteFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// A data folder, an executable folder with the installer script, and a stand-in
// renderer that records its arguments and writes two frames where the real one would.
struct Fixture {
  // Declared first and so destroyed last: the folder object outlives the configuration whose paths
  // lie inside it.
  testkit::TempDir dir;
  config::Reader cfg;
  FakeRenderService service;
  fs::path data, exe, blender;

  // With install_ok false the installer script exits with 1. With with_renderer false the
  // renderer's folder exists but holds no executable, so the worker finds no supported job type.
  explicit Fixture(bool install_ok = true, bool with_renderer = true) {
    data = dir.path() / "data";
    exe = dir.path() / "bin";
    blender = dir.path() / "blender";
    fs::create_directories(data);
    fs::create_directories(exe);
    fs::create_directories(blender);
    cfg.SetDefault("data.path", data.string());
    cfg.SetDefault("blender.path", blender.string());
    // The script keeps its first argument in the file "installed", so that a test can see which
    // folder the worker asked for. Its exit code decides whether polling starts at all.
    WriteScript(exe / "install-blender.sh", "echo \"$1\" > \"" +
                                                (dir.path() / "installed").string() + "\"\nexit " +
                                                (install_ok ? "0" : "1") + "\n");
    if (with_renderer) {
      // The worker passes "-b <scene>" first, so $2 is the scene's path and the frames land beside
      // it: for downloads/41/input.blend they go to downloads/41/output. All the arguments are
      // kept in "argv", joined by single spaces.
      WriteScript(blender / "blender",
                  "echo \"$@\" > \"" + (dir.path() / "argv").string() +
                      "\"\nout=\"$(dirname \"$2\")/output\"\nmkdir -p \"$out\"\n"
                      "echo one > \"$out/frame_00001.png\"\necho two > \"$out/frame_00002.png\"\n");
    }
    // These two values are set through free functions, not through the options, so a worker must
    // be built and run while its own fixture is the latest one.
    common::SetExecutablePath((exe / "ruskel").string());
    common::SetWorkerAPIUrl(service.url());
  }

  // The short poll interval lets a test see several polls quickly. The two attempts are what the
  // expected text "after 2 attempts" in the failed download test counts.
  WorkerOptions Options() {
    WorkerOptions o;
    o.cfg = &cfg;
    o.poll_interval = 50ms;
    o.retry = {.attempts = 2, .first_wait = 10ms};
    return o;
  }

  // Gives the service's job list as text: an array with one job. The info argument is pasted in as
  // raw JSON, so it must be valid by itself; "null" works, while an empty string would make the
  // parse throw. The id ends the upload URL, which is how the archive is later found under "41".
  std::string Job(int id, const std::string& info, const std::string& type = "render_blender") {
    return json::array({json::parse(R"({"id": )" + std::to_string(id) + R"(, "status": "assigned",
        "type": ")" + type + R"(", "upload_url": ")" +
                                    service.url() + "/upload/" + std::to_string(id) +
                                    R"(", "info": )" + info + "}")})
        .dump();
  }
};

// Runs the worker's Start on a task of its own until the object goes.
struct Running {
  sync::TaskGroup tasks;
  sync::Context ctx;
  sync::CancelFunc cancel;
  // The task refers to the worker and does not own it, so the worker must be declared before this
  // object and thus outlive it.
  explicit Running(Worker& w) {
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    EXPECT_TRUE(tasks.Go([&w, c = ctx] { w.Start(c); }));
  }
  // The cancel must come before the wait: the poll loop ends only with its context, and waiting
  // first would hang the test.
  ~Running() {
    cancel();
    tasks.Wait();
  }
};

// Joins each report's status and message into one string for comparing whole sequences. A report
// with no message shows "-", so the last report of a good job reads "finished/-".
std::vector<std::string> Steps(const std::vector<json>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports)
    out.push_back(r.value("status", "") + "/" + r.value("status_message", "-"));
  return out;
}

TEST(Worker, AJobRunsThroughEveryStepAndItsOutputIsUploaded) {
  Fixture f;
  f.service.SetFile("scene.blend", "scene bytes");
  f.service.SetCurrentJobs(f.Job(41, R"({"blend_file_url": ")" + f.service.url() +
                                         R"(/files/scene.blend", "args_start_frame": "1",
                                         "args_end_frame": "2"})"));
  Worker w(kAddress, f.Options());
  ASSERT_EQ(w.Snapshot().SupportedJobTypes, std::vector<std::string>{"render_blender"});
  Running run(w);
  // Four "working" reports and one "finished" make five; waiting for fewer would compare an
  // incomplete list.
  ASSERT_TRUE(f.service.WaitFor([&] { return f.service.StatusReports().size() >= 5; }, 60s))
      << "the job did not report its five steps";
  // The service may have recorded the last report while the worker is still inside the call that
  // sent it, so the return to "available" is waited for separately.
  ASSERT_TRUE(f.service.WaitFor([&] { return w.CurrentStatus() == kStatusAvailable; }, 60s));

  EXPECT_EQ(
      Steps(f.service.StatusReports()),
      (std::vector<std::string>{"working/Downloading inputs", "working/Rendering",
                                "working/Preparing output", "working/Uploading", "finished/-"}));
  EXPECT_EQ(f.service.StatusReports()[0]["job"], "41");
  EXPECT_EQ(testkit::ReadFile(f.dir.path() / "installed"), f.blender.string() + "\n");
  // The scene is stored as input.blend in a folder named after the job's id, whatever its name in
  // the URL was (here scene.blend).
  const std::string scene = (f.data / "downloads" / "41" / "input.blend").string();
  // The job's start and end frames, sent as the texts "1" and "2", arrive as "-s 1 -e 2". The
  // final line feed comes from the script's echo.
  EXPECT_EQ(testkit::ReadFile(f.dir.path() / "argv"),
            "-b " + scene + " --disable-autoexec -s 1 -e 2 -o //output/frame_##### -a -E CYCLES\n");
  EXPECT_FALSE(fs::exists(f.data / "downloads" / "41")) << "the job's folder is cleaned up";

  auto uploads = f.service.Uploads();
  ASSERT_EQ(uploads.count("41"), 1u);
  const fs::path got = f.dir.path() / "got.zip";
  testkit::WriteFile(got, uploads["41"]);
  // The -Z1 option prints bare entry names, one per line. The listing thus also shows that the
  // frames sit at the top of the archive, with no "output/" before them.
  auto listing = testkit::Run({"unzip", "-Z1", got.string()}, "", true);
  EXPECT_EQ(listing.output, "frame_00001.png\nframe_00002.png\n");

  auto regs = f.service.Registrations();
  ASSERT_GE(regs.size(), 1u);
  // Parsed values are compared, so the order of the members in the request does not matter.
  EXPECT_EQ(regs[0],
            json::parse(std::string(R"({"address":")") + kAddress +
                        R"(","is_enabled":true,"platform":"darwin","status":"available"})"));
  auto requests = f.service.Requests();
  ASSERT_GE(requests.size(), 4u);
  // Request 0 is the registration, which is why the remote state's requests start at index 1. The
  // order is fixed by Start: register, pending balances, past jobs, current jobs.
  EXPECT_EQ(requests[1], std::string("GET /v1/balances/pending?address=") + kAddress);
  EXPECT_EQ(requests[2], std::string("GET /v1/jobs/past?address=") + kAddress);
  EXPECT_EQ(requests[3],
            std::string("GET /v1/jobs/current?address=") + kAddress + "&types[]=render_blender");
  // Start has fetched the remote state itself, so the fetch time is recent and a status call would
  // not fetch again.
  EXPECT_FALSE(w.ShouldFetchRemoteState());
}

TEST(Worker, AFailedJobLeavesTheWorkerInErrorAndNoFurtherJobRuns) {
  Fixture f;
  f.service.SetCurrentJobs(
      f.Job(7, R"({"blend_file_url": ")" + f.service.url() + R"(/files/missing.blend"})"));
  Worker w(kAddress, f.Options());
  Running run(w);
  ASSERT_TRUE(f.service.WaitFor([&] { return f.service.StatusReports().size() >= 2; }, 60s));
  auto reports = f.service.StatusReports();
  // The message stops at its colon because the cause travels in the report's separate "error"
  // member, checked next.
  EXPECT_EQ(Steps(reports), (std::vector<std::string>{"working/Downloading inputs",
                                                      "failed/Error downloading blend file:"}));
  // A result of 0 from rfind with position 0 means that the text starts with the expected words;
  // whatever follows them is left open.
  EXPECT_EQ(
      reports[1]["error"].get<std::string>().rfind("after 2 attempts, last error: server "
                                                   "returned non-2xx status: 404 404 Not Found",
                                                   0),
      0u)
      << reports[1].dump();
  EXPECT_EQ(w.CurrentStatus(), kStatusError);

  // The service offers the job again; the worker polls on but runs nothing.
  f.service.SetCurrentJobs(
      f.Job(8, R"({"blend_file_url": ")" + f.service.url() + R"(/files/missing.blend"})"));
  // Counted after job 8 is on offer. Three more polls give the worker several chances to take it,
  // yet the reports must remain the two of job 7.
  size_t polls = f.service.Count("GET /v1/jobs/current");
  ASSERT_TRUE(
      f.service.WaitFor([&] { return f.service.Count("GET /v1/jobs/current") >= polls + 3; }, 60s));
  EXPECT_EQ(f.service.StatusReports().size(), 2u);
  EXPECT_EQ(w.Snapshot().CurrentJobs->size(), 1u) << "the polled list is still stored";

  // Disable registers the worker again with its current status, so the error state reaches the
  // service and is not reset by the toggle.
  ASSERT_TRUE(w.Disable());
  EXPECT_EQ(f.service.Registrations().back()["status"], "error");
}

// Each case lists the exact reports expected. A job without an "info" member fails before any
// "working" report, while a null info passes as an empty one and fails only at the download, for
// want of a URL.
TEST(Worker, JobsThatCannotRunFailAtTheirFirstStep) {
  struct Case {
    std::string name, info, type;
    bool renderer;
    std::vector<std::string> steps;
  } cases[] = {
      {"no info", "", "render_blender", true, {"failed/Error unmarshaling Info:"}},
      {"null info",
       "null",
       "render_blender",
       true,
       {"working/Downloading inputs", "failed/Error downloading blend file:"}},
      {"renderer missing",
       "{\"blend_file_url\": \"SCENE\"}",
       "render_blender",
       false,
       {"working/Downloading inputs", "working/Rendering", "failed/Error during rendering:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true, c.renderer);
    f.service.SetFile("scene.blend", "scene");
    std::string info = c.info;
    // The table cannot hold the scene's URL, because the service's address is known only once the
    // fixture exists; the word SCENE is replaced here.
    if (auto p = info.find("SCENE"); p != std::string::npos)
      info.replace(p, 5, f.service.url() + "/files/scene.blend");
    // The helper needs valid JSON, so an empty info goes in as null and the member is erased
    // afterwards.
    std::string jobs = f.Job(3, info.empty() ? "null" : info, c.type);
    if (info.empty()) {  // no "info" member at all
      auto j = json::parse(jobs);
      j[0].erase("info");
      jobs = j.dump();
    }
    f.service.SetCurrentJobs(jobs);
    Worker w(kAddress, f.Options());
    Running run(w);
    // The worker's status and the service's list of reports change separately, so each is waited
    // for before the steps are compared.
    ASSERT_TRUE(f.service.WaitFor([&] { return w.CurrentStatus() == kStatusError; }, 60s));
    ASSERT_TRUE(
        f.service.WaitFor([&] { return f.service.StatusReports().size() >= c.steps.size(); }, 60s));
    EXPECT_EQ(Steps(f.service.StatusReports()), c.steps);
    // Without the renderer the request for current jobs carries no types[] parameter. The offered
    // job is still taken, and it fails only when rendering begins.
    if (!c.renderer) {
      EXPECT_FALSE(w.Snapshot().SupportedJobTypes.has_value());
      EXPECT_EQ(f.service.Requests()[3], std::string("GET /v1/jobs/current?address=") + kAddress);
    }
  }
}

TEST(Worker, OtherJobTypesAndADisabledWorkerRunNothing) {
  Fixture f;
  f.service.SetCurrentJobs(f.Job(5, "{}", "render_other"));
  Worker w(kAddress, f.Options());
  Running run(w);
  // Three polls with the job on offer prove that it was seen and passed over, not merely not
  // fetched yet.
  ASSERT_TRUE(f.service.WaitFor([&] { return f.service.Count("GET /v1/jobs/current") >= 3; }, 60s));
  EXPECT_TRUE(f.service.StatusReports().empty());
  EXPECT_EQ(w.CurrentStatus(), kStatusAvailable);

  ASSERT_TRUE(w.Disable());
  EXPECT_EQ(testkit::ReadFile(f.data / "worker_state.json"), "{\"enabled\":false}");
  size_t polls = f.service.Count("GET /v1/jobs/current");
  std::this_thread::sleep_for(300ms);  // six poll intervals: a disabled worker must not poll
  EXPECT_LE(f.service.Count("GET /v1/jobs/current"), polls + 1)
      << "one poll may have been under way";
}

TEST(Worker, TheEnableFlagFollowsTheStateFileAndTheService) {
  struct StateCase {
    std::string name;
    // An absent file means enabled, but a file whose object lacks the member means disabled.
    std::optional<std::string> content;  // nullopt: no file
    bool as_folder;
    bool want;
  } cases[] = {
      {"missing", std::nullopt, false, true},
      {"enabled", "{\"enabled\":true}", false, true},
      {"disabled", "{\"enabled\":false}", false, false},
      {"member absent", "{}", false, false},
      {"undecodable", "{not json", false, true},
      {"unreadable", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.content) testkit::WriteFile(f.data / "worker_state.json", *c.content);
    // A folder at the file's path makes the read fail for any user, which removing permissions
    // would not do for root.
    if (c.as_folder) fs::create_directories(f.data / "worker_state.json");
    ::testing::internal::CaptureStdout();
    // The constructor reads the file and prints the error, so the capture has to surround it.
    Worker w(kAddress, f.Options());
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.Enabled(), c.want);
    bool error_expected = c.name == "undecodable" || c.name == "unreadable";
    // Two truth values are compared, so the cases without an error are also checked for not
    // printing this line.
    EXPECT_EQ(printed.rfind("Error reading state from file: ", 0) == 0, error_expected) << printed;
  }

  Fixture f;
  Worker w(kAddress, f.Options());
  // The service's answer sets the flag in memory, not in the file.
  f.service.ForceEnabled(false);
  // Enable writes true to the file and then registers; the service's answer of false replaces the
  // flag in memory only.
  ASSERT_TRUE(w.Enable());
  EXPECT_FALSE(w.Enabled());
  EXPECT_EQ(testkit::ReadFile(f.data / "worker_state.json"), "{\"enabled\":true}");

  // Unreachable service: the call fails, yet the flag and the file have changed.
  f.service.ForceEnabled(std::nullopt);
  // Brings the flag back to true, so that the failing Disable below has a change to show.
  ASSERT_TRUE(w.Enable());
  f.service.SetDown(true);
  EXPECT_FALSE(w.Disable());
  EXPECT_FALSE(w.Enabled());
  EXPECT_EQ(testkit::ReadFile(f.data / "worker_state.json"), "{\"enabled\":false}");

  // A state file that cannot be written leaves the flag as it was.
  f.cfg.Set("data.path", (f.dir.path() / "no-such-folder").string());
  // The folder is read from the configuration at each use, so the new path takes effect on a
  // living worker. The file is written before the flag is set: a failed write leaves the flag
  // false although true was asked for.
  EXPECT_FALSE(w.Enable());
  EXPECT_FALSE(w.Enabled());
}

TEST(Worker, RemoteStateFetchesKeepTheirListsAndTheirTime) {
  Fixture f;
  f.service.SetBalances(
      R"([{"token_name":"CVX","chain_id":"c","amount":"5","token_address":null}])");
  f.service.SetPastJobs("not json");
  Worker w(kAddress, f.Options());
  auto fresh = w.Snapshot();
  EXPECT_TRUE(fresh.PastJobs && fresh.PastJobs->empty()) << "never fetched: an empty list";
  EXPECT_TRUE(w.ShouldFetchRemoteState()) << "a worker that never fetched is stale";
  w.FetchRemoteState();
  // The fetch time is recorded even though the past jobs did not decode, so one bad answer does
  // not cause a fetch at every status call.
  EXPECT_FALSE(w.ShouldFetchRemoteState());
  auto s = w.Snapshot();
  ASSERT_TRUE(s.PendingBalances);
  EXPECT_EQ(s.PendingBalances->at(0).Amount, "5");
  EXPECT_FALSE(s.PastJobs) << "a failed fetch leaves no list";
}

TEST(Worker, AFailingInstallerStopsJobPolling) {
  Fixture f(false);
  f.service.SetCurrentJobs(f.Job(9, "{}"));
  Worker w(kAddress, f.Options());
  ::testing::internal::CaptureStdout();
  // This context is never cancelled, so the return itself shows that the failed installer kept the
  // loop from starting.
  w.Start(sync::Context());  // returns: the loop never starts
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Error installing Blender: exit status 1\n"), std::string::npos)
      << printed;
  EXPECT_EQ(f.service.Count("GET /v1/jobs/current"), 0u);
  // Registration comes before the installer, so the service still hears of the worker once.
  EXPECT_EQ(f.service.Count("POST /v1/workers/register"), 1u);
}

}  // namespace
}  // namespace corvex::worker::ruskel::render
