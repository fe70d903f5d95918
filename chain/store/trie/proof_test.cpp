/*
 * Builds tries from seeded random pairs, lets Trie::Prove fill a ProofSet with the nodes on a
 * key's path, and hands that set with the root hash to VerifyProof. A ProofSet is read two ways
 * here: records finds an encoding by its hash and is what the tampering cases alter, while order
 * lists encodings root first for comparison with the leaf iterator. The later cases damage a proof
 * or the disk store and check which error comes back.
 */
#include "chain/store/trie/proof.h"

#include <gtest/gtest.h>

#include "chain/log/log_capture_test_util.h"
#include "chain/store/trie/node_database_test_util.h"
#include "chain/store/trie/trie_log.h"

namespace corvex::trie {
namespace {

using testutil::Bytes;
using testutil::Pairs;
using testutil::ProofSet;

Bytes ProofBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A failed Prove is only noted as a test failure; the caller still gets the set, holding whatever
// was written.
ProofSet ProofOf(Trie& t, const Bytes& key, unsigned fromLevel = 0) {
  ProofSet p;
  Status st = t.Prove(key, fromLevel, &p);
  EXPECT_TRUE(st) << st.error().message();
  return p;
}

TEST(Proof, ProvesPresentAndAbsentKeys) {
  for (bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "on disk" : "in memory");
    testutil::Store s;
    Pairs pairs = testutil::RandomPairs(400, 21);
    Trie t = testutil::OpenTrie(emptyRoot, s.nodes);
    testutil::Fill(t, pairs);
    common::Hash root = t.Hash();
    // Reopening from the root makes Prove meet hash references and load nodes from the store, a
    // branch the in-memory pass does not exercise.
    if (onDisk) {
      ASSERT_EQ(testutil::CommitToDisk(t, *s.nodes), root);
      t = testutil::OpenTrie(root, s.Reopen());
    }
    for (const auto& [k, v] : pairs) {
      ProofSet p = ProofOf(t, k);
      auto got = VerifyProof(root, k, p);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(*got, v);
      for (const auto& [h, enc] : p.records) {
        ASSERT_EQ(makeHashNode(enc).Bytes(), h) << "each record under its own hash";
      }
    }
    for (const auto& [k, v] : testutil::RandomPairs(100, 22, 8)) {
      if (pairs.count(k)) continue;
      ProofSet p = ProofOf(t, k);
      // Absence is a successful result with an empty value, so an error here would mean a broken
      // proof, not a missing key.
      auto got = VerifyProof(root, k, p);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->empty()) << "the proof shows the key is absent";
    }
  }
}

TEST(Proof, LeafProofListsTheSameNodesAsProve) {
  Pairs pairs = testutil::RandomPairs(300, 23);
  Trie t;
  testutil::Fill(t, pairs);
  auto it = t.NodeIterator({});
  size_t leaves = 0;
  while (it->Next(true)) {
    if (!it->Leaf()) continue;
    ++leaves;
    ProofSet p = ProofOf(t, it->LeafKey());
    // Comparing vectors checks the sequence too: root first, with nodes embedded in a parent left
    // out by both sides.
    EXPECT_EQ(it->LeafProof(), p.order) << "leaf " << leaves;
  }
  EXPECT_EQ(leaves, pairs.size());

  // One short key: the root is the only element, hashed though under 32 bytes.
  Trie one;
  // The lone leaf encodes to 5 bytes (c4 82 20 61 62). Prove skips encodings under 32 bytes except
  // at index 0, so this one is still written.
  one.Update(ProofBytes("a"), ProofBytes("b"));
  auto single = one.NodeIterator({});
  while (single->Next(true) && !single->Leaf()) {
  }
  ASSERT_TRUE(single->Leaf());
  auto proof = single->LeafProof();
  ASSERT_EQ(proof.size(), 1u);
  EXPECT_LT(proof[0].size(), 32u);
  ProofSet p = ProofOf(one, ProofBytes("a"));
  ASSERT_EQ(p.records.size(), 1u);
  EXPECT_EQ(p.records.begin()->first, one.Hash().Bytes());
  EXPECT_EQ(p.records.begin()->second, proof[0]);
}

TEST(Proof, FromLevelLeavesOutTheTopNodes) {
  Pairs pairs = testutil::RandomPairs(300, 24);
  Trie t;
  testutil::Fill(t, pairs);
  const Bytes& key = pairs.rbegin()->first;
  ProofSet all = ProofOf(t, key), below = ProofOf(t, key, 1);
  // With a single node, the comparison below would be between two empty lists and show nothing.
  ASSERT_GE(all.order.size(), 2u);
  EXPECT_EQ(below.order, std::vector<Bytes>(all.order.begin() + 1, all.order.end()));
  EXPECT_FALSE(below.records.count(t.Hash().Bytes()));
  // fromLevel drops by one for each node that would have been written, so 99 outlasts the path and
  // Prove succeeds with nothing put.
  EXPECT_TRUE(ProofOf(t, key, 99).records.empty());
}

TEST(Proof, ChangedOrMissingRecordsAreRefused) {
  Pairs pairs = testutil::RandomPairs(300, 25);
  Trie t;
  testutil::Fill(t, pairs);
  common::Hash root = t.Hash();
  const auto& [key, value] = *std::next(pairs.begin(), 123);
  ProofSet good = ProofOf(t, key);
  ASSERT_GE(good.records.size(), 2u);
  int i = 0;
  for (const auto& [h, enc] : good.records) {
    SCOPED_TRACE("record " + std::to_string(i++));
    for (size_t at : {size_t{0}, enc.size() / 2, enc.size() - 1}) {
      ProofSet changed = good;
      // The altered bytes stay under the old hash, so the lookup succeeds and the hash comparison
      // fails before decoding, even when the list header at byte 0 is hit.
      changed.records[h][at] ^= 0x01;
      auto got = VerifyProof(root, key, changed);
      ASSERT_FALSE(got) << "a changed byte at " << at << " was accepted";
      EXPECT_NE(got.error().message().find("does not match"), std::string::npos)
          << got.error().message();
    }
    ProofSet missing = good;
    missing.records.erase(h);
    auto got = VerifyProof(root, key, missing);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("missing"), std::string::npos) << got.error().message();
  }
  // Against another root the proof is refused too.
  EXPECT_FALSE(VerifyProof(makeHashNode(ProofBytes("x")), key, good));
  // A record that matches its hash but is no trie node.
  ProofSet junk;
  // 0xc3 opens an RLP list with a 3-byte payload, here three one-byte items, whereas a trie node
  // has 2 or 17. Stored under its own hash, it passes the hash check and is refused by decodeNode.
  const Bytes bad = {0xc3, 0x01, 0x02, 0x03};
  ASSERT_TRUE(junk.Put(makeHashNode(bad), bad));
  auto got = VerifyProof(makeHashNode(bad), key, junk);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bad proof node 0: invalid number of list elements: 3");
}

TEST(Proof, UnloadableNodeIsReportedAndNothingWritten) {
  testutil::Store s;
  Pairs pairs = testutil::RandomPairs(300, 26);
  Trie t = testutil::OpenTrie(emptyRoot, s.nodes);
  testutil::Fill(t, pairs);
  common::Hash root = testutil::CommitToDisk(t, *s.nodes);
  const Bytes& key = pairs.begin()->first;
  Trie back = testutil::OpenTrie(root, s.Reopen());
  // Starting at level 1 leaves the root out, so the record deleted next lies below it and the walk
  // fails partway. Prove does not keep the nodes it loads, so the second call must read the disk
  // again.
  ProofSet full = ProofOf(back, key, 1);
  ASSERT_FALSE(full.records.empty());
  ASSERT_TRUE(s.disk->Delete(full.records.begin()->first));
  ProofSet p;
  log::LogCapture log(Logger().logger());
  Status st = back.Prove(key, 0, &p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrMissingNode)) << st.error().message();
  EXPECT_NE(log.Contents().find("Unhandled trie error: missing trie node"), std::string::npos);
  // Prove collects the whole path before its first Put, which is why a load failure leaves the set
  // empty.
  EXPECT_TRUE(p.records.empty());
}

}  // namespace
}  // namespace corvex::trie
