// The command tree of a worker program and its `start` command.
//
//   kessik [--config DIR] start [--password-fd N]
//   kessik [--config DIR] version
//   kessik [--config DIR] query status|version
//
// Before a command runs the configuration is read: the defaults (defaults.h), the file
// "config" (any extension the reader knows) in DIR ("Using config file: PATH" on
// standard output, or "reading config from DIR, err: ..." when there is none), and the
// environment (the key in upper case, "." as "_", no prefix). DIR defaults to the home
// folder joined with the program's folder (".kessik").
//
// `start` loads the key (key.h; a failure is the fatal line "Failed to load or create
// key: ..."), builds and starts the node (node.h; a held lock port ends the program with
// "Failed to start node!"), runs the memory clean-up routine when gc.enabled is set, and
// waits. The first interrupt (SIGINT, the only signal handled) cancels the node's
// context; the program ends when the RPC server has shut down, at the latest 5 seconds
// after the interrupt, with an empty info line, "Graceful exit." and the exit banner, and
// status 0. A second interrupt ends it at once (the signal's default action), and so
// does an interrupt before the node is built (at the password prompts, during the
// countdown). The password comes as one line on standard input when that is no terminal, from
// descriptor N with --password-fd N, or else from a prompt with the echo off: never from the
// command line or the environment.
//
// `query` sends "<name>.GetStatus" (with Program::status_params) or "<name>.GetVersion"
// to remoteRPCEndpoint and prints the result indented by four spaces; a failure prints
// its message and exits with status 1.
//
// Thread contract: Main runs on the program's main thread, once.
#pragma once

#include "shell/program.h"

namespace corvex::shell {

// Runs the command tree over the program's arguments and gives the exit status. After
// `start` the node is still running when it returns (its registration loop and a job in
// progress end with the process): the caller does what it has left to do and then ends
// the process with EndProgram, never by returning from main, whose static destructors
// would run under those tasks.
int Main(int argc, char** argv, const Program& program);

// Flushes standard output and error and ends the process with `status` at once.
[[noreturn]] void EndProgram(int status);

}  // namespace corvex::shell
