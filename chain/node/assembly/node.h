// Node: the chain node's long-lived components, built from what the start command
// prepared and started in a fixed order.
//
// NewNode builds, in order: a KVStore over the main database, the chain store over it
// with the root block, the dispatcher over the messenger (its libp2p slot empty), the
// uptime miner, the sync manager (which registers its channels with the messenger) and,
// when rpc.enabled is set, the JSON-RPC server. Start starts the miner, the sync manager
// and the dispatcher (which starts the messenger; its error is not reported), so that the
// consumers drain their queues before any peer connects; then takes the single-instance
// lock when node.ensureSingleInstance is set, and last starts the RPC server. Every
// component stops when the context given to Start ends.
//
// Thread contract: NewNode and Start on one thread. The messenger, the database and the
// wallet must outlive the node; the node owns the rest. The destructor stops and joins
// the components in the reverse order of their start.
#pragma once

#include <memory>
#include <string>

#include "chain/blockchain/chain.h"
#include "chain/core/block.h"
#include "chain/crypto/keys/keys.h"
#include "chain/dispatcher/dispatcher.h"
#include "chain/netsync/sync_manager.h"
#include "chain/node/assembly/rpc_server.h"
#include "chain/p2p/network.h"
#include "chain/store/database/database.h"
#include "chain/store/kvstore/kvstore.h"
#include "chain/uptime/uptime_miner.h"
#include "chain/wallet/wallet.h"
#include "platform/config/reader.h"
#include "platform/sync/context.h"
#include "shell/single_instance.h"

namespace corvex::node {

// What the lock's failure reads as, for the start command to end with.
extern const Error ErrFailedToStart;  // "Failed to start node!"

struct Params {
  std::string ChainID;
  crypto::PrivateKey PrivateKey;
  std::shared_ptr<core::Block> Root;
  std::shared_ptr<p2p::Network> Network;
  database::Database* DB = nullptr;
  wallet::Wallet* Wallet = nullptr;
};

class Node {
 public:
  static std::unique_ptr<Node> NewNode(Params params, config::Reader* cfg = &config::Global());
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Fails with ErrFailedToStart (the listen error as its cause) when the single-instance
  // lock is held elsewhere; the components started before it keep running.
  Status Start(const sync::Context& ctx);

  std::shared_ptr<p2p::Network> Messenger;
  std::unique_ptr<kvstore::KVStore> Store;
  std::unique_ptr<blockchain::Chain> Chain;
  std::unique_ptr<dispatcher::Dispatcher> Dispatcher;
  std::unique_ptr<uptime::UptimeMiner> UptimeMiner;
  std::shared_ptr<netsync::SyncManager> SyncManager;
  std::unique_ptr<NimbarNodeRPCServer> RPC;  // null unless rpc.enabled

 private:
  explicit Node(config::Reader* cfg) : cfg_(cfg) {}

  config::Reader* const cfg_;
  std::unique_ptr<shell::SingleInstanceGuard> guard_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
};

}  // namespace corvex::node
