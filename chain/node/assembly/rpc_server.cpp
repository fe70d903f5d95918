/*
 * Puts the methods of a service over the node's components into a request/reply server, and that
 * server behind a shell. Each layer is handed the one before it, so they are built in this order
 * and taken down in reverse.
 */
#include "chain/node/assembly/rpc_server.h"

#include "chain/rpc/client/client.h"

namespace corvex::node {

std::unique_ptr<NimbarNodeRPCServer> NimbarNodeRPCServer::NewNimbarNodeRPCServer(
    dispatcher::Dispatcher* dispatcher, blockchain::Chain* chain, uptime::UptimeMiner* miner,
    wallet::Wallet* wallet, config::Reader* cfg) {
  std::unique_ptr<NimbarNodeRPCServer> s(new NimbarNodeRPCServer());
  auto client = rpc::client::NewClient(cfg->GetString("corvex.rpc_endpoint"));
  s->service_ = std::make_unique<rpc::service::NimbarNodeRPCService>(dispatcher, chain, miner,
                                                                     wallet, client, cfg);
  s->rpc_ = std::make_unique<netrpc::Server>();
  if (auto st = s->rpc_->Register(rpc::service::kServiceName, s->service_->Methods()); !st) {
    return nullptr;  // a fresh server holds no service yet
  }
  s->shell_ = std::make_unique<rpc::shell::RpcServerShell>(s->rpc_.get(), cfg);
  return s;
}

// service_ goes last, in the member destruction that follows, so it outlives the server holding
// its methods.
NimbarNodeRPCServer::~NimbarNodeRPCServer() {
  shell_.reset();
  rpc_.reset();
}

}  // namespace corvex::node
