// Kessik, the transcode worker: the worker shell with the transcode worker's part.
#include "chain/log/logger.h"
#include "platform/proc/allocator.h"
#include "shell/cmds.h"
#include "worker/kessik/node/hooks.h"
#include "worker/kessik/node/program.h"

int main(int argc, char** argv) {
  using namespace corvex;
  proc::ReturnLargeBlocks();
  log::EndProcessOnUncaughtPanic();
  auto program = worker::kessik::node::KessikProgram(worker::kessik::node::KessikHooksFactory());
  shell::EndProgram(shell::Main(argc, argv, program));
}
