// The interrupt signal (SIGINT, Ctrl-C on a terminal) of a program's start command, taken
// once.
//
// Until SubscribeInterrupt the signal keeps its default action: Ctrl-C at a password
// prompt or during the start-up ends the program at once. From SubscribeInterrupt on, the
// interrupt no longer ends the process; it is noted for WaitForInterrupt. Taking it ends
// the subscription: the default action is back as the handler runs, so a second
// interrupt ends the process at once, whatever the program is doing by then. No other
// signal is handled.
//
// The signal may arrive on any thread: the handler only writes one byte to a pipe that
// WaitForInterrupt reads, so no thread's signal mask matters.
//
//   console::SubscribeInterrupt();
//   tasks.Go([&](std::stop_token stop) {
//     if (!console::WaitForInterrupt(stop)) return;
//     cancel();
//   });
//
// Thread contract: SubscribeInterrupt once per process, from one thread; WaitForInterrupt
// on one task at a time.
#pragma once

#include <stop_token>

namespace corvex::console {

void SubscribeInterrupt();
// Waits until the interrupt came (true) or `stop` was requested (false). Without a
// subscription, only a stop request ends the wait.
bool WaitForInterrupt(std::stop_token stop);

}  // namespace corvex::console
