// The chain node's command tree and its `start` and `version` commands.
//
//   nimbarnode [--config DIR] start [--password-fd N]
//   nimbarnode [--config DIR] version
//   nimbarnode [--config DIR] query version|status|peers|summary
//
// Before a command runs, the configuration is loaded: the defaults, the file "config"
// (any extension the reader knows) in DIR when there is one ("Using config file: PATH"
// is printed), and the environment (the key in upper case, "." as "_", no prefix).
//
// `start` unlocks or creates the node key (key.h), gathers the initial peers
// (initial_peers.h), creates the TCP messenger, opens the stores "main" and "ref" in
// <data.path, else DIR>/db, builds and starts the node, and runs until an interrupt
// (SIGINT). The interrupt is taken only once the node is built: before, Ctrl-C ends the
// program at once (at the password prompts, during the countdown, while the initial peers
// are gathered). On the interrupt the root context is cancelled and the messenger stopped;
// the process ends as soon as the RPC server has shut down, at the latest 5 seconds after
// the interrupt, with "Graceful exit." and the exit banner. A second interrupt ends it at
// once. `--password-fd N` reads the
// password from descriptor N instead of standard input, so that no password ever needs to
// stand on a command line.
//
// Thread contract: Main runs on the program's main thread, once.
#pragma once

namespace corvex::node::cmds {

// Runs the command tree over the program's arguments and gives the exit status.
int Main(int argc, char** argv);

}  // namespace corvex::node::cmds
