// The interrupt subscription in a child process of its own (signal actions are the whole
// process's): the first SIGINT is taken, the second ends the process.
#include "platform/console/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace corvex::console {
namespace {

TEST(Interrupt, TheFirstIsTakenAndTheSecondEndsTheProcess) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    SubscribeInterrupt();
    // From another thread, as a terminal's Ctrl-C may land on any thread.
    std::thread([] { ::kill(::getpid(), SIGINT); }).join();
    std::stop_source never;
    char taken = WaitForInterrupt(never.get_token()) ? 'y' : 'n';
    (void)!::write(report[1], &taken, 1);
    ::kill(::getpid(), SIGINT);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  char taken = 0;
  EXPECT_EQ(::read(report[0], &taken, 1), 1) << "the child ended before taking the interrupt";
  EXPECT_EQ(taken, 'y');
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
      << "the second interrupt did not end the process; status " << status;
  ::close(report[0]);
}

TEST(Interrupt, AStopRequestEndsTheWait) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  EXPECT_FALSE(WaitForInterrupt(stop.get_token()));
  // Already stopped: at once.
  EXPECT_FALSE(WaitForInterrupt(stop.get_token()));
}

}  // namespace
}  // namespace corvex::console
