// Flarn, the relay node: the command tree of relay/cmd.
#include "chain/log/logger.h"
#include "platform/proc/allocator.h"
#include "relay/cmd/start.h"

int main(int argc, char** argv) {
  corvex::proc::ReturnLargeBlocks();
  corvex::log::EndProcessOnUncaughtPanic();
  return corvex::relay::cmd::Execute(argc, argv);
}
