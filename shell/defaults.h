// The configuration defaults of a worker program.
//
// Registered first thing in main, before the command line is parsed: the chain library's
// table (carried, never read by the workers: synchronisation, peer-to-peer, storage,
// chain and log keys, so log.levels has no effect), then the shell's keys, then the
// program's own table (Program::register_defaults). A later default for a key replaces an
// earlier one.
//
// The shell's keys:
//   rpc.enabled true, rpc.address "127.0.0.1", rpc.port the program's (text),
//   rpc.maxConnections 200, rpc.timeoutSecs 60, node.ensureSingleInstance false,
//   gc.enabled true, remoteRPCEndpoint "http://127.0.0.1:<rpc.port>/rpc".
// key.path has no default: the configuration folder holds the "key" folder then.
//
// The environment overrides the file "config" with the key in upper case, "." as "_"
// and no prefix (RPC_PORT).
//
// Thread safety: as config::Reader::SetDefault.
#pragma once

#include "platform/config/reader.h"
#include "shell/program.h"

namespace corvex::shell {

void RegisterShellDefaults(const Program& program, config::Reader* cfg = &config::Global());

}  // namespace corvex::shell
