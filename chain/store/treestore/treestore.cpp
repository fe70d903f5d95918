/*
 * Builds a node database over db, opens the trie at root through it, and keeps both together.
 */
#include "chain/store/treestore/treestore.h"

namespace corvex::treestore {

Expected<TreeStore> TreeStore::New(const common::Hash& root, database::Database* db) {
  auto nodes = std::make_shared<trie::Database>(db);
  auto t = trie::Trie::New(root, nodes);
  if (!t) return Fail(t.error());
  return TreeStore(std::move(*t), std::move(nodes), db);
}

}  // namespace corvex::treestore
