// The relay node's command tree and its start command.
//
//   flarn [--config DIR] [--data DIR] [--address ADDR] start|version
//
// Execute parses the command line; the persistent flags are bound to `path.config`,
// `path.data` and `wallet.address` and may stand before or after the command. Before
// `start` or `version` runs, initConfig (config.h) loads the configuration and its
// message goes to standard output. Without a command the help is printed. A command-line
// error (an unknown command, a bad flag) is a fatal line on the "Cmd" logger: status 1.
//
// runStart builds the node in this order: banner; identity key from `path.config`
// (identity_key.h); root context; the store "ldb" under `path.data`; the wallet, whose
// address is printed and is the stream ID; the peer ID; logging (SetupLog); the status's
// network and stream IDs; the network, started; the chat rooms; the event bus; the
// metrics reporter; the directory client; the media server, started; the API. The event
// bus, the metrics reporter and the directory client are in place before the media
// server starts, so no media event can find the bus missing or a handler unregistered.
// It then waits for an interrupt (SIGINT): the root context, the media server and the
// network are cancelled, and 5 seconds later the process ends with status 0. A second
// interrupt meanwhile ends the process at once (the platform's default action applies
// again after the first). Nothing is logged on the way out.
//
// A panic-level line (an unreadable key file, a store that cannot be opened, a bad log
// setting) ends the program with status 2.
//
// Thread contract: Execute runs on the program's main thread, once.
#pragma once

namespace corvex::relay::cmd {

// Runs the command tree over the program's arguments; gives the exit status.
int Execute(int argc, char** argv);

}  // namespace corvex::relay::cmd
