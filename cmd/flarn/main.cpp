// Flarn, the relay node: the command tree of relay/cmd.
#include "relay/cmd/start.h"

int main(int argc, char** argv) { return corvex::relay::cmd::Execute(argc, argv); }
