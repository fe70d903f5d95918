// The pruning model (prune_model_test_util.h) over a fixed set of random runs; the fuzz
// target trie_prune_model runs it on many more.
#include <gtest/gtest.h>

#include <random>

#include "chain/store/trie/prune_model_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::trie {
namespace {

TEST(TriePruneModel, NoReadOfAKeptVersionEverMisses) {
  int exact = 0;
  constexpr uint32_t kSeeds = 30;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> ops(600);
    for (auto& b : ops) b = static_cast<uint8_t>(rng());
    testkit::TempDir dir;
    testutil::PruneModel model(dir.str());
    EXPECT_EQ(model.Run(ops), "") << "seed " << seed;
    exact += !model.remade();
  }
  RecordProperty("runs_checked_for_an_empty_store", exact);
  EXPECT_GE(exact, 8) << "too few runs where the end could check for an empty store";
}

}  // namespace
}  // namespace corvex::trie
