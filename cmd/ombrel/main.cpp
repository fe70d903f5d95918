// Ombrel, the chain node: the command tree of chain/node/cmds.
#include "chain/log/logger.h"
#include "chain/node/cmds/start.h"

int main(int argc, char** argv) {
  corvex::log::EndProcessOnUncaughtPanic();
  return corvex::node::cmds::Main(argc, argv);
}
