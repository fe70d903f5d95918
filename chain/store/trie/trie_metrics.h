// The trie package's metrics in the default registry: the node database's resetting
// timers and meters "trie/memcache/{flush,gc,commit}/{time,nodes,size}" (Cap, Dereference
// and Commit), and the counters "trie/cachemiss" (one per node a trie loads from its
// database) and "trie/cacheunload" (one per node the hasher unloads from memory).
//
// A program calls RegisterMetrics at start, after it has read the metrics switch
// (metrics/enabled.h), so that a registry report lists all eleven whether or not the
// process ever makes a trie or a node database. Without that call the first use makes
// them. Either way they are made once, in the order above.
//
// Thread safety: any thread; the first call makes them.
#pragma once

#include <memory>

#include "chain/metrics/counter.h"
#include "chain/metrics/meter.h"
#include "chain/metrics/resetting_timer.h"

namespace corvex::trie {

struct TrieMetrics {
  std::shared_ptr<metrics::ResettingTimer> flushTime;
  std::shared_ptr<metrics::Meter> flushNodes, flushSize;
  std::shared_ptr<metrics::ResettingTimer> gcTime;
  std::shared_ptr<metrics::Meter> gcNodes, gcSize;
  std::shared_ptr<metrics::ResettingTimer> commitTime;
  std::shared_ptr<metrics::Meter> commitNodes, commitSize;
  std::shared_ptr<metrics::Counter> cacheMiss, cacheUnload;
};

// The package's metrics, made and registered on the first call.
const TrieMetrics& Metrics();
// Makes and registers them now.
inline void RegisterMetrics() { (void)Metrics(); }

}  // namespace corvex::trie
