// soak_stand_in: a program that leaks, for the soak's check of itself. Every minute it opens
// one descriptor more and starts one thread more, keeping both until it ends, as a program
// that loses a socket and a thread per reconnect would. Run in place of one viewer, it must
// make the soak fail, naming it and both figures.
//
// Ends at SIGINT or SIGTERM, with status 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

int main() {
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  // Blocked before any thread starts, so that every thread inherits the mask and the
  // signals wait for sigtimedwait below.
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);

  auto [ctx, cancel] = corvex::sync::WithCancel(corvex::sync::Context());
  corvex::sync::TaskGroup kept;
  std::vector<int> descriptors;
  std::printf("soak_stand_in: one descriptor and one thread more every minute\n");
  std::fflush(stdout);
  const timespec minute{.tv_sec = 60, .tv_nsec = 0};
  for (;;) {
    int sig = sigtimedwait(&ends, nullptr, &minute);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig < 0 && errno != EAGAIN) continue;  // EINTR: wait again
    if (sig < 0) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) descriptors.push_back(fd);
      // A thread the system refuses is one the stand-in does not keep; it goes on.
      (void)kept.Go([ctx = ctx] { ctx.Wait(); });
    }
  }
  cancel();
  kept.Wait();
  for (int fd : descriptors) ::close(fd);
  return 0;
}
