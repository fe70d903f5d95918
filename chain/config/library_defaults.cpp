/*
 * Keeps the chain node's and the relay node's defaults side by side in one table and registers one
 * of the two columns in a reader. Both Register functions walk the rows in table order and pass
 * over those whose column holds no value, so such a key stays without a default in that reader.
 * The table is shared, built on first use and not changed afterwards.
 */
#include "chain/config/library_defaults.h"

#include <vector>

namespace corvex::chainconfig {

namespace {

// Nothing in the suite reads metrics.server; a reserved name that never resolves keeps
// a stray reader from reaching anyone.
constexpr const char* kMetricsServer = "metrics.corvex.invalid";

// Each row is key, chain value, relay value; an empty config::Value() means that program has no
// default for the key. The row {"consensus.maxEpochLength", 12, 10} gives the chain node 12 and
// the relay node 10. The vector is allocated once and never deleted, so spans over it stay valid
// even while static objects are destroyed at exit.
const std::vector<LibraryDefault>& Table() {
  static const auto* table = new std::vector<LibraryDefault>{
      {"node.type", 1, 1},
      {"snapshot.force_validate", false, false},
      {"consensus.maxEpochLength", 12, 10},
      {"consensus.minBlockInterval", 6, config::Value()},
      {"consensus.minProposalWait", config::Value(), 6},  // only the relay node's table
      {"consensus.messageQueueSize", 512, 512},
      {"consensus.nimbarNodeVoteQueueSize", 100000, 100000},
      {"consensus.passThroughSentrixVote", false, false},
      {"sync.messageQueueSize", 512, 512},
      {"sync.downloadByHash", false, false},
      {"sync.downloadByHeader", true, true},
      {"storage.stateRollingEnabled", true, config::Value()},
      {"storage.statePruningEnabled", true, true},
      {"storage.statePruningInterval", 16, 16},
      {"storage.statePruningRetainedBlocks", 2048, 2048},
      {"storage.statePruningSkipCheckpoints", true, true},
      {"storage.levelDBCacheSize", 256, 256},
      {"storage.levelDBHandles", 16, 16},
      {"storage.rollingInterval", 14400, config::Value()},
      {"rpc.enabled", false, false},
      {"p2p.messageQueueSize", 512, 512},
      {"p2p.name", "Anonymous", "Anonymous"},
      {"p2p.port", 50001, 50001},
      {"p2p.seeds", "", ""},
      {"p2p.seedPeerOnlyOutbound", false, false},
      {"p2p.opt", 0, 0},
      {"p2p.reuseStream", true, true},
      {"p2p.seedPeerOnly", false, false},
      {"p2p.isBootstrapNode", false, false},
      {"p2p.minNumPeers", 32, 32},
      {"p2p.maxNumPeers", 64, 64},
      {"p2p.maxNumPeersToBroadcast", 64, 64},
      {"p2p.maxNumPersistentPeers", 10, 10},
      {"p2p.bufferPoolSize", 8, 8},
      {"p2p.connectionFIFO", false, false},
      {"p2p.natMapping", false, false},
      {"p2p.maxConnections", 2048, 2048},
      {"rpc.address", "0.0.0.0", "0.0.0.0"},
      {"rpc.port", "16888", "16888"},  // text, not a number
      {"rpc.maxConnections", 200, 200},
      {"rpc.timeoutSecs", 60, 60},
      {"rpc.getBlocksHeavyQueryThreshold", 500, config::Value()},
      {"rpc.maxHeavyGetBlocksQueryCount", 30, config::Value()},
      {"rpc.idleTimeoutSecs", 1, config::Value()},
      {"log.levels", "*:debug", "*:debug"},
      {"log.printSelfID", false, false},
      {"sentrix.roundLength", 30, 30},
      {"metrics.server", kMetricsServer, kMetricsServer},
      {"prof.enabled", false, false},
      {"gc.enabled", true, true},
  };
  return *table;
}

}  // namespace

std::span<const LibraryDefault> LibraryDefaults() { return Table(); }

void RegisterLibraryDefaults(config::Reader* reader) {
  for (const auto& d : Table()) {
    // Only an empty Value is skipped. false, 0 and "" are real defaults and are registered, so
    // p2p.seeds counts as set. Of the 50 rows just consensus.minProposalWait is left out here,
    // which gives 49 keys.
    if (d.value.has_value()) reader->SetDefault(d.key, d.value);
  }
}

void RegisterRelayLibraryDefaults(config::Reader* reader) {
  for (const auto& d : Table()) {
    // Six rows have no relay value, among them consensus.minBlockInterval and
    // storage.rollingInterval, so 44 of the 50 are registered.
    if (d.relay.has_value()) reader->SetDefault(d.key, d.relay);
  }
}

}  // namespace corvex::chainconfig
