#include "platform/proc/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/sync/context.h"
#include "platform/testkit/testkit.h"

namespace corvex::proc {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunCollectsOutputsAndExitStatus) {
  struct Case {
    std::string script;
    std::string out, err;
    int code, signal;
    std::string describe;
  } cases[] = {
      {"echo hello; echo oops >&2", "hello\n", "oops\n", 0, 0, "exit status 0"},
      {"exit 3", "", "", 3, 0, "exit status 3"},
      {"kill -9 $$", "", "", 0, SIGKILL, "signal: killed"},
      {"kill -TERM $$", "", "", 0, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = proc::Run({.argv = {"sh", "-c", c.script}, .out = Stdio::kPipe, .err = Stdio::kPipe},
                         sync::Context::Background());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->out, c.out);
    EXPECT_EQ(out->err, c.err);
    EXPECT_EQ(out->status.code, c.code);
    EXPECT_EQ(out->status.signal, c.signal);
    EXPECT_EQ(out->status.Describe(), c.describe);
  }
}

TEST(Process, LargeInputAndOutputTogetherDoNotDeadlock) {
  // cat echoes its input as it reads: with 4 MiB each way, neither side may block on the
  // other's full pipe.
  std::string input(4 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
  auto out = proc::Run({.argv = {"cat"}, .out = Stdio::kPipe}, sync::Context::Background(), input);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->status.ok()) << out->status.Describe();
  EXPECT_EQ(out->out, input);
}

TEST(Process, EnvironmentIsInheritedWithEntriesReplaced) {
  setenv("CORVEX_PROC_TEST_A", "from-parent", 1);
  setenv("CORVEX_PROC_TEST_B", "kept", 1);
  auto out = proc::Run({.argv = {"sh", "-c", "echo $CORVEX_PROC_TEST_A $CORVEX_PROC_TEST_B $PWD"},
                        .env = {"CORVEX_PROC_TEST_A=replaced"},
                        .cwd = "/",
                        .out = Stdio::kPipe},
                       sync::Context::Background());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "replaced kept /\n");
  // The replaced entry appears once, not twice.
  auto env =
      proc::Run({.argv = {"env"}, .env = {"CORVEX_PROC_TEST_A=replaced"}, .out = Stdio::kPipe},
                sync::Context::Background());
  ASSERT_TRUE(env);
  size_t count = 0;
  for (size_t at = 0; (at = env->out.find("CORVEX_PROC_TEST_A=", at)) != std::string::npos; ++at)
    ++count;
  EXPECT_EQ(count, 1u);
}

TEST(Process, MissingProgramAndBadFolderFailToStart) {
  auto missing = Process::Start({.argv = {"corvex-no-such-program-here"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrStart));
  EXPECT_NE(missing.error().message().find("corvex-no-such-program-here"), std::string::npos);
  auto folder = Process::Start({.argv = {"true"}, .cwd = "/corvex/no/such/folder"});
  // posix_spawn reports a failed chdir either from the spawn or as the child's exit 127.
  if (folder) {
    auto st = folder->Wait();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->ok());
  } else {
    EXPECT_TRUE(folder.error().Is(kErrStart));
  }
  EXPECT_FALSE(Process::Start({.argv = {}}));
}

TEST(Process, CancelledRunKillsTheChild) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 1s);
  auto started = std::chrono::steady_clock::now();
  auto out = proc::Run({.argv = {"sleep", "600"}}, ctx);
  cancel();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(sync::kErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(Process, CancelSeenWhileAGrandchildHoldsThePipes) {
  // The shell is killed, its background sleep keeps stdout open: Run still returns.
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(1s);
    c();
  });
  // Its other descriptors are /dev/null, so the orphan holds nothing of the test runner's.
  auto out = proc::Run({.argv = {"sh", "-c", "sleep 10 & wait"},
                        .in = Stdio::kNull,
                        .out = Stdio::kPipe,
                        .err = Stdio::kNull},
                       ctx);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(sync::kErrCanceled));
}

TEST(Process, StdinPipeWaitAndSignalAfterReap) {
  auto p = Process::Start(
      {.argv = {"sh", "-c", "read line; echo got:$line"}, .in = Stdio::kPipe, .out = Stdio::kPipe});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->WriteAll("secret\n"));
  p->CloseInput();
  std::string text;
  uint8_t buf[256];
  for (;;) {
    auto n = p->ReadOut(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    text.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(text, "got:secret\n");
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok());
  // Reaped: the ID may be anyone's now, so it is never signalled again.
  EXPECT_FALSE(p->Signal(SIGTERM));
  EXPECT_TRUE(p->Wait());
  ASSERT_TRUE(p->TryWait());
  // A write to a child that has gone is an error, not SIGPIPE.
  auto q = Process::Start({.argv = {"true"}, .in = Stdio::kPipe});
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Wait());
  EXPECT_FALSE(q->WriteAll(std::string(1 << 20, 'y')));
}

TEST(Process, SignalFromAnotherThreadWhileWaiting) {
  auto p = Process::Start({.argv = {"sleep", "600"}});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->TryWait());
  std::jthread killer([&] {
    std::this_thread::sleep_for(200ms);
    p->Signal(SIGTERM);
  });
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(Process, DestructorKillsARunningChild) {
  pid_t pid;
  {
    auto p = Process::Start({.argv = {"sleep", "600"}});
    ASSERT_TRUE(p);
    pid = p->pid();
  }
  // Reaped by the destructor: no such process any more.
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(Process, FindByNameSeesAChildByItsProgramName) {
  testkit::TempDir dir;
  auto program = dir.path() / "corvex-findme-program-with-a-long-name";
  // A copy of sleep under a long name: argv[0] names it whole, comm only its first 15.
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto p = Process::Start({.argv = {program.string(), "600"}});
  ASSERT_TRUE(p) << p.error().message();
  auto found = testkit::Eventually(
      [&] {
        auto pids = FindByName("corvex-findme-program-with-a-long-name");
        return std::find(pids.begin(), pids.end(), p->pid()) != pids.end();
      },
      30s);
  EXPECT_TRUE(found);
  EXPECT_TRUE(FindByName("corvex-no-such-program-running").empty());
  EXPECT_TRUE(FindByName("").empty());
  // Scans while processes start and end beside them never fail.
  {
    std::vector<Process> churn;
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 10; ++i) {
        auto q = Process::Start({.argv = {"true"}});
        if (q) churn.push_back(std::move(*q));
      }
      (void)FindByName("true");
      for (auto& q : churn) (void)q.Wait();
      churn.clear();
    }
  }
  auto self = FindByName("platform_proc_test");
  EXPECT_EQ(std::find(self.begin(), self.end(), getpid()), self.end());
}

}  // namespace
}  // namespace corvex::proc
