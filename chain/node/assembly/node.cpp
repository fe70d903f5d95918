/*
 * Wires the node's components together through raw pointers, so each is built after those it
 * borrows. Start derives one cancellable context and passes it to the components it starts; the
 * destructor cancels it, then stops and joins them. A failed Start undoes nothing itself and
 * leaves that to the destructor.
 */
#include "chain/node/assembly/node.h"

#include <utility>

namespace corvex::node {

const Error ErrFailedToStart("Failed to start node!");

std::unique_ptr<Node> Node::NewNode(Params params, config::Reader* cfg) {
  std::unique_ptr<Node> n(new Node(cfg));
  // Copied, not moved, because the dispatcher and sync manager below still read params.Network.
  n->Messenger = params.Network;
  n->Store = std::make_unique<kvstore::KVStore>(params.DB);
  n->Chain = blockchain::Chain::NewChain(params.ChainID, n->Store.get(), params.Root);
  n->Dispatcher = std::make_unique<dispatcher::Dispatcher>(params.Network, nullptr, cfg);
  uptime::UptimeMiner::Options miner_options;
  miner_options.cfg = cfg;
  n->UptimeMiner = std::make_unique<uptime::UptimeMiner>(params.PrivateKey, n->Chain.get(),
                                                         n->Dispatcher.get(), miner_options);
  netsync::SyncManager::Options sync_options;
  sync_options.cfg = cfg;
  n->SyncManager = netsync::SyncManager::NewSyncManager(n->Chain.get(), n->UptimeMiner.get(),
                                                        params.Network.get(), n->Dispatcher.get(),
                                                        n->UptimeMiner.get(), sync_options);
  if (cfg->GetBool("rpc.enabled")) {
    n->RPC = NimbarNodeRPCServer::NewNimbarNodeRPCServer(n->Dispatcher.get(), n->Chain.get(),
                                                         n->UptimeMiner.get(), params.Wallet, cfg);
  }
  return n;
}

Node::~Node() {
  // Empty if Start never ran, and calling an empty function would throw.
  if (cancel_) cancel_();
  // Goes first because it borrows the dispatcher, chain and miner.
  RPC.reset();
  guard_.reset();
  if (Dispatcher) {
    Dispatcher->Stop();
    Dispatcher->Wait();
  }
  if (SyncManager) {
    SyncManager->Stop();
    SyncManager->Wait();
  }
  // Last, since the sync manager holds pointers to it; null only if NewNode threw partway.
  if (UptimeMiner) {
    UptimeMiner->Stop();
    UptimeMiner->Wait();
  }
}

Status Node::Start(const sync::Context& ctx) {
  auto [c, cancel] = sync::WithCancel(ctx);
  ctx_ = c;
  // Stored before anything starts, so the destructor can cancel even after an early return.
  cancel_ = cancel;
  if (auto st = UptimeMiner->Start(ctx_); !st) return st;
  if (auto st = SyncManager->Start(ctx_); !st) return st;
  (void)Dispatcher->Start(ctx_);
  if (cfg_->GetBool("node.ensureSingleInstance")) {
    guard_ = std::make_unique<shell::SingleInstanceGuard>();
    if (auto st = guard_->Take(); !st) {
      guard_.reset();
      return Fail(Error::OfKind(ErrFailedToStart, ErrFailedToStart.message(), st.error()));
    }
  }
  if (RPC) RPC->Start(ctx_);
  return {};
}

}  // namespace corvex::node
