// Molvane, the launcher: its command line and node around the program supervisor, with the
// "molvane" JSON-RPC service on the node's RPC server.
#include <memory>

#include "chain/log/logger.h"
#include "chain/rpc/service/version.h"
#include "launcher/cmds.h"
#include "launcher/rpc/service.h"
#include "launcher/supervision/launcher.h"
#include "platform/proc/allocator.h"

int main(int argc, char** argv) {
  using namespace corvex;
  proc::ReturnLargeBlocks();
  log::EndProcessOnUncaughtPanic();
  launcher::LauncherParts parts;
  parts.new_launcher = launcher::supervision::SupervisorFactory();
  parts.register_services = [](netrpc::Server* server, launcher::Supervisor*) -> Status {
    // The service lives as long as the process: the node's server may call it until exit.
    static std::unique_ptr<launcher::rpc::MolvaneRPCService> service;
    launcher::rpc::ServiceSettings settings;
    settings.ombrel_rpc_port = static_cast<uint16_t>(config::Global().GetInt("ombrel.rpcPort"));
    settings.git_hash = rpc::service::BuildGitHash();
    settings.timestamp = rpc::service::BuildTimestamp();
    service = std::make_unique<launcher::rpc::MolvaneRPCService>(std::move(settings));
    return server->Register("molvane", service->Methods());
  };
  return launcher::Main(argc, argv, parts);
}
