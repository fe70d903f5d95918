// Ombrel, the chain node: the command tree of chain/node/cmds.
#include "chain/node/cmds/start.h"

int main(int argc, char** argv) { return corvex::node::cmds::Main(argc, argv); }
