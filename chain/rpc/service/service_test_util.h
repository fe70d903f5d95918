// The "ombrel" service wired to real parts: an uptime miner, dispatcher and chain store
// over a fake network (the miner's test rig), a wallet over LevelDB, and a chain RPC
// client; calls go through the JSON-RPC codec's HTTP handler (wallet_methods_test_util.h)
// with a chosen peer address and Origin, as the server shell hands them over.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "chain/rpc/service/service.h"
#include "chain/rpc/service/wallet_methods_test_util.h"
#include "chain/uptime/uptime_test_util.h"
#include "chain/wallet/wallet_test_util.h"

namespace corvex::rpc::service::testutil {

struct ServiceRig : JsonRpcRig {
  explicit ServiceRig(std::shared_ptr<client::Client> c) : JsonRpcRig(kServiceName) {
    miner.cfg.Set("rpc.timeoutSecs", int64_t{60});
    service = std::make_unique<NimbarNodeRPCService>(&miner.dispatcher, miner.store.chain.get(),
                                                     miner.miner.get(), wallet.wallet.get(),
                                                     std::move(c), &miner.cfg);
    EXPECT_TRUE(server.Register(kServiceName, service->Methods()));
  }
  ~ServiceRig() override { service.reset(); }

  uptime::testutil::MinerRig miner;
  wallet::testutil::WalletRig wallet;
  std::unique_ptr<NimbarNodeRPCService> service;  // last: goes first
};

}  // namespace corvex::rpc::service::testutil
