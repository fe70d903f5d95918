#include "chain/store/trie/iterator.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chain/store/trie/encoding.h"
#include "chain/store/trie/node_database_test_util.h"

namespace corvex::trie {
namespace {

using testutil::Bytes;
using testutil::Pairs;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The order the walk gives leaves in: by key nibbles, a key's end (16) after every nibble,
// so a key comes after the longer keys it starts.
bool WalkOrder(const Bytes& a, const Bytes& b) {
  Nibbles ha = keybytesToHex(a), hb = keybytesToHex(b);
  return std::lexicographical_compare(ha.begin(), ha.end(), hb.begin(), hb.end());
}

// The trie of pairs, in memory or (reopened) on a LevelDB store, where every node past the
// root is loaded by the walk.
struct Fixture {
  testutil::Store store;
  Trie trie;
  Fixture(const Pairs& pairs, bool onDisk) {
    trie = testutil::OpenTrie(emptyRoot, store.nodes);
    testutil::Fill(trie, pairs);
    if (onDisk) {
      common::Hash root = testutil::CommitToDisk(trie, *store.nodes);
      trie = testutil::OpenTrie(root, store.Reopen());
    }
  }
};

// The next leaf at or after the iterator's position, "" at the end.
std::string NextLeafKey(NodeIterator& it) {
  while (it.Next(true)) {
    if (it.Leaf()) return S(it.LeafKey());
  }
  return "";
}

TEST(NodeIterator, NextAndPreviousKeysOfTheVectors) {
  nlohmann::json all = nlohmann::json::parse(
      corvex::testkit::ReadFile(corvex::testkit::VectorPath("trie/trietestnextprev.json")));
  for (bool onDisk : {false, true}) {
    for (const auto& [name, tc] : all.items()) {
      SCOPED_TRACE(name + (onDisk ? " on disk" : " in memory"));
      Pairs pairs;
      for (const auto& k : tc["in"])
        pairs[B(k.get<std::string>())] = B("v:" + k.get<std::string>());
      Fixture f(pairs, onDisk);
      testutil::Walk w = testutil::WalkAll(f.trie);
      ASSERT_EQ(w.leaves.size(), pairs.size());
      for (const auto& t : tc["tests"]) {
        const std::string query = t[0], prev = t[1], next = t[2];
        SCOPED_TRACE("query \"" + query + "\"");
        // Next: from the seek, the first leaf above the query. The walk puts a key after
        // the longer keys it starts ("cat" after "catering"), so the seek may stand on a
        // key below the query in byte order, which is passed over.
        auto it = f.trie.NodeIterator(B(query));
        std::string got = NextLeafKey(*it);
        while (!got.empty() && got <= query) got = NextLeafKey(*it);
        EXPECT_EQ(got, next);
        EXPECT_TRUE(it->Error().ok());
        // Previous: the last leaf of the whole walk before the query.
        std::string before;
        for (const auto& [k, v] : w.leaves) {
          if (S(k) < query) before = S(k);
        }
        EXPECT_EQ(before, prev);
      }
    }
  }
}

TEST(NodeIterator, LeavesComeInKeyOrderWithTheirValues) {
  for (bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "on disk" : "in memory");
    // Short keys from a small alphabet: many keys start others.
    Pairs pairs = testutil::RandomPairs(500, 9, 4);
    Fixture f(pairs, onDisk);
    testutil::Walk w = testutil::WalkAll(f.trie);
    ASSERT_TRUE(w.err.ok()) << w.err.message();
    std::vector<std::pair<Bytes, Bytes>> want(pairs.begin(), pairs.end());
    std::sort(want.begin(), want.end(),
              [](const auto& a, const auto& b) { return WalkOrder(a.first, b.first); });
    ASSERT_EQ(w.leaves.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(w.leaves[i], want[i]) << "leaf " << i;
    }
    // Seeking to a key stands on the first position whose path is not below the key's
    // nibbles: the key's own leaf, or, for a key that starts others, the branch holding
    // its value, after which the longer keys come first.
    for (size_t i = 0; i < want.size(); i += 17) {
      Nibbles target = keybytesToHex(want[i].first);
      target.pop_back();
      size_t j = 0;
      while (j < want.size()) {
        Nibbles h = keybytesToHex(want[j].first);
        if (!std::lexicographical_compare(h.begin(), h.end(), target.begin(), target.end())) break;
        ++j;
      }
      ASSERT_LE(j, i);
      auto it = f.trie.NodeIterator(want[i].first);
      EXPECT_EQ(NextLeafKey(*it), S(want[j].first)) << "seek to leaf " << i;
    }
  }
}

TEST(NodeIterator, PositionsHashesAndParents) {
  Pairs pairs = {{B("do"), B("verb")},
                 {B("dog"), B("puppy")},
                 {B("doge"), B("coin")},
                 {B("horse"), B("stallion")}};
  Fixture f(pairs, true);
  auto it = f.trie.NodeIterator({});
  // The positions so far that lead to the current one, for finding its nearest ancestor
  // with a hash.
  std::vector<std::pair<Bytes, common::Hash>> line;
  std::vector<std::string> leaves;
  int positions = 0;
  while (it->Next(true)) {
    ++positions;
    Bytes path = it->Path();
    SCOPED_TRACE("path " + corvex::testkit::BytesToHex(path));
    while (!line.empty() &&
           !(line.back().first.size() < path.size() &&
             std::equal(line.back().first.begin(), line.back().first.end(), path.begin()))) {
      line.pop_back();
    }
    common::Hash ancestor{};
    for (auto p = line.rbegin(); p != line.rend(); ++p) {
      if (p->second != common::Hash{}) {
        ancestor = p->second;
        break;
      }
    }
    EXPECT_EQ(it->Parent(), ancestor);
    if (positions == 1) {
      EXPECT_TRUE(path.empty());
      EXPECT_EQ(it->Hash(), f.trie.Hash()) << "the root has its hash";
    }
    EXPECT_EQ(it->Leaf(), !path.empty() && path.back() == 16);
    if (it->Leaf()) {
      EXPECT_EQ(it->Hash(), common::Hash{}) << "values have no hash";
      EXPECT_EQ(it->LeafBlob(), pairs.at(it->LeafKey()));
      leaves.push_back(S(it->LeafKey()));
    }
    line.emplace_back(path, it->Hash());
  }
  ASSERT_TRUE(it->Error().ok());
  // "do" ends where "dog" and "doge" go on: its value comes after theirs.
  EXPECT_EQ(leaves, (std::vector<std::string>{"doge", "dog", "do", "horse"}));
  // Each value held by a short node is a second position after that node's.
  EXPECT_GT(positions, 2 * 4);

  auto root = f.trie.NodeIterator({});
  ASSERT_TRUE(root->Next(true));
  EXPECT_FALSE(root->Next(false)) << "skipping the root's children ends the walk";
  EXPECT_TRUE(root->Error().ok());
}

TEST(NodeIterator, Seeks) {
  Pairs pairs = {{B("do"), B("verb")},
                 {B("dog"), B("puppy")},
                 {B("doge"), B("coin")},
                 {B("horse"), B("stallion")}};
  Fixture f(pairs, false);
  {
    auto it = f.trie.NodeIterator(B("horsf"));
    EXPECT_FALSE(it->Next(true)) << "past every key";
    EXPECT_TRUE(it->Error().ok());
  }
  {
    auto it = f.trie.NodeIterator(B("horse"));
    ASSERT_TRUE(it->Next(true));
    ASSERT_TRUE(it->Leaf()) << "a key that starts no other: its value";
    EXPECT_EQ(S(it->LeafKey()), "horse");
  }
  {
    auto it = f.trie.NodeIterator(B("do"));
    ASSERT_TRUE(it->Next(true));
    EXPECT_FALSE(it->Leaf()) << "a key that starts others: the branch holding its value";
    EXPECT_EQ(it->Path(), (Bytes{6, 4, 6, 15}));
  }
  // An empty trie yields its empty root once from the start, nothing from a key.
  Trie empty;
  auto all = empty.NodeIterator({});
  ASSERT_TRUE(all->Next(true));
  EXPECT_TRUE(all->Path().empty());
  EXPECT_EQ(all->Hash(), common::Hash{});
  EXPECT_FALSE(all->Next(true));
  EXPECT_FALSE(empty.NodeIterator(B("a"))->Next(true));
}

TEST(NodeIterator, MissingNodeStopsTheWalkAndIsRetried) {
  Pairs pairs = testutil::RandomPairs(300, 12);
  Fixture f(pairs, true);
  testutil::Walk whole = testutil::WalkAll(f.trie);
  ASSERT_TRUE(whole.err.ok());
  // A leaf whose key starts no other key, and a stored node on its path below the root
  // (the proof of the key lists them root first).
  size_t first = whole.leaves.size() / 2;
  Bytes victim;
  for (; first < whole.leaves.size(); ++first) {
    const Bytes& k = whole.leaves[first].first;
    bool starts = false;
    for (const auto& [other, v] : pairs) {
      starts |= other.size() > k.size() && std::equal(k.begin(), k.end(), other.begin());
    }
    testutil::ProofSet proof;
    ASSERT_TRUE(f.trie.Prove(k, 1, &proof));  // without the root
    if (starts || proof.records.empty()) continue;
    victim = proof.records.begin()->first;
    break;
  }
  ASSERT_FALSE(victim.empty());
  const Bytes firstKey = whole.leaves[first].first;
  const Bytes enc = f.store.disk->Get(victim).value();
  ASSERT_TRUE(f.store.disk->Delete(victim));

  for (bool seeking : {false, true}) {
    SCOPED_TRACE(seeking ? "while seeking" : "while walking");
    Trie t = testutil::OpenTrie(f.trie.Hash(), f.store.Reopen());
    auto it = t.NodeIterator(seeking ? firstKey : Bytes{});
    std::vector<std::pair<Bytes, Bytes>> leaves;
    while (it->Next(true)) {
      if (it->Leaf()) leaves.emplace_back(it->LeafKey(), it->LeafBlob());
    }
    Error err = it->Error();
    ASSERT_TRUE(err.Is(kErrMissingNode)) << err.message();
    EXPECT_NE(err.message().find(corvex::testkit::BytesToHex(victim)), std::string::npos);
    EXPECT_FALSE(it->Next(true)) << "the node is still missing";

    ASSERT_TRUE(f.store.disk->Put(victim, enc));
    while (it->Next(true)) {
      if (it->Leaf()) leaves.emplace_back(it->LeafKey(), it->LeafBlob());
    }
    EXPECT_TRUE(it->Error().ok());
    std::vector<std::pair<Bytes, Bytes>> want = whole.leaves;
    if (seeking) want.erase(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(first));
    EXPECT_EQ(leaves, want) << "the walk goes on where it stopped";
    ASSERT_TRUE(f.store.disk->Delete(victim));
  }
}

}  // namespace
}  // namespace corvex::trie
