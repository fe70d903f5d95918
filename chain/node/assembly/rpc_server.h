// NimbarNodeRPCServer: the chain node's JSON-RPC service "ombrel" on the RPC server shell.
//
// Construction builds the chain RPC client for corvex.rpc_endpoint (a websocket endpoint
// is dialled now; a failed dial ends the process), the service over the node's
// components, a request/reply server holding it under "ombrel", and the shell that
// serves it (chain/rpc/shell: "/", "/rpc", "/ws", rpc.* settings).
//
// Thread contract: Start once; Wait and stopped from any thread. The components must
// outlive the server; the destructor closes the shell's connections and joins its
// threads.
#pragma once

#include <memory>

#include "chain/rpc/service/service.h"
#include "chain/rpc/shell/shell.h"
#include "platform/config/reader.h"
#include "platform/rpc/server.h"

namespace corvex::node {

class NimbarNodeRPCServer {
 public:
  static std::unique_ptr<NimbarNodeRPCServer> NewNimbarNodeRPCServer(
      dispatcher::Dispatcher* dispatcher, blockchain::Chain* chain, uptime::UptimeMiner* miner,
      wallet::Wallet* wallet, config::Reader* cfg = &config::Global());
  ~NimbarNodeRPCServer();
  NimbarNodeRPCServer(const NimbarNodeRPCServer&) = delete;
  NimbarNodeRPCServer& operator=(const NimbarNodeRPCServer&) = delete;

  // Serves until ctx ends; a listen failure ends the process ("Failed to create listener").
  void Start(const sync::Context& ctx) { shell_->Start(ctx); }
  // Returns once the server has shut down after its context ended.
  void Wait() { shell_->Wait(); }
  bool stopped() const { return shell_->stopped(); }
  rpc::service::NimbarNodeRPCService& service() { return *service_; }
  rpc::shell::RpcServerShell& shell() { return *shell_; }

 private:
  NimbarNodeRPCServer() = default;

  std::unique_ptr<rpc::service::NimbarNodeRPCService> service_;
  std::unique_ptr<netrpc::Server> rpc_;
  std::unique_ptr<rpc::shell::RpcServerShell> shell_;  // last: gone first
};

}  // namespace corvex::node
