// The launcher's command tree and its `start` command.
//
//   molvane [--config DIR] start [--password-fd N]
//   molvane [--config DIR] version
//
// Before a sub-command runs, the configuration is read: the defaults (defaults.h), the
// file "config" (any extension the reader knows) in DIR, the home folder joined with
// ".nimbarnode" unless given ("Using config file: PATH" on standard output; a missing or
// unreadable file is passed over in silence), and the environment (the key in upper
// case, "." as "_", no prefix). DIR locates the launcher's own file only.
//
// `start` obtains the password (password.h; a failure is the panic-level line "Failed to
// get the nimbar node password" and a failure status, before anything is started),
// builds the supervisor from it and the node (node.h), and starts a watcher for the
// interrupt (SIGINT, the only signal handled). The node's start runs the whole start
// sequence on the main thread. On the first interrupt the watcher logs "Interrupt signal
// received", cancels the root context (which ends a wait inside the start sequence) and,
// 2 seconds later, releases the main thread, which then has the supervisor stop the
// programs and ends with an empty info line, "Graceful exit." and status 0. A second
// interrupt ends the process at once, children left running.
//
// Thread contract: Main runs on the program's main thread, once.
#pragma once

#include "launcher/node.h"
#include "launcher/supervisor.h"

namespace corvex::launcher {

// What the program assembles the node from.
struct LauncherParts {
  SupervisorFactory new_launcher;      // none: a node without a supervisor
  ServiceRegistrar register_services;  // none: the server answers "/" only
};

// Runs the command tree over the program's arguments and gives the exit status.
int Main(int argc, char** argv, const LauncherParts& parts);

}  // namespace corvex::launcher
