/*
 * Checks the trie node database against a disk store, comparing what its cache holds with what
 * reaches the disk after references are dropped, the cache is capped or a trie is committed. The
 * tests mostly build a trie from seeded random pairs, hash it into the cache through InCache, then
 * act on the database and compare sets of hashes. Reach computes the expected set by walking
 * encodings from a root, Cached takes the actual one, and the store's disk keys and reference
 * counts show what was written. Later tests cover the simplified node forms, fatal checks and
 * duration texts.
 */
#include "chain/store/trie/node_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "chain/log/log_capture_test_util.h"
#include "chain/store/trie/duration_text.h"
#include "chain/store/trie/node_database_test_util.h"
#include "chain/store/trie/raw_node.h"
#include "chain/store/trie/trie_log.h"
#include "platform/sync/task_group.h"

namespace corvex::trie {
namespace {

using testutil::Bytes;
using testutil::Pairs;
using testutil::Store;

// The hashes a root reaches through the cache, by decoding what the cache holds.
std::set<common::Hash> Reach(Database& db, const common::Hash& root) {
  // The result set doubles as the visited set of a depth-first walk. Node falls back to disk, so
  // the walk also passes through nodes already written, which the Cap test relies on.
  std::set<common::Hash> out;
  std::vector<common::Hash> todo{root};
  while (!todo.empty()) {
    common::Hash h = todo.back();
    todo.pop_back();
    auto enc = db.Node(h);
    // The lookup is tested before the insert, so a hash found on neither side stays out of the
    // result. A hash seen before ends its branch here, and a shared subtree is expanded once.
    if (!enc || !out.insert(h).second) continue;
    std::vector<common::Hash> kids;
    gatherChildren(simplifyBlob(h, *enc), &kids);
    todo.insert(todo.end(), kids.begin(), kids.end());
  }
  return out;
}

// Nodes() returns the hashes in no fixed order, so they are put into a set that can be compared
// directly and looked up by hash.
std::set<common::Hash> Cached(Database& db) {
  auto v = db.Nodes();
  return {v.begin(), v.end()};
}

// A trie of `pairs` hashed into db's cache (nothing on disk yet); its root.
common::Hash InCache(Store& s, const Pairs& pairs, Trie* keep = nullptr) {
  // This is the trie's own Commit, which hashes nodes into the cache; Database::Commit is what
  // writes them to disk. No reference to the root is taken, so a test that needs one calls
  // Reference itself.
  Trie t = testutil::OpenTrie(emptyRoot, s.nodes);
  testutil::Fill(t, pairs);
  auto root = t.Commit(nullptr);
  // The ASSERT macros need a function returning void, so a failure is only recorded here and the
  // caller gets the all-zero hash.
  EXPECT_TRUE(root);
  if (keep) *keep = std::move(t);
  return root ? *root : common::Hash{};
}

TEST(NodeDatabase, InsertKeepsTheHashersEncodingsAndSizes) {
  Store s;
  common::Hash root = InCache(s, testutil::RandomPairs(300, 1));
  auto hashes = s.nodes->Nodes();
  // Guards against a trie so small that the loop below would check almost nothing.
  ASSERT_GT(hashes.size(), 50u);
  double live = 0;
  for (const common::Hash& h : hashes) {
    SCOPED_TRACE(fmt::format("node {:x}", h));
    auto enc = s.nodes->Node(h);
    ASSERT_TRUE(enc);
    // The simplified form re-encodes to exactly the bytes that were hashed.
    EXPECT_EQ(makeHashNode(*enc), h);
    NodePtr live_node = s.nodes->node(h, 7);
    ASSERT_TRUE(live_node);
    EXPECT_EQ(*live_node->cache().first, h);
    EXPECT_FALSE(live_node->cache().second) << "loaded nodes are clean";
    // This sums the key and the encoding only. Size adds 64 bytes of links per entry, so an entry
    // with a 100-byte encoding counts 132 here and 196 in Size.
    live += 32 + static_cast<double>(enc->size());
  }
  EXPECT_EQ(Reach(*s.nodes, root), Cached(*s.nodes)) << "one trie: the root reaches everything";
  auto [cache, preimages] = s.nodes->Size();
  EXPECT_DOUBLE_EQ(cache.bytes, live + 64.0 * static_cast<double>(hashes.size()));
  EXPECT_DOUBLE_EQ(preimages.bytes, 0);

  // A second insert of a cached hash changes nothing; a blob is kept as it stands.
  auto enc = *s.nodes->Node(root);
  // The blob differs from the root's encoding on purpose: if the insert replaced the entry, both
  // the bytes and the size compared below would change.
  s.nodes->InsertBlob(root, Bytes{0xc0});
  EXPECT_EQ(*s.nodes->Node(root), enc);
  EXPECT_DOUBLE_EQ(s.nodes->Size().first.bytes, cache.bytes);
  const Bytes blob = {0xc2, 0x20, 0x01};  // a leaf: empty key, value 0x01
  common::Hash bh = makeHashNode(blob);
  s.nodes->InsertBlob(bh, blob);
  EXPECT_EQ(*s.nodes->Node(bh), blob);
  ASSERT_TRUE(s.nodes->node(bh, 0));
  EXPECT_EQ(s.nodes->node(bh, 0)->kind(), NodeKind::kShort);
}

// The meta-root is a real entry of the map but has no node, so a lookup of the zero hash must look
// the same as one of an absent hash. It must not show in Nodes or Size either.
TEST(NodeDatabase, LookupsOfAbsentAndMetaRootHashes) {
  Store s;
  common::Hash absent = makeHashNode(Bytes{1, 2, 3});
  for (const common::Hash& h : {absent, common::Hash{}}) {
    auto enc = s.nodes->Node(h);
    ASSERT_FALSE(enc);
    EXPECT_TRUE(enc.error().Is(store::ErrKeyNotFound)) << enc.error().message();
    EXPECT_EQ(s.nodes->node(h, 0), nullptr);
  }
  EXPECT_TRUE(s.nodes->Nodes().empty());
  EXPECT_DOUBLE_EQ(s.nodes->Size().first.bytes, 0);
}

TEST(NodeDatabase, DamagedRecordsReadAsMissingNodes) {
  Store s;
  Pairs pairs = testutil::RandomPairs(100, 8);
  Trie t = testutil::OpenTrie(emptyRoot, s.nodes);
  testutil::Fill(t, pairs);
  common::Hash root = testutil::CommitToDisk(t, *s.nodes);
  // The root's record cut short on disk, and a blob that is no node in the cache.
  Bytes enc = s.disk->Get(root).value();
  // The list header still announces the full length, so the shortened record cannot be decoded.
  ASSERT_TRUE(s.disk->Put(root, std::span<const uint8_t>(enc).first(enc.size() / 2)));
  // A list of three items, whereas a trie node has two or seventeen. InsertBlob stores it without
  // complaint, and the damage only shows when node() decodes it.
  const Bytes junk = {0xc3, 0x01, 0x02, 0x03};
  const common::Hash jh = makeHashNode(junk);
  auto db = s.Reopen();
  db->InsertBlob(jh, junk);
  log::LogCapture log(Logger().logger());
  for (const common::Hash& h : {root, jh}) {
    SCOPED_TRACE(fmt::format("{:x}", h));
    EXPECT_EQ(db->node(h, 0), nullptr);
    // Trie::New has to turn the null node into a missing-node error, so a damaged root is reported
    // the same way as an absent one.
    auto opened = Trie::New(h, db);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Is(kErrMissingNode)) << opened.error().message();
  }
  EXPECT_NE(log.Contents().find("Undecodable trie node"), std::string::npos) << log.Contents();
}

TEST(NodeDatabase, DereferenceFreesOnlyWhatNothingElseHolds) {
  Store s;
  Pairs a = testutil::RandomPairs(200, 2);
  Pairs b = a;
  for (auto it = b.begin(); it != b.end(); std::advance(it, 10)) it->second = Bytes(40, 0x55);
  Trie ta;
  common::Hash ra = InCache(s, a, &ta);
  // b is a's trie with some values changed: the untouched subtrees are shared.
  testutil::Fill(ta, b);
  auto rb = ta.Commit(nullptr);
  ASSERT_TRUE(rb);
  std::set<common::Hash> reachA = Reach(*s.nodes, ra), reachB = Reach(*s.nodes, *rb);
  std::set<common::Hash> shared;
  // set_intersection needs both ranges sorted by the same order, which the two std::set objects
  // provide.
  std::set_intersection(reachA.begin(), reachA.end(), reachB.begin(), reachB.end(),
                        std::inserter(shared, shared.begin()));
  // These two checks make sure that some nodes are shared and that b also has nodes of its own.
  // Without both, the comparisons below could pass without testing sharing.
  ASSERT_FALSE(shared.empty());
  ASSERT_LT(shared.size(), reachB.size());

  // The empty second argument is the zero hash, so the meta-root is the parent. The count of ra
  // becomes 1 and that of rb 2; each Dereference takes one off, and a trie is freed only when its
  // root's count reaches 0.
  s.nodes->Reference(ra, {});
  s.nodes->Reference(*rb, {});
  s.nodes->Reference(*rb, {});  // the meta-root counts every reference to a root
  s.nodes->Dereference(ra);
  EXPECT_EQ(Cached(*s.nodes), reachB) << "a's own nodes are freed, the shared ones stay";
  s.nodes->Dereference(*rb);
  EXPECT_EQ(Cached(*s.nodes), reachB) << "b was referenced twice";
  s.nodes->Dereference(*rb);
  EXPECT_TRUE(s.nodes->Nodes().empty());
  EXPECT_DOUBLE_EQ(s.nodes->Size().first.bytes, 0);
  EXPECT_TRUE(s.DiskKeys().empty()) << "freed entries are never written";
}

// Blobs reference nothing by themselves, so the link from ph to ch exists only through Reference.
// Dereference(ph) takes the parent's count from 1 to 0, frees it and gives up its one reference to
// ch, which is then freed too. Had an extra call raised the count of ch, it would stay cached.
TEST(NodeDatabase, ReferencesBetweenCachedNodesCountOnce) {
  Store s;
  const Bytes parent = {0xc2, 0x20, 0x01}, child = {0xc2, 0x20, 0x02};
  common::Hash ph = makeHashNode(parent), ch = makeHashNode(child);
  s.nodes->InsertBlob(ph, parent);
  s.nodes->InsertBlob(ch, child);
  s.nodes->Reference(ch, ph);
  s.nodes->Reference(ch, ph);                      // a cached parent records a child once
  s.nodes->Reference(ch, makeHashNode(Bytes{9}));  // a parent that is not cached: nothing
  s.nodes->Reference(ph, {});
  s.nodes->Dereference(ph);
  EXPECT_TRUE(s.nodes->Nodes().empty()) << "the child had one reference, from the parent";
}

// Each case runs on a fresh store and must leave cache, size and disk unchanged. The lambdas
// capture nothing, because they are stored as plain function pointers, so whatever a case needs
// comes in as a parameter.
TEST(NodeDatabase, TheAllZeroHashIsNoRootToCommitNorAChildAndNoNodeIsItsOwnChild) {
  struct Case {
    const char* name;
    void (*misuse)(Database& db, const common::Hash& root);
  } cases[] = {
      {"Commit of the zero root",
       [](Database& db, const common::Hash&) { EXPECT_TRUE(db.Commit(common::Hash{}, false)); }},
      {"Reference with the zero hash as child",
       [](Database& db, const common::Hash& root) { db.Reference(common::Hash{}, root); }},
      {"Dereference of the zero root",
       [](Database& db, const common::Hash&) { db.Dereference(common::Hash{}); }},
      {"Reference of a root as its own child",
       [](Database& db, const common::Hash& root) { db.Reference(root, root); }},
      {"Reference of a lone blob as its own child, then its Dereference",
       [](Database& db, const common::Hash&) {
         const Bytes blob = {0xc2, 0x20, 0x05};
         const common::Hash h = makeHashNode(blob);
         db.InsertBlob(h, blob);
         // If this counted, the blob would hold itself and the Dereference below could not free
         // it. The case must remove its own blob again, since the cache is compared with its state
         // before the misuse.
         db.Reference(h, h);
         db.Dereference(h);  // frees the blob, which nothing else holds
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    common::Hash root = InCache(s, testutil::RandomPairs(150, 11));
    // Exactly one reference is taken before the misuse. A stray extra one would keep the trie
    // cached after the single Dereference below.
    s.nodes->Reference(root, {});
    const std::set<common::Hash> before = Cached(*s.nodes);
    const double size = s.nodes->Size().first.bytes;
    c.misuse(*s.nodes, root);
    EXPECT_EQ(Cached(*s.nodes), before);
    EXPECT_DOUBLE_EQ(s.nodes->Size().first.bytes, size);
    EXPECT_TRUE(s.DiskKeys().empty()) << "nothing was written";

    // The meta-root still holds the root's one reference, and goes on counting others.
    s.nodes->Dereference(root);
    EXPECT_TRUE(s.nodes->Nodes().empty());
    EXPECT_DOUBLE_EQ(s.nodes->Size().first.bytes, 0);
    // A second trie goes through the same database to show that the meta-root still works as a
    // parent after the misuse, and that a commit writes exactly the nodes the root reaches.
    common::Hash other = InCache(s, testutil::RandomPairs(150, 12));
    const std::set<common::Hash> reach = Reach(*s.nodes, other);
    s.nodes->Reference(other, {});
    ASSERT_TRUE(s.nodes->Commit(other, false));
    EXPECT_TRUE(s.nodes->Nodes().empty());
    EXPECT_EQ(s.DiskKeys().size(), reach.size());
    EXPECT_EQ(s.nodes->node(common::Hash{}, 0), nullptr);
  }
}

TEST(NodeDatabase, CapWritesOldestFirstAndKeepsEveryNodeReadable) {
  Store s;
  Pairs pairs = testutil::RandomPairs(400, 3);
  common::Hash root = InCache(s, pairs);
  const size_t all = s.nodes->Nodes().size();
  const double full = s.nodes->Size().first.bytes;

  // At or above the size: nothing is written.
  ASSERT_TRUE(s.nodes->Cap(StorageSize{full}));
  EXPECT_EQ(s.nodes->Nodes().size(), all);
  EXPECT_TRUE(s.DiskKeys().empty());

  // Half: the oldest entries go to disk until the rest fits.
  ASSERT_TRUE(s.nodes->Cap(StorageSize{full / 2}));
  const size_t left = s.nodes->Nodes().size();
  EXPECT_LT(left, all);
  EXPECT_GT(left, 0u);
  EXPECT_LE(s.nodes->Size().first.bytes, full / 2);
  // With every cached hash checked below to be off the disk, this sum means that no entry was lost
  // or kept twice.
  EXPECT_EQ(s.DiskKeys().size() + left, all);
  // A written node counts the written nodes that name it; its last reference, from a
  // parent still cached, comes when that parent is written.
  auto expectCountsByWrittenParents = [&s] {
    // The expected counts are rebuilt from the disk records themselves: each written node is
    // decoded and adds one for every child it names.
    std::map<common::Hash, int64_t> named;
    for (const Bytes& k : s.DiskKeys()) {
      std::vector<common::Hash> kids;
      const common::Hash h = common::BytesToHash(k);
      gatherChildren(simplifyBlob(h, s.disk->Get(k).value()), &kids);
      for (const common::Hash& kid : kids) named[kid]++;
    }
    for (const Bytes& k : s.DiskKeys()) {
      const common::Hash h = common::BytesToHash(k);
      auto count = s.disk->CountReference(k);
      if (named.count(h)) {
        // The fallback of -1 can never equal an expected count, so a missing or failed count shows
        // up as a mismatch.
        EXPECT_EQ(count.value_or(-1), named[h]) << fmt::format("{:x}", h);
      } else {
        // A node that no written parent names must have no count at all, not a count of zero.
        EXPECT_FALSE(count) << fmt::format("{:x}: no written parent, but counted", h);
      }
    }
  };
  for (const Bytes& k : s.DiskKeys()) {
    EXPECT_FALSE(Cached(*s.nodes).count(common::BytesToHash(k))) << "written entries leave";
  }
  expectCountsByWrittenParents();
  // Children go first, so whatever is on disk is whole below it.
  for (const Bytes& k : s.DiskKeys()) {
    // Reach reads the cache as well as the disk, so a child that is still only cached is found
    // here and then fails the disk check.
    for (const common::Hash& h : Reach(*s.nodes, common::BytesToHash(k))) {
      EXPECT_TRUE(s.DiskKeys().count(h.Bytes())) << fmt::format("{:x} below a written node", h);
    }
  }
  Trie t = testutil::OpenTrie(root, s.nodes);
  for (const auto& [k, v] : pairs) ASSERT_EQ(t.Get(k), v);

  // Zero: everything. Only the root is uncounted, until its trie is committed; then every
  // node is counted once, as a commit alone would have left it.
  ASSERT_TRUE(s.nodes->Cap(StorageSize{0}));
  EXPECT_TRUE(s.nodes->Nodes().empty());
  EXPECT_DOUBLE_EQ(s.nodes->Size().first.bytes, 0);
  EXPECT_EQ(s.DiskKeys().size(), all);
  expectCountsByWrittenParents();
  EXPECT_FALSE(s.disk->CountReference(root));
  // The cache is empty by now, so the walk ends at the root and adds only its reference. The other
  // nodes got theirs when their parents were written by Cap.
  ASSERT_TRUE(s.nodes->Commit(root, false));
  for (const Bytes& k : s.DiskKeys()) EXPECT_EQ(s.disk->CountReference(k).value_or(-1), 1);
  Trie fresh = testutil::OpenTrie(root, s.Reopen());
  for (const auto& [k, v] : pairs) ASSERT_EQ(fresh.Get(k), v);
}

TEST(NodeDatabase, CommitWritesTheTrieWithOneReferenceEach) {
  Store s;
  Pairs pairs = testutil::RandomPairs(300, 4);
  common::Hash root = InCache(s, pairs);
  // Taken before the commit, so that the expected set does not depend on what the commit stored.
  std::set<common::Hash> reach = Reach(*s.nodes, root);
  ASSERT_TRUE(s.nodes->Commit(root, true));
  EXPECT_TRUE(s.nodes->Nodes().empty());
  EXPECT_DOUBLE_EQ(s.nodes->Size().first.bytes, 0);
  ASSERT_EQ(s.DiskKeys().size(), reach.size());
  for (const common::Hash& h : reach) {
    auto c = s.disk->CountReference(h);
    ASSERT_TRUE(c) << fmt::format("{:x}", h);
    EXPECT_EQ(*c, 1);
  }
  // A root already on disk gains one reference and nothing else happens.
  ASSERT_TRUE(s.nodes->Commit(root, false));
  EXPECT_EQ(*s.disk->CountReference(root), 2);
  EXPECT_EQ(s.DiskKeys().size(), reach.size());
  Trie t = testutil::OpenTrie(root, s.Reopen());
  for (const auto& [k, v] : pairs) ASSERT_EQ(t.Get(k), v);
}

TEST(NodeDatabase, LookupsFindEveryNodeWhileCapAndCommitWrite) {
  Store s;
  Pairs pairs = testutil::RandomPairs(2000, 10);
  common::Hash root = InCache(s, pairs);
  const std::vector<common::Hash> all = s.nodes->Nodes();
  std::atomic<int64_t> lookups{0}, misses{0};
  sync::TaskGroup readers;
  for (int r = 0; r < 3; ++r) {
    // The loop variable r is captured by value, because it changes and goes away while the reader
    // still runs.
    EXPECT_TRUE(readers.Go([&, r](std::stop_token stop) {
      // The stride spreads the readers over the nodes. With 10 nodes, reader 0 would visit 0, 7,
      // 4, 1, 8 and so on, wrapping at the end.
      for (size_t i = static_cast<size_t>(r); !stop.stop_requested(); i = (i + 7) % all.size()) {
        if (!s.nodes->node(all[i], 0) || !s.nodes->Node(all[i])) misses++;
        lookups++;
      }
    }));
  }
  while (lookups < 100) std::this_thread::yield();  // the readers are running
  // The writer (one thread): the cache goes to disk in steps, then the trie is committed.
  const double full = s.nodes->Size().first.bytes;
  // The limits are shares of the original size, so each step has more to write than the last one
  // left. Cap and Commit stay on this one thread, as the database requires of its writers.
  for (double part : {0.8, 0.6, 0.4}) ASSERT_TRUE(s.nodes->Cap(StorageSize{full * part}));
  ASSERT_TRUE(s.nodes->Commit(root, false));
  while (lookups < 20000) std::this_thread::yield();
  // By now lookups have gone on past the writes. The readers must be stopped and waited for before
  // the final miss count is read.
  readers.RequestStop();
  readers.Wait();
  EXPECT_EQ(misses, 0) << "a node was neither in the cache nor on disk";
  EXPECT_TRUE(s.nodes->Nodes().empty());
}

TEST(NodeDatabase, FailedWritesLeaveTheCacheWhole) {
  Store s;
  // Large values: the trie spans several 100 kB batches.
  Pairs pairs;
  // The fixed seed gives the same trie on each run. The values alone come to about 600 x 600 =
  // 360,000 bytes, so a write must fail after the first batch with more still to come.
  std::mt19937 rng(5);
  for (int i = 0; i < 600; ++i) {
    Bytes k(4), v(600);
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    pairs[k] = v;
  }
  // The database keeps a plain pointer to this disk, so it is declared first and outlives db and
  // the trie.
  testutil::FailingDisk failing(s.disk.get());
  auto db = std::make_shared<Database>(&failing);
  Trie t = testutil::OpenTrie(emptyRoot, db);
  testutil::Fill(t, pairs);
  auto root = t.Commit(nullptr);
  ASSERT_TRUE(root);
  const auto before = Cached(*db);
  const double size = db->Size().first.bytes;

  for (const char* step : {"Commit", "Cap"}) {
    SCOPED_TRACE(step);
    // Set again for each step, because the previous step used up its allowed write. The Cap step
    // works on the cache that the failed Commit left behind, so that one must be whole.
    failing.writes = 1;  // the first batch is written, the second fails
    log::LogCapture log(Logger().logger());
    Status st = std::string(step) == "Commit" ? db->Commit(*root, false) : db->Cap(StorageSize{0});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "disk full");
    EXPECT_NE(log.Contents().find("Failed to"), std::string::npos) << log.Contents();
    EXPECT_EQ(Cached(*db), before) << "nothing leaves the cache before its batch is written";
    EXPECT_DOUBLE_EQ(db->Size().first.bytes, size);
    EXPECT_FALSE(s.DiskKeys().empty()) << "the first batch did reach the disk";
  }
  // Once the disk works again the same commit completes.
  failing.writes = 1000;
  // Entries the failed commit had already marked or batched must be written again. One skipped
  // because of a leftover mark could be missing when the trie is read back below.
  ASSERT_TRUE(db->Commit(*root, false));
  Trie back = testutil::OpenTrie(*root, s.Reopen());
  for (const auto& [k, v] : pairs) ASSERT_EQ(back.Get(k), v);
}

TEST(NodeDatabase, PreimagesAreWrittenByCommitAndByCapPastFourMiB) {
  Store s;
  const common::Hash h = makeHashNode(Bytes{1});
  const std::string_view prefix(secureKeyPrefix);
  Bytes key(prefix.begin(), prefix.end());
  key.insert(key.end(), h.begin(), h.end());
  // The prefix has 11 characters and the hash 32 bytes. The key is built by hand here, so the
  // stored layout is checked independently of the database's own code.
  ASSERT_EQ(key.size(), 43u);
  {
    // insertPreimage does not lock by itself. The block ends before Size and Cap are called, since
    // they take the same lock and it is not recursive.
    std::unique_lock lock(s.nodes->lock());
    s.nodes->insertPreimage(h, Bytes{1});
  }
  // 32 bytes for the hash plus 1 byte of preimage.
  EXPECT_DOUBLE_EQ(s.nodes->Size().second.bytes, 33);
  ASSERT_TRUE(s.nodes->Cap(StorageSize{0}));
  EXPECT_FALSE(s.disk->Has(key).value()) << "under 4 MiB Cap keeps preimages";
  EXPECT_EQ(s.nodes->preimage(h), Bytes{1});
  // Commit writes the preimages even though this root names no stored node, and still succeeds.
  ASSERT_TRUE(s.nodes->Commit(makeHashNode(Bytes{2}), false));  // a root nowhere
  EXPECT_EQ(s.disk->Get(key).value(), Bytes{1});
  EXPECT_DOUBLE_EQ(s.nodes->Size().second.bytes, 0);
  EXPECT_EQ(s.nodes->preimage(h), Bytes{1}) << "read back from disk";

  {
    std::unique_lock lock(s.nodes->lock());
    Bytes big(1 << 20);
    for (uint8_t i = 0; i < 5; ++i) {
      // The first byte makes the five hashes differ; equal contents would share one hash. Five
      // entries of 1,048,576 + 32 bytes give 5,243,040, above the 4,194,304 limit.
      big[0] = i;
      s.nodes->insertPreimage(makeHashNode(big), big);
    }
  }
  // The limit is far above the cache size, so only the size of the preimages can cause a write.
  ASSERT_TRUE(s.nodes->Cap(StorageSize{1e12}));
  EXPECT_DOUBLE_EQ(s.nodes->Size().second.bytes, 0) << "past 4 MiB Cap writes them";
  // The one preimage from before plus the five large ones; no trie node was ever inserted.
  EXPECT_EQ(s.DiskKeys().size(), 6u);
}

TEST(NodeDatabase, SummaryLines) {
  Store s;
  common::Hash root = InCache(s, testutil::RandomPairs(50, 6));
  log::Logger& logger = Logger().logger();
  // The logger is shared with the other tests, so its level is saved here and put back after the
  // capture.
  const log::Level was = logger.GetLevel();
  logger.SetLevel(log::Level::kDebug);
  std::string out;
  {
    log::LogCapture log(logger);
    s.nodes->Reference(root, {});
    // Dereference runs before Cap, so both summary lines describe an empty cache and Cap reports 0
    // nodes written.
    s.nodes->Dereference(root);
    ASSERT_TRUE(s.nodes->Cap(StorageSize{1e12}));
    out = log.Contents();
  }
  logger.SetLevel(was);
  const std::string size = R"([0-9]+\.[0-9]{2} (B|kB|mB))", time = R"([0-9.]+(ns|µs|ms|s))";
  for (const auto& [msg, labels] : {std::pair{"Persisted nodes from memory database", "flush"},
                                    std::pair{"Dereferenced trie from memory database", "gc"}}) {
    SCOPED_TRACE(msg);
    // The second label prefixes the running totals, as in flushnodes or gcnodes. With the trie
    // gone, the one live node expected is the meta-root, which has no size.
    std::regex line(std::string(msg) + ", nodes: [0-9]+, size: " + size + ", time: " + time + ", " +
                    labels + "nodes: [0-9]+, " + labels + "size: " + size + ", " + labels +
                    "time: " + time + ", livenodes: 1, livesize: 0.00 B");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
  }
  EXPECT_NE(out.find("Persisted nodes from memory database, nodes: 0, size: 0.00 B"),
            std::string::npos);
}

TEST(NodeDatabase, CollapsedNodesAreKeptInSimplifiedForm) {
  Store s;
  // A branch with a leaf embedded in slot 1 (key nibble 2, compact 0x32) and a hash
  // reference in slot 5, as the hasher collapses it: short keys already compact.
  auto leaf =
      std::make_shared<ShortNode>(Nibbles{0x32}, std::make_shared<ValueNode>(Bytes{7}), NodeFlag{});
  auto branch = std::make_shared<FullNode>();
  branch->Children[1] = leaf;
  branch->Children[5] = std::make_shared<HashNode>(makeHashNode(Bytes{1}));
  const Bytes blob = encodeNode(branch.get());
  const common::Hash h = makeHashNode(blob);
  {
    std::unique_lock lock(s.nodes->lock());
    // Unlike insertNode, insert expects the caller to hold the lock, hence the block around it.
    // Lookups take that lock themselves and must come after it.
    s.nodes->insert(h, blob, branch);
  }
  EXPECT_EQ(s.nodes->Node(h).value(), blob);
  NodePtr live = s.nodes->node(h, 3);
  ASSERT_EQ(live->kind(), NodeKind::kFull);
  const NodePtr& back = asFull(live)->Children[1];
  ASSERT_EQ(back->kind(), NodeKind::kShort);
  // In the compact byte 0x32 the 3 marks a leaf with an odd number of nibbles and the 2 is the
  // nibble itself. The hex form is therefore 2 followed by the terminator 16.
  EXPECT_EQ(asShort(back)->Key, (Nibbles{2, 16})) << "keys back in hex form";
  EXPECT_EQ(asFull(live)->flags.gen, 3);
}

TEST(NodeDatabase, SimplifiedFormsEncodeToTheHashersBytes) {
  Store s;
  // Keys that end inside others put values in full nodes' slot 16; values of up to 80
  // bytes take both string header forms.
  InCache(s, testutil::RandomPairs(400, 12));
  size_t full_with_value = 0, long_values = 0;
  Bytes out;
  for (const common::Hash& h : s.nodes->Nodes()) {
    const Bytes enc = s.nodes->Node(h).value();
    NodePtr simple = simplifyBlob(h, enc);
    encodeSimplified(simple, &out);
    ASSERT_EQ(out, enc) << fmt::format("node {:x}", h);
    if (simple->kind() == NodeKind::kRawFull) {
      full_with_value += static_cast<const RawFullNode*>(simple.get())->Children[16] != nullptr;
    } else if (const NodePtr& v = static_cast<const RawShortNode*>(simple.get())->Val;
               v->kind() == NodeKind::kValue) {
      // RLP gives strings of up to 55 bytes a one-byte header; from 56 bytes on, the length is
      // written out after it.
      long_values += asValue(v)->value.size() >= 56;
    }
  }
  // The two counters prove that the random data really contained both special cases, so the
  // encoding checks above covered them.
  EXPECT_GT(full_with_value, 0u);
  EXPECT_GT(long_values, 0u);
  encodeSimplified(std::make_shared<RawNode>(Bytes{0xc2, 0x20, 0x01}), &out);
  EXPECT_EQ(out, (Bytes{0xc2, 0x20, 0x01})) << "a blob as it stands";
}

TEST(NodeDatabase, LeavesKeepTheValueNodeTheyAreGivenOnlyWhenItHoldsTheirBytes) {
  Store s;
  // A leaf as the hasher collapses it (compact key: leaf flag, nibbles 1 2), 40-byte value.
  auto value = std::make_shared<ValueNode>(Bytes(40, 0xab));
  auto leaf = std::make_shared<ShortNode>(Nibbles{0x20, 0x12}, value, NodeFlag{});
  const Bytes blob = encodeNode(leaf.get());
  const common::Hash h = makeHashNode(blob);
  const NodePtr other = std::make_shared<ValueNode>(Bytes(40, 0xcd));
  // The same value, a different one of equal length, and none. Only the first may be kept as an
  // object.
  const std::pair<NodePtr, bool> cases[] = {{value, true}, {other, false}, {nullptr, false}};
  Bytes out;
  for (const auto& [given, kept] : cases) {
    NodePtr simple = simplifyBlob(h, blob, given);
    ASSERT_EQ(simple->kind(), NodeKind::kRawShort);
    const NodePtr& v = static_cast<const RawShortNode*>(simple.get())->Val;
    // Compares pointers, not contents: it asks whether the entry shares the given value node. The
    // next check shows that the contents come out right in all three cases.
    EXPECT_EQ(v == given, kept);
    EXPECT_EQ(asValue(v)->value, value->value);
    encodeSimplified(simple, &out);
    EXPECT_EQ(out, blob);
  }
  // Through the database: a value node that does not hold the leaf's bytes never reaches
  // the stored encoding.
  s.nodes->insertLeaf(h, blob, other);
  EXPECT_EQ(s.nodes->Node(h).value(), blob);
}

// EXPECT_DEATH runs its statement in a child process, so the objects here remain usable after each
// expected abort.
TEST(NodeDatabase, BrokenInvariantsEndTheProgram) {
  auto raw = std::make_shared<RawShortNode>(Bytes{0x20}, std::make_shared<ValueNode>(Bytes{1}));
  EXPECT_DEATH(raw->cache(), "this should never end up in a live trie");
  EXPECT_DEATH(simplifyNode(nullptr), "unknown node type");
  EXPECT_DEATH(expandNode(nullptr, std::make_shared<RawNode>(Bytes{0xc0}), 0),
               "unknown node type: trie.rawNode");
  EXPECT_DEATH(Trie().Commit(nullptr), "commit called on trie with nil database");
  Trie one;
  one.Update(Bytes{1}, Bytes{2});
  auto it = one.NodeIterator({});
  // Before the first Next the iterator stands on no node, so it cannot be at a leaf.
  EXPECT_DEATH(it->LeafKey(), "not at leaf");
  ASSERT_TRUE(it->Next(true));  // the root: a short node, not its value
  EXPECT_DEATH(it->LeafBlob(), "not at leaf");
}

// Below a second a single unit is used and trailing zeros are dropped, so 1,500,000 ns gives
// 1.5ms. From a minute on the units are combined: 62.5 s gives 1m2.5s, and with hours present zero
// minutes and seconds are still written.
TEST(NodeDatabase, DurationTexts) {
  const std::pair<int64_t, const char*> cases[] = {{0, "0s"},
                                                   {850, "850ns"},
                                                   {1500, "1.5µs"},
                                                   {1500000, "1.5ms"},
                                                   {1000000, "1ms"},
                                                   {2000001000, "2.000001s"},
                                                   {62500000000, "1m2.5s"},
                                                   {10800000000000, "3h0m0s"},
                                                   {-1500, "-1.5µs"}};
  for (const auto& [ns, text] : cases) EXPECT_EQ(DurationText(ns), text) << ns;
}

}  // namespace
}  // namespace corvex::trie
