// Trie::Commit and Trie::Prune on a real LevelDB store.
#include <gtest/gtest.h>

#include "chain/store/trie/node_database_test_util.h"

namespace corvex::trie {
namespace {

using testutil::Bytes;
using testutil::Pairs;
using testutil::Store;

TEST(TrieCommit, EmptyAndUnchangedTries) {
  Store s;
  Trie t = testutil::OpenTrie(emptyRoot, s.nodes);
  auto root = t.Commit(nullptr);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, emptyRoot);
  EXPECT_TRUE(s.nodes->Nodes().empty());
  EXPECT_EQ(t.cachegen(), 1) << "the generation moves on even for an empty trie";

  testutil::Fill(t, testutil::RandomPairs(100, 1));
  auto first = t.Commit(nullptr);
  ASSERT_TRUE(first);
  const size_t cached = s.nodes->Nodes().size();
  ASSERT_TRUE(s.nodes->Commit(*first, false));
  auto again = t.Commit(nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(s.nodes->Nodes().empty()) << "clean nodes are not inserted again";
  EXPECT_GT(cached, 0u);
  EXPECT_EQ(t.cachegen(), 3);
  EXPECT_EQ(*first, t.Hash());
}

TEST(TrieCommit, LeafCallbackSeesEveryStoredValue) {
  Store s;
  Trie t = testutil::OpenTrie(emptyRoot, s.nodes);
  // Long values: every leaf is stored on its own, so each value reaches the callback
  // with the hash of its leaf.
  Pairs pairs;
  for (uint8_t i = 0; i < 40; ++i) pairs[Bytes{i, 7}] = Bytes(40, i);
  testutil::Fill(t, pairs);
  std::map<Bytes, common::Hash> seen;
  auto root = t.Commit([&](std::span<const uint8_t> leaf, const common::Hash& parent) -> Status {
    seen[Bytes(leaf.begin(), leaf.end())] = parent;
    return {};
  });
  ASSERT_TRUE(root);
  ASSERT_EQ(seen.size(), pairs.size());
  for (const auto& [value, parent] : seen) {
    auto enc = s.nodes->Node(parent);
    ASSERT_TRUE(enc);
    EXPECT_NE(std::search(enc->begin(), enc->end(), value.begin(), value.end()), enc->end());
  }
}

TEST(TriePrune, OldVersionGoesAndTheKeptVersionReadsWhole) {
  // The old version is pruned both through the trie object that committed it (its nodes
  // in memory) and through one opened again from disk (its nodes loaded by hash).
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "old version opened from disk" : "old version in memory");
    Store s;
    Pairs v1 = testutil::RandomPairs(600, 2);
    Trie t1 = testutil::OpenTrie(emptyRoot, s.nodes);
    testutil::Fill(t1, v1);
    common::Hash r1 = testutil::CommitToDisk(t1, *s.nodes);

    // The second version changes, removes and adds a fifth of the keys.
    Trie t2 = testutil::OpenTrie(r1, s.nodes);
    Pairs v2 = v1;
    std::mt19937 rng(3);
    for (auto it = v2.begin(); it != v2.end();) {
      switch (rng() % 15) {
        case 0:
          it->second = Bytes(1 + rng() % 60, static_cast<uint8_t>(rng()));
          ASSERT_TRUE(t2.TryUpdate(it->first, it->second));
          ++it;
          break;
        case 1:
          ASSERT_TRUE(t2.TryDelete(it->first));
          it = v2.erase(it);
          break;
        default:
          ++it;
      }
    }
    for (const auto& [k, v] : testutil::RandomPairs(60, 4, 8)) {
      v2[k] = v;
      ASSERT_TRUE(t2.TryUpdate(k, v));
    }
    common::Hash r2 = testutil::CommitToDisk(t2, *s.nodes);
    ASSERT_NE(r1, r2);

    Trie old = reopened ? testutil::OpenTrie(r1, s.Reopen()) : std::move(t1);
    size_t values = 0;
    ASSERT_TRUE(old.Prune([&](std::span<const uint8_t>) { return ++values, true; }));
    EXPECT_GT(values, 0u) << "leaf values reach the callback";

    Trie kept = testutil::OpenTrie(r2, s.Reopen());
    testutil::Walk w = testutil::WalkAll(kept);
    ASSERT_TRUE(w.err.ok()) << w.err.message();
    EXPECT_EQ(w.leaves.size(), v2.size());
    EXPECT_TRUE(Pairs(w.leaves.begin(), w.leaves.end()) == v2) << "the kept values differ";
    // Nothing but the kept version is left on disk.
    EXPECT_EQ(s.DiskKeys(), w.hashes);
    EXPECT_FALSE(s.disk->Has(r1).value());
    // Every node left is counted once: the kept version can be pruned in turn.
    ASSERT_TRUE(kept.Prune(nullptr));
    EXPECT_TRUE(s.DiskKeys().empty());
  }
}

// The commit-and-prune table. A is a 64-key trie committed to disk; B is A with eight
// values changed, hashed into the cache and, after the row's Cap, committed. Then A is
// pruned (with the row's disk delete failing, and pruned again after it). Whatever the
// row, B reads whole, every one of its nodes is counted exactly once, and nothing of A is
// left; pruning B in turn then empties both stores.
TEST(TriePrune, CommitAndPruneTable) {
  enum class CapStep { kNone, kZero, kHalf };
  constexpr int kLastDelete = -1;  // the last delete of the walk: A's root
  struct Row {
    const char* name;
    CapStep cap;
    int failDelete;  // the delete of A's pruning that fails (1 the first); 0 for none
  } rows[] = {
      {"no Cap", CapStep::kNone, 0},
      {"Cap(0) before B's commit", CapStep::kZero, 0},
      {"Cap to half before B's commit", CapStep::kHalf, 0},
      {"the first delete fails", CapStep::kNone, 1},
      {"the second delete fails", CapStep::kNone, 2},
      {"the third delete fails", CapStep::kNone, 3},
      {"the root's delete fails", CapStep::kNone, kLastDelete},
      {"Cap(0), then the third delete fails", CapStep::kZero, 3},
      {"Cap to half, then the second delete fails", CapStep::kHalf, 2},
  };
  Pairs a, b;
  for (uint8_t i = 0; i < 64; ++i) a[makeHashNode(Bytes{i}).Bytes()] = Bytes(40, i);
  b = a;
  for (auto it = b.begin(); it != b.end(); std::advance(it, 8)) {
    it->second = Bytes(40, static_cast<uint8_t>(it->second[0] + 100));
  }

  // A row's failed assertion ends that row only.
  auto run = [&](const Row& row) {
    Store s;
    testutil::FailingDisk failing(s.disk.get());
    auto db = std::make_shared<Database>(&failing);
    Trie ta = testutil::OpenTrie(emptyRoot, db);
    testutil::Fill(ta, a);
    const common::Hash ra = testutil::CommitToDisk(ta, *db);
    const std::set<Bytes> nodesA = s.DiskKeys();

    Trie tb = testutil::OpenTrie(ra, db);
    testutil::Fill(tb, b);
    auto rb = tb.Commit(nullptr);
    ASSERT_TRUE(rb);
    const size_t cachedB = db->Nodes().size();
    ASSERT_GT(cachedB, 8u);
    if (row.cap == CapStep::kZero) {
      ASSERT_TRUE(db->Cap(StorageSize{0}));
      ASSERT_TRUE(db->Nodes().empty());
    } else if (row.cap == CapStep::kHalf) {
      ASSERT_TRUE(db->Cap(StorageSize{db->Size().first.bytes / 2}));
      ASSERT_GT(db->Nodes().size(), 0u);
      ASSERT_LT(db->Nodes().size(), cachedB - 1) << "Cap wrote too little to matter";
    }
    ASSERT_TRUE(db->Commit(*rb, false));

    // B as it must stay: read through a node database with an empty cache, from disk alone.
    auto readB = [&](const char* step) {
      SCOPED_TRACE(step);
      Trie kept = testutil::OpenTrie(*rb, std::make_shared<Database>(s.disk.get()));
      testutil::Walk w = testutil::WalkAll(kept);
      EXPECT_TRUE(w.err.ok()) << "B lost nodes: " << w.err.message();
      EXPECT_TRUE(Pairs(w.leaves.begin(), w.leaves.end()) == b) << "B's values differ";
      return w.hashes;
    };
    const std::set<Bytes> nodesB = readB("before the pruning");
    std::set<Bytes> onlyA;  // what pruning A must delete
    std::set_difference(nodesA.begin(), nodesA.end(), nodesB.begin(), nodesB.end(),
                        std::inserter(onlyA, onlyA.begin()));
    ASSERT_GE(onlyA.size(), 9u) << "the root and a node on each changed path";

    Trie oldA = testutil::OpenTrie(ra, std::make_shared<Database>(&failing));
    if (row.failDelete != 0) {
      const int fail =
          row.failDelete == kLastDelete ? static_cast<int>(onlyA.size()) : row.failDelete;
      const int deletes = failing.deletes;
      failing.failDelete = fail;
      Status st = oldA.Prune(nullptr);
      ASSERT_FALSE(st) << "the delete did not fail";
      EXPECT_EQ(st.error().message(), "disk full");
      EXPECT_EQ(failing.deletes - deletes, fail) << "the walk goes on after a failure";
      readB("after the failed pruning");
    }
    ASSERT_TRUE(oldA.Prune(nullptr));
    EXPECT_EQ(readB("after the pruning"), s.DiskKeys()) << "records of A are left";
    for (const Bytes& h : nodesB) {
      auto count = s.disk->CountReference(h);
      ASSERT_TRUE(count) << fmt::format("{:x} has no count", common::BytesToHash(h));
      EXPECT_EQ(*count, 1) << fmt::format("{:x}", common::BytesToHash(h));
    }
    for (const Bytes& h : onlyA) {
      auto count = s.disk->CountReference(h);
      EXPECT_FALSE(count) << fmt::format("A's {:x} keeps a count", common::BytesToHash(h));
    }

    Trie kept = testutil::OpenTrie(*rb, std::make_shared<Database>(s.disk.get()));
    ASSERT_TRUE(kept.Prune(nullptr));
    EXPECT_TRUE(s.DiskKeys().empty());
    EXPECT_TRUE(s.RefKeys().empty()) << "count records are left";
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run(row);
  }
}

TEST(TriePrune, NodesWrittenByCapSurviveThePruningOfAVersionSharingThem) {
  testutil::Store s;
  Pairs v1 = testutil::RandomPairs(400, 8);
  Trie t = testutil::OpenTrie(emptyRoot, s.nodes);
  testutil::Fill(t, v1);
  auto r1 = t.Commit(nullptr);
  ASSERT_TRUE(r1);
  // The cache goes to disk before the version is committed.
  ASSERT_TRUE(s.nodes->Cap(StorageSize{0}));
  ASSERT_TRUE(s.nodes->Commit(*r1, false));
  Trie old = testutil::OpenTrie(*r1, s.Reopen());

  Pairs v2 = v1;
  auto it = v2.begin();
  for (int i = 0; i < 20; ++i, std::advance(it, 7)) it->second = Bytes(50, static_cast<uint8_t>(i));
  Trie t2 = testutil::OpenTrie(*r1, s.nodes);
  testutil::Fill(t2, v2);
  common::Hash r2 = testutil::CommitToDisk(t2, *s.nodes);

  ASSERT_TRUE(old.Prune(nullptr));
  Trie kept = testutil::OpenTrie(r2, s.Reopen());
  testutil::Walk w = testutil::WalkAll(kept);
  ASSERT_TRUE(w.err.ok()) << "pruning the old version took nodes of the kept one: "
                          << w.err.message();
  EXPECT_TRUE(Pairs(w.leaves.begin(), w.leaves.end()) == v2);
}

TEST(TriePrune, SharedRootLosesOneReference) {
  Store s;
  Trie t = testutil::OpenTrie(emptyRoot, s.nodes);
  testutil::Fill(t, testutil::RandomPairs(200, 5));
  common::Hash root = testutil::CommitToDisk(t, *s.nodes);
  ASSERT_TRUE(s.nodes->Commit(root, false));  // a second version with the same root
  ASSERT_EQ(*s.disk->CountReference(root), 2);
  const auto before = s.DiskKeys();
  ASSERT_TRUE(t.Prune(nullptr));
  EXPECT_EQ(*s.disk->CountReference(root), 1);
  EXPECT_EQ(s.DiskKeys(), before);
}

TEST(TriePrune, NothingToDoForHashReferencesAndUncountedNodes) {
  Store s;
  Pairs pairs = testutil::RandomPairs(200, 6);
  {
    // A root held only as its hash (every clean node unloaded by the second commit).
    Trie t = testutil::OpenTrie(emptyRoot, s.nodes);
    testutil::Fill(t, pairs);
    common::Hash root = testutil::CommitToDisk(t, *s.nodes);
    ASSERT_TRUE(t.Commit(nullptr));
    ASSERT_EQ(t.root()->kind(), NodeKind::kHash);
    const auto before = s.DiskKeys();
    ASSERT_TRUE(t.Prune(nullptr));
    EXPECT_EQ(s.DiskKeys(), before);
    EXPECT_EQ(*s.disk->CountReference(root), 1);
  }
  {
    // A child without a count is passed over with all below it; its siblings are pruned.
    Trie t = testutil::OpenTrie(emptyRoot, s.Reopen());
    Pairs other = testutil::RandomPairs(300, 7);
    testutil::Fill(t, other);
    common::Hash root = testutil::CommitToDisk(t, *s.nodes);
    Trie back = testutil::OpenTrie(root, s.Reopen());
    const FullNode* top = asFull(back.root());
    ASSERT_EQ(back.root()->kind(), NodeKind::kFull);
    std::vector<common::Hash> kids;
    for (size_t i = 0; i < 16; ++i) {
      if (top->Children[i] && top->Children[i]->kind() == NodeKind::kHash) {
        kids.push_back(asHash(top->Children[i])->hash);
      }
    }
    ASSERT_GE(kids.size(), 2u);
    // Wiping a count needs a delete and a put of the value again.
    Bytes enc = s.disk->Get(kids[0]).value();
    ASSERT_TRUE(s.disk->Delete(kids[0]));
    ASSERT_TRUE(s.disk->Put(kids[0], enc));
    ASSERT_TRUE(back.Prune(nullptr));
    EXPECT_TRUE(s.disk->Has(kids[0]).value());
    EXPECT_FALSE(s.disk->Has(kids[1]).value());
    EXPECT_FALSE(s.disk->Has(root).value());
  }
}

}  // namespace
}  // namespace corvex::trie
