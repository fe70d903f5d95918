// Flarn, the relay node: the command tree of relay/cmd.
#include "chain/log/logger.h"
#include "relay/cmd/start.h"

int main(int argc, char** argv) {
  corvex::log::EndProcessOnUncaughtPanic();
  return corvex::relay::cmd::Execute(argc, argv);
}
