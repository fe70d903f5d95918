// Shared pieces of the uptime miner's tests: a fixed node key, blocks of the test chain,
// and a miner wired to a real chain store and a dispatcher over a FakeNetwork.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <tuple>
#include <vector>

#include "chain/blockchain/chain_test_util.h"
#include "chain/config/node_defaults.h"
#include "chain/dispatcher/dispatcher.h"
#include "chain/p2p/fake_network_test_util.h"
#include "chain/uptime/uptime_miner.h"

namespace corvex::uptime::testutil {

inline crypto::PrivateKey NodeKey(uint8_t fill = 0x11) {
  std::vector<uint8_t> raw(32, fill);
  auto k = crypto::PrivateKeyFromBytes(raw);
  EXPECT_TRUE(k);
  return k ? *k : crypto::PrivateKey();
}

// The key that signs the test chain's blocks.
inline crypto::PrivateKey ProposerKey() { return NodeKey(0x22); }

// Makes `proposer` the block's proposer and signs it.
inline std::shared_ptr<core::Block> Signed(std::shared_ptr<core::Block> b,
                                           const crypto::PrivateKey& proposer = ProposerKey()) {
  b->BlockHeader->Proposer = proposer.PublicKey().Address();
  auto sig = proposer.Sign(b->SignBytes());
  EXPECT_TRUE(sig);
  if (sig) b->SetSignature(*sig);
  return b;
}

// A signed block of the test chain at `height` (Timestamp 1700000000 + height), made
// distinct by salt.
inline std::shared_ptr<core::Block> BlockAt(uint64_t height, uint64_t salt = 0) {
  return Signed(blockchain::testutil::MakeBlock(height, common::Hash{}, salt));
}

struct MinerRig {
  explicit MinerRig(std::chrono::milliseconds period = std::chrono::hours(1),
                    int64_t queueSize = 512) {
    chainconfig::RegisterNodeDefaults(&cfg);
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context::Background());
    cfg.Set("consensus.messageQueueSize", queueSize);
    UptimeMiner::Options opts;
    opts.cfg = &cfg;
    opts.roundPeriod = [period] { return period; };
    miner = std::make_unique<UptimeMiner>(NodeKey(), store.chain.get(), &dispatcher, opts);
  }
  ~MinerRig() {
    cancel();
    miner.reset();
  }
  void Start() { EXPECT_TRUE(miner->Start(ctx)); }
  // Every vote broadcast so far, in order.
  std::vector<p2p::FakeNetwork::Sent> VoteBroadcasts() {
    std::vector<p2p::FakeNetwork::Sent> out;
    for (auto& r : net->Records()) {
      if (r.message.ChannelID == common::ChannelIDOstrelVote) out.push_back(r);
    }
    return out;
  }

  config::Reader cfg;
  blockchain::testutil::Store store;
  std::shared_ptr<p2p::FakeNetwork> net = std::make_shared<p2p::FakeNetwork>("0xSelf");
  dispatcher::Dispatcher dispatcher{net, nullptr, &cfg};
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::unique_ptr<UptimeMiner> miner;
};

}  // namespace corvex::uptime::testutil
