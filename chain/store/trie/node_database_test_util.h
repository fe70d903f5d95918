// Fixtures for the tests of the node database, commit, pruning, iterator and proofs: a
// real LevelDB store in a temporary folder with a node database over it, random key sets,
// and a proof set that is both what Prove writes into and what VerifyProof reads.
#pragma once

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chain/store/backend/ldb.h"
#include "chain/store/trie/failing_disk_test_util.h"
#include "chain/store/trie/iterator.h"
#include "chain/store/trie/node_database.h"
#include "chain/store/trie/trie.h"
#include "platform/testkit/testkit.h"

namespace corvex::trie::testutil {

using Bytes = std::vector<uint8_t>;
using Pairs = std::map<Bytes, Bytes>;

inline std::unique_ptr<backend::LDBDatabase> OpenLdb(const std::string& dir) {
  auto db = backend::LDBDatabase::New(dir + "/main", dir + "/ref", 16, 16);
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// A LevelDB store in a fresh folder and a node database over it.
struct Store {
  corvex::testkit::TempDir dir;
  std::unique_ptr<backend::LDBDatabase> disk = OpenLdb(dir.str());
  std::shared_ptr<Database> nodes = std::make_shared<Database>(disk.get());

  // A new node database over the same disk (an empty cache, as after a restart).
  std::shared_ptr<Database> Reopen() { return nodes = std::make_shared<Database>(disk.get()); }
  // Every key in the disk's main store.
  std::set<Bytes> DiskKeys() const {
    std::set<Bytes> out;
    auto it = disk->NewIterator();
    while (it->Next()) out.emplace(it->Key().begin(), it->Key().end());
    return out;
  }
  // Every key in the disk's reference store (the count records). The store is closed for
  // the reading and opened again: disk and nodes are new objects afterwards.
  std::set<Bytes> RefKeys() {
    nodes.reset();
    disk.reset();
    std::set<Bytes> out;
    leveldb::DB* raw = nullptr;
    leveldb::Status st = leveldb::DB::Open(leveldb::Options(), dir.str() + "/ref", &raw);
    EXPECT_TRUE(st.ok()) << st.ToString();
    if (st.ok()) {
      std::unique_ptr<leveldb::Iterator> it(raw->NewIterator(leveldb::ReadOptions()));
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        out.emplace(it->key().data(), it->key().data() + it->key().size());
      }
      it.reset();
      delete raw;
    }
    disk = OpenLdb(dir.str());
    Reopen();
    return out;
  }
};

// n pairs with keys of 1 to maxKeyLen random bytes (so some keys start others) and values
// of 1 to 80 bytes (so some nodes embed and some are stored).
inline Pairs RandomPairs(size_t n, uint32_t seed, size_t maxKeyLen = 6) {
  std::mt19937 rng(seed);
  Pairs out;
  while (out.size() < n) {
    Bytes k(1 + rng() % maxKeyLen), v(1 + rng() % 80);
    for (auto& b : k) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 3 : rng());
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    out[k] = v;
  }
  return out;
}

inline Trie OpenTrie(const common::Hash& root, std::shared_ptr<NodeDatabase> db) {
  auto t = Trie::New(root, std::move(db));
  EXPECT_TRUE(t) << t.error().message();
  return t ? std::move(*t) : Trie();
}

inline void Fill(Trie& t, const Pairs& pairs) {
  for (const auto& [k, v] : pairs) ASSERT_TRUE(t.TryUpdate(k, v));
}

// Commits t into its node database and that into the disk; the root hash.
inline common::Hash CommitToDisk(Trie& t, Database& db) {
  auto root = t.Commit(nullptr);
  EXPECT_TRUE(root) << root.error().message();
  if (!root) return {};
  auto st = db.Commit(*root, false);
  EXPECT_TRUE(st) << st.error().message();
  return *root;
}

// The leaves an iterator walks over, in order, and the hashes of the nodes it passes.
struct Walk {
  std::vector<std::pair<Bytes, Bytes>> leaves;
  std::set<Bytes> hashes;
  Error err;
};
inline Walk WalkAll(Trie& t) {
  Walk w;
  auto it = t.NodeIterator({});
  while (it->Next(true)) {
    if (it->Hash() != common::Hash{}) w.hashes.insert(it->Hash().Bytes());
    if (it->Leaf()) w.leaves.emplace_back(it->LeafKey(), it->LeafBlob());
  }
  w.err = it->Error();
  return w;
}

// What a proof is written into and read from.
class ProofSet final : public database::Putter, public DatabaseReader {
 public:
  Status Put(database::Key key, std::span<const uint8_t> value) override {
    records[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
    order.emplace_back(value.begin(), value.end());
    return {};
  }
  Expected<database::Bytes> Get(database::Key key) override {
    auto it = records.find(Bytes(key.begin(), key.end()));
    if (it == records.end()) return Fail(store::ErrKeyNotFound);
    return it->second;
  }
  Expected<bool> Has(database::Key key) override {
    return records.count(Bytes(key.begin(), key.end())) > 0;
  }
  std::map<Bytes, Bytes> records;
  std::vector<Bytes> order;  // the values in the order they were put
};

}  // namespace corvex::trie::testutil
