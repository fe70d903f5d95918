/*
 * Registers the trie metrics on the first call and hands out the same struct from then on.
 */
#include "chain/store/trie/trie_metrics.h"

namespace corvex::trie {

const TrieMetrics& Metrics() {
  // Never destroyed: nodes may be unloaded while the process ends.
  static const TrieMetrics* m = [] {
    // This initialiser runs once even when threads race to it; the others wait until it returns,
    // so none sees a half-filled struct.
    auto* x = new TrieMetrics();
    x->flushTime = metrics::NewRegisteredResettingTimer("trie/memcache/flush/time");
    x->flushNodes = metrics::NewRegisteredMeter("trie/memcache/flush/nodes");
    x->flushSize = metrics::NewRegisteredMeter("trie/memcache/flush/size");
    x->gcTime = metrics::NewRegisteredResettingTimer("trie/memcache/gc/time");
    x->gcNodes = metrics::NewRegisteredMeter("trie/memcache/gc/nodes");
    x->gcSize = metrics::NewRegisteredMeter("trie/memcache/gc/size");
    x->commitTime = metrics::NewRegisteredResettingTimer("trie/memcache/commit/time");
    x->commitNodes = metrics::NewRegisteredMeter("trie/memcache/commit/nodes");
    x->commitSize = metrics::NewRegisteredMeter("trie/memcache/commit/size");
    // The test looks up all eleven names as spelled here, so a renamed metric must change there
    // too.
    x->cacheMiss = metrics::NewRegisteredCounter("trie/cachemiss");
    x->cacheUnload = metrics::NewRegisteredCounter("trie/cacheunload");
    return x;
  }();
  return *m;
}

}  // namespace corvex::trie
