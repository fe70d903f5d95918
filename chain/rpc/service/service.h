// NimbarNodeRPCService: the chain node's JSON-RPC service, registered as "ombrel".
//
// It answers version, status and peer questions, gives the node's summary for staking
// and runs the wallet: mnemonic import and export, export as a key file, password
// change, account lookup, sends, and signing a personal message with the node key.
// Failures are the call's error, which the codec sends as code -32000 with the text.
//
// The wallet methods (import, export, key-file export, password change, send) and
// WalletSign are served only to local callers (local_caller.h); the others to anyone.
// The node key (the uptime miner's; GetStatus's address, WalletSign, the summary) and
// the wallet key (derived from the wallet's mnemonic; the wallet methods) are two keys.
//
// The wallet methods are the ones the relay node serves as well (wallet_methods.h), set
// for this node: sends are signed for genesis.chainID, the chain work of WalletGetAccount
// and WalletSend is waited for at most rpc.timeoutSecs seconds (both read at each call),
// and a failed account lookup is logged on the "rpc" logger.
//
// The lifecycle members (wait group, context, cancel operation, stopped flag) belong to
// the server shell that serves the service.
//
// Thread safety: methods are called in parallel by the RPC server. The collaborators
// must outlive the service; its destructor waits for the worker tasks still running.
#pragma once

#include <atomic>
#include <memory>

#include "chain/blockchain/chain.h"
#include "chain/dispatcher/dispatcher.h"
#include "chain/rpc/client/calls.h"
#include "chain/rpc/service/records.h"
#include "chain/rpc/service/wallet_methods.h"
#include "chain/uptime/uptime_miner.h"
#include "chain/wallet/wallet.h"
#include "platform/config/reader.h"
#include "platform/rpc/server.h"
#include "platform/sync/context.h"
#include "platform/sync/waitgroup.h"

namespace corvex::rpc::service {

inline constexpr const char* kServiceName = "ombrel";

// The wallet methods' settings for this node over cfg.
WalletMethods::Options NodeWalletOptions(const config::Reader* cfg);

class NimbarNodeRPCService {
 public:
  NimbarNodeRPCService(dispatcher::Dispatcher* dispatcher, blockchain::Chain* chain,
                       uptime::UptimeMiner* miner, wallet::Wallet* wallet,
                       std::shared_ptr<client::Client> client,
                       config::Reader* cfg = &config::Global());
  NimbarNodeRPCService(const NimbarNodeRPCService&) = delete;
  NimbarNodeRPCService& operator=(const NimbarNodeRPCService&) = delete;

  // The eleven methods, the six of wallet_methods_ among them, for registering under
  // kServiceName.
  netrpc::Service Methods();

  Status GetVersion(const NoArgs&, GetVersionResult* r);
  Status GetStatus(const NoArgs&, GetStatusResult* r);
  Status GetPeers(const GetPeersArgs& a, GetPeersResult* r);
  Status GetNimbarNodeSummary(const NoArgs&, GetNimbarNodeSummaryResult* r);
  Status WalletSign(const WalletSignArgs& a, WalletSignResult* r);

  // Lifecycle, for the server shell.
  sync::WaitGroup wg;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::atomic<bool> stopped{false};

 private:
  dispatcher::Dispatcher* const dispatcher_;
  blockchain::Chain* const chain_;
  uptime::UptimeMiner* const miner_;
  WalletMethods wallet_methods_;  // last, so its workers are joined first
};

}  // namespace corvex::rpc::service
