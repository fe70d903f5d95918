/*
 * Runs real child processes to check signalling by name, and also checks the command list
 * ArchCommand builds and the path ExecutablePath reports. The sleepers run through symlinks whose
 * names contain this test's process ID, so a signal sent by name reaches only them. Each signalled
 * child is reaped before its name is looked up again, because the counts depend on it.
 */
#include "platform/proc/signal_by_name.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/proc/arch_command.h"
#include "platform/proc/executable_path.h"
#include "platform/proc/process.h"
#include "platform/testkit/testkit.h"

namespace corvex::proc {
namespace {

namespace fs = std::filesystem;

// `sleep` under a name no other process on the machine has.
fs::path SleepNamed(const testkit::TempDir& dir, const std::string& name) {
  fs::path link = dir.path() / name;
  fs::create_symlink("/bin/sleep", link);
  return link;
}

TEST(SignalByName, SignalsEveryProcessOfTheNameAndNoOther) {
  testkit::TempDir dir;
  // The prefix and a Linux process ID of at most seven digits fit in the 15 characters comm keeps.
  const std::string name = "sbn" + std::to_string(getpid());
  const std::string other = "sbo" + std::to_string(getpid());
  auto a = Process::Start({.argv = {SleepNamed(dir, name).string(), "120"}});
  // Reuses the link made for the first sleeper; creating it a second time would throw because the
  // name exists.
  auto b = Process::Start({.argv = {(dir.path() / name).string(), "120"}});
  auto c = Process::Start({.argv = {SleepNamed(dir, other).string(), "120"}});
  ASSERT_TRUE(a && b && c) << "starting the sleepers";

  EXPECT_EQ(SignalByName(name, SIGTERM), 2u);
  auto sa = a->Wait();
  auto sb = b->Wait();
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->signal, SIGTERM);
  EXPECT_EQ(sb->signal, SIGTERM);
  EXPECT_FALSE(c->TryWait()) << "a process of another name was hit";

  // Must follow both Wait calls: kill also succeeds on a child that has ended but is not yet
  // reaped, which could make the count nonzero.
  EXPECT_EQ(SignalByName(name, SIGKILL), 0u) << "the reaped processes were found again";
  EXPECT_EQ(SignalByName("", SIGKILL), 0u);
  EXPECT_EQ(SignalByName(other, SIGKILL), 1u);
  auto sc = c->Wait();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->Describe(), "signal: killed");
}

TEST(SignalByName, ProcessesEndingDuringTheLookupHarmNothing) {
  // Shells that start and end short-lived processes without pause: lookups keep meeting
  // processes that vanish while their entries are read, which the lookup must take in its
  // stride. Five seconds of lookups; none may fail.
  std::vector<Process> churn;
  // The shells loop forever, so they end only when churn is destroyed and each Process destructor
  // kills its child.
  for (int i = 0; i < 3; i++) {
    auto p = Process::Start({.argv = {"sh", "-c", "while :; do /bin/true; done"}});
    ASSERT_TRUE(p);
    churn.push_back(std::move(*p));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
    // No process carries this name, so the SIGKILL reaches nothing and each round exercises the
    // lookup alone.
    ASSERT_NO_THROW(SignalByName("sbnone" + std::to_string(getpid()), SIGKILL)) << "lookup " << i;
  }
}

TEST(ArchCommand, RunsTheProgramDirectlyOffMacOS) {
  auto argv = ArchCommand("./ombrel", {"start", "--config=~/.ombrel/"});
#if defined(__APPLE__)
  std::vector<std::string> want = {"/usr/bin/arch", "-arch", "x86_64",
                                   "./ombrel",      "start", "--config=~/.ombrel/"};
#else
  std::vector<std::string> want = {"./ombrel", "start", "--config=~/.ombrel/"};
#endif
  EXPECT_EQ(argv, want);
  // And the list runs as it is.
  auto out = proc::Run({.argv = ArchCommand("sh", {"-c", "echo ran"}), .out = Stdio::kPipe},
                       sync::Context::Background());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "ran\n");
}

TEST(ExecutablePath, NamesThisTestBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(fs::path(*path).is_absolute()) << *path;
  // Tied to the name the test binary is built under; renaming the target means changing this too.
  EXPECT_EQ(fs::path(*path).filename(), "platform_proc_test");
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

}  // namespace
}  // namespace corvex::proc
