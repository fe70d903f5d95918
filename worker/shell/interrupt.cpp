/*
 * Takes SIGINT by waiting for it in a task instead of in a signal handler, so the shutdown can run
 * ordinary code.
 */
#include "worker/shell/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace corvex::worker::shell {

namespace {

sigset_t InterruptSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  return s;
}

}  // namespace

void BlockInterrupt() {
  sigset_t s = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

bool WaitForInterrupt(std::stop_token stop) {
  sigset_t s = InterruptSet();
  // Short waits, so that a stop request is seen.
  const timespec tick{0, 200 * 1000 * 1000};
  while (!stop.stop_requested()) {
    // A timeout gives -1, so the loop looks at the stop request about every 0.2 seconds.
    if (sigtimedwait(&s, nullptr, &tick) != SIGINT) continue;
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    return true;
  }
  return false;
}

}  // namespace corvex::worker::shell
