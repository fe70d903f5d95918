#include "platform/console/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvex::console {

namespace {

constexpr char kInterrupted = 'i';
constexpr char kStopped = 's';

// [0] is read by the waiter, [1] written by the handler and by a stop request.
int pipe_fds[2] = {-1, -1};

void MakePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "pipe: %s\n", std::strerror(errno));
      std::abort();
    }
  });
}

void Note(char what) {
  int saved = errno;
  (void)!::write(pipe_fds[1], &what, 1);
  errno = saved;
}

extern "C" void OnInterrupt(int) { Note(kInterrupted); }

}  // namespace

void SubscribeInterrupt() {
  MakePipe();
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND: the default action is back as soon as the first interrupt is taken.
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

bool WaitForInterrupt(std::stop_token stop) {
  MakePipe();
  std::stop_callback on_stop(stop, [] { Note(kStopped); });
  for (;;) {
    char what = 0;
    ssize_t n = ::read(pipe_fds[0], &what, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    if (what == kInterrupted) return true;
    if (stop.stop_requested()) return false;
    // A stop note left by an earlier waiter: wait on.
  }
}

}  // namespace corvex::console
