/*
 * Fills the default table in three layers, library, shell and program, ordered so that the more
 * specific layer has the last word.
 */
#include "shell/defaults.h"

#include "chain/config/library_defaults.h"

namespace corvex::shell {

void RegisterShellDefaults(const Program& program, config::Reader* cfg) {
  chainconfig::RegisterLibraryDefaults(cfg);
  cfg->SetDefault("rpc.enabled", true);
  cfg->SetDefault("rpc.address", std::string("127.0.0.1"));
  cfg->SetDefault("rpc.port", program.rpc_port);
  cfg->SetDefault("rpc.maxConnections", int64_t{200});
  cfg->SetDefault("rpc.timeoutSecs", int64_t{60});
  cfg->SetDefault("node.ensureSingleInstance", false);
  cfg->SetDefault("gc.enabled", true);
  cfg->SetDefault("remoteRPCEndpoint", program.DefaultEndpoint());
  // Runs last, so a program can replace a shell value such as rpc.maxConnections 200.
  if (program.register_defaults) program.register_defaults(cfg);
}

}  // namespace corvex::shell
