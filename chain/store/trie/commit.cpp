// Trie::Commit and Trie::Prune: moving a trie version into its node database, and
// removing one from the disk through the disk's reference counts.
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "chain/store/trie/trie.h"
#include "chain/store/trie/trie_log.h"
#include "platform/error/fatal.h"

namespace corvex::trie {

Expected<common::Hash> Trie::Commit(LeafCallback onleaf) {
  if (!db_) Fatal("commit called on trie with nil database");
  std::unique_lock lock(*mu_);
  auto r = hashRoot(db_.get(), std::move(onleaf));
  if (!r) return Fail(r.error());
  root_ = std::move(r->cached);
  cachegen_++;
  return r->hashed;
}

Status Trie::Prune(ValueCallback onvalue) {
  if (!db_ || !db_->diskdb()) return Fail("trie: prune called on trie without a disk database");
  std::shared_lock lock(*mu_);
  Logger().Debugf("Trie.Prune, t.originalRoot: {}, t.root: {}", originalRoot_.Hex(),
                  root_ ? root_->String() : "<nil>");
  Status st = pruneNode(root_, db_->diskdb(), onvalue);
  if (!st) {
    Logger().Warnf("Trie.Prune error: {}", st.error().message());
  } else {
    Logger().Debug("Trie.Prune done");
  }
  return st;
}

Status Trie::pruneNode(const NodePtr& n, database::Database* disk, const ValueCallback& onvalue) {
  if (!n) return {};
  // Values, hash references and embedded nodes have no hash of their own: nothing is
  // stored under them, or (a hash reference) this version never loaded them.
  const common::Hash* hash = n->cache().first;
  if (!hash) return {};
  auto count = disk->CountReference(*hash);
  if (!count) {
    if (count.error().Is(store::ErrKeyNotFound)) return {};  // pruned already, with its subtree
    return Fail(count.error());
  }
  // Another version still refers to this node: it loses one reference and keeps all.
  if (*count > 1) return disk->Dereference(*hash);
  if (auto st = pruneChildren(n, disk, onvalue); !st) return st;
  if (auto st = disk->Delete(*hash); !st && !st.error().Is(store::ErrKeyNotFound)) return st;
  return {};
}

NodePtr Trie::pruneResolve(const NodePtr& n) {
  if (n && n->kind() == NodeKind::kHash) return db_->node(asHash(n)->hash, 0);
  return n;
}

Status Trie::pruneChildren(const NodePtr& n, database::Database* disk,
                           const ValueCallback& onvalue) {
  // A child that is a full or short node, or a hash reference to one.
  auto pruneChild = [&](const NodePtr& c) -> Status {
    if (!c || c->kind() == NodeKind::kValue) return {};
    NodePtr resolved = pruneResolve(c);
    if (!resolved) return {};  // neither cached nor on disk
    return pruneNode(resolved, disk, onvalue);
  };
  switch (n->kind()) {
    case NodeKind::kShort: {
      const ShortNode* sn = asShort(n);
      if (sn->Val && sn->Val->kind() == NodeKind::kValue) {
        if (onvalue) (void)onvalue(asValue(sn->Val)->value);
        return {};
      }
      return pruneChild(sn->Val);
    }
    case NodeKind::kFull: {
      const FullNode* fn = asFull(n);
      for (size_t i = 0; i < 16; ++i) {
        const NodePtr& c = fn->Children[i];
        if (!c) continue;
        if (c->kind() == NodeKind::kShort && !c->cache().first) {
          // An embedded short node is not stored on its own; what it leads to may be. (A
          // short child with a hash of its own is stored, and is pruned as a node below.)
          const NodePtr& val = asShort(c)->Val;
          if (!val || val->kind() == NodeKind::kValue) continue;
          if (auto st = pruneChild(val); !st) return st;
          continue;
        }
        if (auto st = pruneChild(c); !st) return st;
      }
      return {};
    }
    default:
      return {};
  }
}

}  // namespace corvex::trie
