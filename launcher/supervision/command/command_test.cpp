/*
 * Runs real shell programs through CommandRunner and checks what is logged, what the child can
 * read and what is left running. The log checks capture the launcher's own logger, the one the
 * runner writes to. Where children run in tasks, the tests poll Running() until it is empty before
 * they read the log; that is enough because a failure is reported before its child leaves the set.
 * Secrets are checked from the child's side, through files it writes into a temporary folder.
 */
#include "launcher/supervision/command/command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "chain/log/log_capture_test_util.h"
#include "launcher/supervision/command/log.h"
#include "platform/testkit/testkit.h"

namespace corvex::launcher::supervision::command {
namespace {

using testkit::Eventually;

TEST(CommandRunner, FailuresAreLoggedOnceWithTheKeyMaskedByItsPlace) {
  struct Case {
    std::string name;
    Command cmd;
    // A part of the captured text, not all of it: "killed" gives just the reason, and "cannot
    // start" stops where the reason begins.
    std::string logged;
    std::string hidden;  // a text the line must not hold; empty: none
  } cases[] = {
      {"failure status",
       {.argv = {"sh", "-c", "exit 3"}},
       "Failed to execute command: sh -c exit 3, err: exit status 3"},
      {"killed", {.argv = {"sh", "-c", "kill -9 $$"}}, "err: signal: killed"},
      {"cannot start",
       {.argv = {"/nonexistent/agent", "login"}},
       "Failed to execute command: /nonexistent/agent login, err: "},
      {"masked key",
       {.argv = {"sh", "-c", "exit 1", "5827 -c"}, .masked = MaskedPart{.arg = 3, .length = 4}},
       "Failed to execute command: sh -c exit 1 **** -c, err: exit status 1",
       "5827"},
      // The key's text where it stands elsewhere in the line or the reason is shown there.
      {"key text elsewhere",
       {.argv = {"sh", "-c", "exit 1", "exit -c"}, .masked = MaskedPart{.arg = 3, .length = 4}},
       "Failed to execute command: sh -c exit 1 **** -c, err: exit status 1"},
      // The input (a password) is in no argument, so nothing of the line is masked for it.
      {"input text in the line",
       {.argv = {"sh", "-c", "exit 1"}, .input = "exit\n"},
       "Failed to execute command: sh -c exit 1, err: exit status 1"},
  };
  for (bool blocking : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (blocking ? " (blocking)" : " (in a task)"));
      // Made before the runner, so it is still there when the runner's last task logs.
      log::LogCapture capture(Logger().logger());
      {
        CommandRunner runner;
        if (blocking) {
          (void)runner.ExecuteCommandBlocking(c.cmd);
        } else {
          // The ID is not needed. In the case that cannot start, nothing enters the running set,
          // so the wait below ends at once.
          runner.ExecuteCommandNonblocking(c.cmd);
          ASSERT_TRUE(Eventually([&] { return runner.Running().empty(); }))
              << "the child was never reaped";
        }
      }
      const std::string out = capture.Contents();
      // For "masked key", argv[3] is "5827 -c" and the length is 4, so Display() writes "****" and
      // goes on from byte 4: "**** -c".
      EXPECT_NE(out.find(c.logged), std::string::npos) << out;
      // The first and the last match are the same place, so the failure was logged once and not
      // twice.
      EXPECT_EQ(out.find("Failed to execute"), out.rfind("Failed to execute")) << out;
      if (!c.hidden.empty()) EXPECT_EQ(out.find(c.hidden), std::string::npos) << out;
    }
  }
}

TEST(CommandRunner, SuccessIsSilentAndTheStatusIsGiven) {
  log::LogCapture capture(Logger().logger());
  CommandRunner runner;
  auto st = runner.ExecuteCommandBlocking({.argv = {"true"}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->ok());
  // A program that ran and ended with 1 still gives a status, not an error, so the caller can read
  // its code.
  auto bad = runner.ExecuteCommandBlocking({.argv = {"false"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, 1);
  EXPECT_EQ(capture.Contents().find("Failed to execute command: true"), std::string::npos);
}

TEST(CommandRunner, TheInputTextReachesOnlyStandardInput) {
  // The child compares what it read with what it can see of itself in /proc.
  testkit::TempDir dir;
  // The blank inside shows whether the text arrives whole. grep does get it as an argument, but
  // the script looks at $$, the bash the runner started, where it is just an unexported shell
  // variable.
  const std::string secret = "pa ss-word";
  // The script names no secret itself: it looks for the line it read.
  const std::string script = "read -r line; printf '%s' \"$line\" > " + dir.str() +
                             "/line; { for f in cmdline environ; do "
                             "if tr '\\0' '\\n' < /proc/$$/$f | grep -qF -- \"$line\"; then "
                             "echo $f; fi; done; } > " +
                             dir.str() + "/seen";
  CommandRunner runner;
  auto st = runner.ExecuteCommandBlocking({.argv = {"bash", "-c", script}, .input = secret + "\n"});
  // A grep without a match does not fail the script: an `if` with a false condition and no else
  // ends with status 0.
  ASSERT_TRUE(st && st->ok());
  EXPECT_EQ(testkit::ReadFile(dir.path() / "line"), secret);
  EXPECT_EQ(testkit::ReadFile(dir.path() / "seen"), "") << "the secret showed in argv or environ";

  // The detector itself: a secret handed over as an argument is seen.
  auto control = runner.ExecuteCommandBlocking(
      {.argv = {"bash", "-c", script, "x", secret}, .input = secret + "\n"});
  ASSERT_TRUE(control && control->ok());
  // With bash -c, "x" becomes $0 and the secret $1, so both stand in cmdline. The file was opened
  // anew, so it holds this run's finding alone.
  EXPECT_EQ(testkit::ReadFile(dir.path() / "seen"), "cmdline\n");
}

TEST(CommandRunner, WithoutInputTheChildReadsNothing) {
  testkit::TempDir dir;
  CommandRunner runner;
  // Reading /dev/null meets the end of input at once, so `read` fails and the file is not made.
  auto st = runner.ExecuteCommandBlocking(
      {.argv = {"sh", "-c", "if read -r l; then echo got > " + dir.str() + "/r; fi; exit 0"}});
  ASSERT_TRUE(st && st->ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "r")) << "the child read the launcher's input";
}

TEST(CommandRunner, ChildrenGoneBeforeReadingTheirInputHarmNothing) {
  // Many children that end at once, each with an unread line: no SIGPIPE, every one
  // reaped and logged.
  log::LogCapture capture(Logger().logger());
  CommandRunner runner;
  for (int i = 0; i < 20; i++)
    runner.ExecuteCommandNonblocking({.argv = {"sh", "-c", "exit 2"}, .input = "pw\n"});
  ASSERT_TRUE(Eventually([&] { return runner.Running().empty(); })) << "children left unreaped";
  const std::string out = capture.Contents();
  size_t n = 0;
  // The command is shown as "sh -c exit 2", which does not contain "exit status 2", so each match
  // is one reported child.
  for (size_t at = out.find("exit status 2"); at != std::string::npos;
       at = out.find("exit status 2", at + 1))
    n++;
  EXPECT_EQ(n, 20u) << out;
}

TEST(CommandRunner, TheRunnerEndsItsRunningChildren) {
  std::vector<pid_t> pids;
  auto start = std::chrono::steady_clock::now();
  {
    CommandRunner runner;
    for (int i = 0; i < 3; i++) {
      // Far longer than the 60 seconds allowed below, so waiting the children out instead of
      // killing them would fail the test.
      auto pid = runner.ExecuteCommandNonblocking({.argv = {"sleep", "300"}});
      ASSERT_TRUE(pid);
      pids.push_back(*pid);
    }
    EXPECT_EQ(runner.Running().size(), 3u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Signal 0 sends nothing and just asks whether the process exists. A killed child that was not
  // reaped would still exist, so this proves the reaping too.
  for (pid_t p : pids) EXPECT_NE(::kill(p, 0), 0) << "child " << p << " still there";
}

}  // namespace
}  // namespace corvex::launcher::supervision::command
