// The pruning model (chain/store/trie/prune_model_test_util.h) on arbitrary runs: every
// input spells a run of changes, hashes, Caps, commits, prunings (some with a disk delete
// failing, then pruned again) and reads on a fresh LevelDB store. No read of a version
// that is kept may ever miss a node or a value, and a run that never remade a node ends
// with nothing but the newest version on disk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "chain/store/trie/prune_model_test_util.h"
#include "platform/testkit/testkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Long runs add little that shorter ones do not reach, and cost a store each.
  if (size > 4096) return 0;
  corvex::testkit::TempDir dir;
  corvex::trie::testutil::PruneModel model(dir.str());
  const std::string failure = model.Run(std::span<const uint8_t>(data, size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
