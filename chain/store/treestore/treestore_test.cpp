// TreeStore on a real LevelDB store in a temporary folder.
#include "chain/store/treestore/treestore.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "chain/store/backend/ldb.h"
#include "chain/store/trie/empty_root.h"
#include "platform/testkit/testkit.h"

namespace corvex::treestore {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Disk {
  testkit::TempDir dir;
  std::unique_ptr<backend::LDBDatabase> ldb;
  Disk() {
    auto db = backend::LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 16, 16);
    EXPECT_TRUE(db) << db.error().message();
    if (db) ldb = std::move(*db);
  }
};

// Commits the tree's current version to disk and answers its root.
common::Hash Persist(TreeStore& ts) {
  auto root = ts.Trie().Commit(nullptr);
  EXPECT_TRUE(root) << root.error().message();
  if (!root) return {};
  auto st = ts.NodeDatabase()->Commit(*root, false);
  EXPECT_TRUE(st) << st.error().message();
  return *root;
}

TEST(TreeStore, NewTreeIsEmpty) {
  Disk d;
  for (const common::Hash& root : {common::Hash{}, trie::emptyRoot}) {
    auto ts = TreeStore::New(root, d.ldb.get());
    ASSERT_TRUE(ts) << ts.error().message();
    EXPECT_EQ(ts->Hash(), trie::emptyRoot);
    EXPECT_TRUE(ts->Get(B("ls/sxcp")).empty()) << "an absent key reads as an empty value";
    EXPECT_EQ(ts->Database(), d.ldb.get());
  }
}

TEST(TreeStore, ContentsSurviveReopeningOnTheCommittedRoot) {
  Disk d;
  auto ts = TreeStore::New({}, d.ldb.get());
  ASSERT_TRUE(ts);
  // Values long enough that leaves are stored as nodes of their own, and keys that share
  // prefixes, so the tree has branches and extensions on disk.
  std::map<Bytes, Bytes> want;
  for (int i = 0; i < 50; ++i) {
    Bytes key = B("ls/ostrel/" + std::to_string(i));
    Bytes value(40 + i, static_cast<uint8_t>(i));
    want[key] = value;
    ASSERT_TRUE(ts->TryUpdate(key, value));
  }
  ts->Update(B("ls/ostreltas"), Bytes{0x01, 0x02});
  ASSERT_TRUE(ts->TryDelete(B("ls/ostrel/7")));
  want.erase(B("ls/ostrel/7"));
  ts->Update(B("ls/ostrel/8"), {});  // an empty value removes the key
  want.erase(B("ls/ostrel/8"));
  want[B("ls/ostreltas")] = Bytes{0x01, 0x02};

  const common::Hash before = ts->Hash();
  EXPECT_EQ(Bytes(before.begin(), before.end()), ts->Root());
  const common::Hash root = Persist(*ts);
  ASSERT_EQ(root, before);

  // A new tree over the same disk with an empty node cache: everything is loaded by hash.
  auto again = TreeStore::New(root, d.ldb.get());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Hash(), root);
  for (const auto& [k, v] : want) {
    auto got = again->TryGet(k);
    ASSERT_TRUE(got) << std::string(k.begin(), k.end()) << ": " << got.error().message();
    EXPECT_EQ(*got, v) << std::string(k.begin(), k.end());
  }
  EXPECT_TRUE(again->Get(B("ls/ostrel/7")).empty());
  EXPECT_TRUE(again->Get(B("ls/ostrel/8")).empty());

  // Changing the reopened tree leaves the committed version readable.
  again->Update(B("ls/ostrel/1"), B("changed"));
  EXPECT_NE(again->Hash(), root);
  auto old = TreeStore::New(root, d.ldb.get());
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Get(B("ls/ostrel/1")), want[B("ls/ostrel/1")]);
}

TEST(TreeStore, RootNotOnDiskIsAMissingNode) {
  Disk d;
  common::Hash root{};
  root[0] = 0xab;
  auto ts = TreeStore::New(root, d.ldb.get());
  ASSERT_FALSE(ts);
  EXPECT_TRUE(ts.error().Is(trie::kErrMissingNode)) << ts.error().message();
}

}  // namespace
}  // namespace corvex::treestore
