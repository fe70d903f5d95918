/*
 * Registers the chain node's defaults in two layers on one reader: the library table first, then
 * the node's own rows over it. Keys found only in the library table, such as sentrix.roundLength,
 * keep the library's value. The node's table is built on first use, shared by both public
 * functions and not changed afterwards.
 */
#include "chain/config/node_defaults.h"

#include <vector>

#include "chain/config/library_defaults.h"

namespace corvex::chainconfig {

namespace {

// The public chain RPC endpoint that wallet calls reach. A reserved name that never
// resolves stands here until a deployment sets its own endpoint.
constexpr const char* kChainRPCEndpoint = "https://rpc.corvex.invalid/rpc";

// Allocated once and never deleted, so the span from NodeDefaults stays valid until the process
// ends.
const std::vector<NodeDefault>& NodeTable() {
  static const auto* table = new std::vector<NodeDefault>{
      {"node.type", 2},
      {"node.ensureSingleInstance", true},
      {"corvex.rpc_endpoint", kChainRPCEndpoint},
      {"genesis.chainID", "privatenet"},
      {"sync.messageQueueSize", 512},
      {"sync.downloadByHash", false},
      {"sync.downloadByHeader", true},
      {"sync.maxRecentBlockHeightGap", 50},
      {"sync.extraVoteForwardingProbability", 30},
      {"sync.maxVoteCheckpointHeightGap", 100},
      {"sync.maxVoteTimestampGapInSeconds", 3600},
      {"sync.maxVoteRepetitionCount", 10},
      {"storage.levelDBCacheSize", 256},
      {"storage.levelDBHandles", 16},
      {"rpc.enabled", false},
      {"p2p.messageQueueSize", 512},
      {"p2p.name", "Anonymous"},
      {"p2p.port", 7001},
      {"p2p.seeds", ""},
      {"p2p.opt", 0},
      {"p2p.reuseStream", true},
      {"p2p.maxInitiallyAttemptedPeers", 256},
      {"p2p.minNumPeers", 32},
      {"p2p.maxNumPeers", 64},
      {"p2p.maxNumPeersToBroadcast", 64},
      {"p2p.maxNumPersistentPeers", 10},
      {"p2p.bufferPoolSize", 8},
      {"p2p.connectionFIFO", false},
      {"p2p.natMapping", false},
      {"rpc.address", "0.0.0.0"},
      {"rpc.port", "17888"},  // text, not a number
      {"rpc.maxConnections", 200},
      {"rpc.timeoutSecs", 60},
      {"log.levels", "*:debug"},
      {"log.printSelfID", false},
      {"gc.enabled", true},
  };
  return *table;
}

}  // namespace

std::span<const NodeDefault> NodeDefaults() { return NodeTable(); }

void RegisterNodeDefaults(config::Reader* reader) {
  // Must come before the loop, since the later default wins: p2p.port is set to 50001 here and
  // then to 7001. In the other order the node would end up with the library's port.
  RegisterLibraryDefaults(reader);
  // No check for an empty value is needed, as every row of this table has one.
  for (const auto& d : NodeTable()) reader->SetDefault(d.key, d.value);
}

}  // namespace corvex::chainconfig
