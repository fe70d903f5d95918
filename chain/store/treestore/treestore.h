// TreeStore: a state tree kept in a key-value store: a Merkle Patricia trie together with
// the Database its nodes are written to, through a trie node database of its own.
//
// It offers the trie's own operations (Get, TryGet, Update, TryUpdate, TryDelete, Hash,
// Root, SetCacheLimit) and adds none: Get answers an empty value for an absent key and
// Update with an empty value removes the key. Writing a version to disk is the trie's
// and the node database's business (Trie().Commit, then NodeDatabase()->Commit); a
// tree opened again on that root reads the same contents.
//
//   auto ts = treestore::TreeStore::New(root, ldb);   // root: zero hash for a new tree
//   ts->Update(key, value);
//   auto root = ts->Trie().Commit(nullptr);
//   ts->NodeDatabase()->Commit(*root, false);
//
// Thread safety: that of its trie: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chain/common/hash.h"
#include "chain/store/database/database.h"
#include "chain/store/trie/node_database.h"
#include "chain/store/trie/trie.h"
#include "platform/error/error.h"

namespace corvex::treestore {

class TreeStore {
 public:
  // A tree on db whose root is `root`: the zero hash or the empty trie's root give an
  // empty tree; any other root must be stored in db, else the MissingNodeError. *db must
  // outlive the tree.
  static Expected<TreeStore> New(const common::Hash& root, database::Database* db);

  TreeStore(TreeStore&&) = default;
  TreeStore& operator=(TreeStore&&) = default;
  TreeStore(const TreeStore&) = delete;
  TreeStore& operator=(const TreeStore&) = delete;

  // The trie's operations (trie.h).
  std::vector<uint8_t> Get(std::span<const uint8_t> key) { return trie_.Get(key); }
  Expected<std::vector<uint8_t>> TryGet(std::span<const uint8_t> key) { return trie_.TryGet(key); }
  void Update(std::span<const uint8_t> key, std::vector<uint8_t> value) {
    trie_.Update(key, std::move(value));
  }
  Status TryUpdate(std::span<const uint8_t> key, std::vector<uint8_t> value) {
    return trie_.TryUpdate(key, std::move(value));
  }
  Status TryDelete(std::span<const uint8_t> key) { return trie_.TryDelete(key); }
  common::Hash Hash() { return trie_.Hash(); }
  std::vector<uint8_t> Root() { return trie_.Root(); }
  void SetCacheLimit(uint16_t limit) { trie_.SetCacheLimit(limit); }

  // The embedded trie, the node database it stores into, and the key-value store below.
  trie::Trie& Trie() { return trie_; }
  const std::shared_ptr<trie::Database>& NodeDatabase() const { return nodes_; }
  database::Database* Database() const { return db_; }

 private:
  TreeStore(trie::Trie t, std::shared_ptr<trie::Database> nodes, database::Database* db)
      : trie_(std::move(t)), nodes_(std::move(nodes)), db_(db) {}

  trie::Trie trie_;
  std::shared_ptr<trie::Database> nodes_;
  database::Database* db_;
};

}  // namespace corvex::treestore
