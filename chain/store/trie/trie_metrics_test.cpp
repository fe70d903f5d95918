// The package's eleven metrics are in the default registry once a program has registered
// them at start, before any trie or node database exists.
#include "chain/store/trie/trie_metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "chain/metrics/registry.h"

namespace corvex::trie {
namespace {

// In a fresh process: none registered, RegisterMetrics, all eleven. Exits 0 when so.
[[noreturn]] void RegisterInAFreshProcess() {
  const char* const names[] = {"trie/memcache/flush/time",  "trie/memcache/flush/nodes",
                               "trie/memcache/flush/size",  "trie/memcache/gc/time",
                               "trie/memcache/gc/nodes",    "trie/memcache/gc/size",
                               "trie/memcache/commit/time", "trie/memcache/commit/nodes",
                               "trie/memcache/commit/size", "trie/cachemiss",
                               "trie/cacheunload"};
  for (const char* n : names) {
    if (metrics::DefaultRegistry().Get(n)) {
      std::fprintf(stderr, "%s registered before the start\n", n);
      std::_Exit(2);
    }
  }
  RegisterMetrics();
  for (const char* n : names) {
    if (!metrics::DefaultRegistry().Get(n)) {
      std::fprintf(stderr, "%s missing\n", n);
      std::_Exit(3);
    }
  }
  std::_Exit(0);
}

TEST(TrieMetrics, RegisteredAtStartWithoutAnyNodeDatabase) {
  // The threadsafe style runs the child from the start of main, so nothing another test
  // made has registered them already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RegisterInAFreshProcess(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvex::trie
