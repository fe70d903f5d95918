/*
 * Runs the agent functions against small shell scripts that stand in for the real programs. Each
 * script records its arguments in a file beside itself, and the tests read that record to learn
 * what was run and with which arguments. Printed lines are caught in a temporary stream passed as
 * AgentPaths::out, while failures are looked for in the captured command log. Each test that runs
 * agents has its own temporary folder, given as exe_dir, so the lookup of the running executable
 * is tested separately at the end.
 */
#include "launcher/agents/agents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "chain/log/log_capture_test_util.h"
#include "launcher/supervision/command/log.h"
#include "platform/testkit/testkit.h"

namespace corvex::launcher::agents {
namespace {

namespace fs = std::filesystem;
using supervision::command::CommandRunner;
using testkit::ReadFile;
using testkit::TempDir;

// An agent that writes its arguments, one a line, to <its folder>/<name>.<first argument>
// and then runs `then`.
void WriteAgent(const fs::path& path, const std::string& then = "exit 0") {
  fs::create_directories(path.parent_path());
  // The arguments go to a .tmp file that is then renamed, so a test polling for the record never
  // reads a half-written one. The record is named after the first argument, which keeps the start
  // and stop runs apart.
  testkit::WriteFile(
      path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.$1.tmp\"; mv \"$0.$1.tmp\" \"$0.$1\"\n" +
                then + "\n");
  ::chmod(path.c_str(), 0755);
}

// What was printed to a temporary stream.
class Printed {
 public:
  Printed() : f_(std::tmpfile()) {}
  ~Printed() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::string Text() {
    // Flushing and rewinding let the same stream be read from its beginning; reading to the end
    // leaves the position there.
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    for (int c; (c = std::fgetc(f_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  std::FILE* f_;
};

TEST(FedmlAgent, LoginAndLogoutRunTheAgentBesideTheLauncher) {
  TempDir dir;
  WriteAgent(dir.path() / "bin" / "fedml");
  for (const std::string action : {"login", "logout"}) {
    SCOPED_TRACE(action);
    Printed out;
    CommandRunner runner;
    AgentPaths paths{.fedml_binary_path = "fedml",
                     .fedml_api_key = "5827",
                     .exe_dir = (dir.path() / "bin").string(),
                     .out = out.file()};
    ExecFedmlAgent(runner, paths, action);
    const fs::path rec = dir.path() / "bin" / ("fedml." + action);
    // There is no polling here: the record must exist as soon as the call returns, which holds
    // only if the call waited.
    ASSERT_TRUE(fs::exists(rec)) << "the agent did not run (or was not waited for)";
    // One argument stands on each line, so "5827 -c" on a single line proves that the key and the
    // flag were passed together. The process ID is the test's own, since it plays the launcher.
    EXPECT_EQ(ReadFile(rec), action + "\n5827 -c\n" + std::to_string(::getpid()) + "\n");
    const std::string bin = (dir.path() / "bin").string();
    EXPECT_EQ(out.Text(), "fedml agent params: fedml, ****, " + action + "\ncurrent dir: " + bin +
                              ", OS: darwin\nfedml full binary path: " + bin + "/fedml\nfinished " +
                              action + ".\n");
  }
}

TEST(FedmlAgent, AnyOtherActionRunsNothing) {
  TempDir dir;
  WriteAgent(dir.path() / "fedml");
  Printed out;
  CommandRunner runner;
  ExecFedmlAgent(runner,
                 {.fedml_binary_path = "fedml",
                  .fedml_api_key = "5827",
                  .exe_dir = dir.str(),
                  .out = out.file()},
                 "restart");
  EXPECT_EQ(out.Text(),
            "fedml agent params: fedml, ****, restart\nAction type should be login or logout.\n");
  // Had the script run, its first argument would have named the record fedml.restart.
  EXPECT_FALSE(fs::exists(dir.path() / "fedml.restart"));
}

TEST(FedmlAgent, AMissingOrFailingAgentIsLoggedAndPassedOver) {
  TempDir dir;
  WriteAgent(dir.path() / "failing", "exit 7");
  // Two kinds of failure are covered: a program that does not exist and one that runs but exits
  // with status 7. Both must end in the same log line and still reach the "finished" line.
  for (const std::string binary : {"missing", "failing"}) {
    SCOPED_TRACE(binary);
    // The capture is set up before the runner is used, so the failure line lands in it.
    log::LogCapture capture(supervision::command::Logger().logger());
    Printed out;
    CommandRunner runner;
    ExecFedmlAgent(runner,
                   {.fedml_binary_path = binary,
                    .fedml_api_key = "5827",
                    .exe_dir = dir.str(),
                    .out = out.file()},
                   "logout");
    EXPECT_NE(out.Text().find("finished logout."), std::string::npos);
    const std::string log = capture.Contents();
    EXPECT_NE(
        log.find("Failed to execute command: " + dir.str() + "/" + binary + " logout **** -c"),
        std::string::npos)
        << log;
    // Searching the whole log, not just the expected line, catches the key wherever it might be
    // written.
    EXPECT_EQ(log.find("5827"), std::string::npos) << "the key reached the log: " << log;
  }
}

TEST(Lavita, StartReturnsAtOnceAndStopIsWaitedFor) {
  TempDir dir;
  // The script stays after a start, as a model worker would.
  WriteAgent(dir.path() / "launch-lavita.sh", "[ \"$1\" = start ] && exec sleep 300; exit 0");
  Printed out;
  AgentPaths paths{.lavita_script_path = "launch-lavita.sh",
                   .lavita_data_path = ".",
                   .exe_dir = dir.str(),
                   .out = out.file()};
  {
    // The inner block destroys the runner before the output is compared and before the temporary
    // folder goes.
    CommandRunner runner;
    auto begun = std::chrono::steady_clock::now();
    StartLavita(runner, paths);
    // The script sleeps for 300 seconds, so a start that waited for it would far exceed this
    // limit, while a slow machine still has ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    // A start does not wait, so the record may appear after the call has returned and must be
    // polled for.
    ASSERT_TRUE(
        testkit::Eventually([&] { return fs::exists(dir.path() / "launch-lavita.sh.start"); }));
    // Repeats the calculation in StartLavita, so the expected text fits whatever machine runs the
    // test.
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(ReadFile(dir.path() / "launch-lavita.sh.start"),
              "start\n.\n" + std::to_string(cpus) + "\n1\n");
    StopLavita(runner, paths);
    // Read without polling, because StopLavita returns only after the script has ended.
    EXPECT_EQ(ReadFile(dir.path() / "launch-lavita.sh.stop"), "stop\n.\n");
    // The script replaced its shell with sleep through exec, so the started process is still
    // alive; the finished stop command is no longer counted.
    EXPECT_EQ(runner.Running().size(), 1u) << "the started script is not watched or ended";
  }
  EXPECT_EQ(out.Text(),
            "current dir: " + dir.str() + ", OS: darwin\nlavita full script path: " + dir.str() +
                "/launch-lavita.sh\nfinished launch-lavita.sh.\n" + "stopped launch-lavita.sh.\n");
}

TEST(Paths, AgentsLieBelowTheLaunchersFolder) {
  struct Case {
    std::string dir, rel, want;
  } cases[] = {
      {"/opt/x", "fedml", "/opt/x/fedml"},
      {"/opt/x", "launch-lavita.sh", "/opt/x/launch-lavita.sh"},
      {"/opt/x", "./bin/../fedml", "/opt/x/fedml"},
      {"/opt/x", "/usr/bin/fedml", "/opt/x/usr/bin/fedml"},
      {"/opt/x/", "sub/", "/opt/x/sub"},
      {"/", "fedml", "/fedml"},
  };
  // The cases cover dot segments, an absolute rel, trailing slashes on both sides and the root as
  // dir, where no doubled slash may appear.
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.rel), c.want) << c.dir << " + " << c.rel;

  char buf[4096];
  // readlink adds no terminating zero, so the path is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(GetCurrentExeDir(), fs::path(std::string(buf, n)).parent_path().string());
}

}  // namespace
}  // namespace corvex::launcher::agents
