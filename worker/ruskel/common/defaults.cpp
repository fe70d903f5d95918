#include "worker/ruskel/common/defaults.h"

#include <vector>

namespace corvex::worker::ruskel::common {
namespace {

// The public chain RPC endpoint; read by nothing in Ruskel. A reserved name that never
// resolves, as in the chain node's table.
constexpr const char* kChainRPCEndpoint = "https://rpc.corvex.invalid/rpc";

const std::vector<Default>& Table() {
  static const auto* table = new std::vector<Default>{
      {"node.type", 2},
      {"node.ensureSingleInstance", false},
      {"url.workerAPIUrl", "http://localhost:7071"},
      {"data.path", ""},
      {"blender.path", ""},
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
      {"rpc.enabled", true},
      {"rpc.address", "127.0.0.1"},
      {"rpc.port", "17936"},  // text, not a number
      {"listener.port", "18877"},
      {"rpc.maxConnections", 200},
      {"rpc.timeoutSecs", 60},
      {"log.levels", "*:debug"},
      {"log.printSelfID", false},
      {"gc.enabled", true},
      {"sentry.dsn", kDefaultSentryDsn},
  };
  return *table;
}

}  // namespace

std::span<const Default> Defaults() { return Table(); }

void RegisterDefaults(config::Reader* reader) {
  for (const auto& d : Table()) reader->SetDefault(d.key, d.value);
}

}  // namespace corvex::worker::ruskel::common
