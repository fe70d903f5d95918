// Ombrel, the chain node: the command tree of chain/node/cmds.
#include "chain/log/logger.h"
#include "chain/node/cmds/start.h"
#include "platform/proc/allocator.h"

int main(int argc, char** argv) {
  corvex::proc::ReturnLargeBlocks();
  corvex::log::EndProcessOnUncaughtPanic();
  return corvex::node::cmds::Main(argc, argv);
}
