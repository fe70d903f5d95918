// Trie::Commit and Trie::Prune: moving a trie version into its node database, and
// removing one from the disk through the disk's reference counts.
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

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

// What one Prune has worked out beyond what the disk says: the references it has released
// on nodes that stay, which it writes only once their holder is deleted.
struct Trie::PruneWalk {
  database::Database* disk;
  const ValueCallback& onvalue;
  // Per node, the references released by deleted-to-be holders and not yet written.
  std::unordered_map<common::Hash, int64_t> released;
};

Status Trie::Prune(ValueCallback onvalue) {
  if (!db_ || !db_->diskdb()) return Fail("trie: prune called on trie without a disk database");
  std::shared_lock lock(*mu_);
  Logger().Debugf("Trie.Prune, t.originalRoot: {}, t.root: {}", originalRoot_.Hex(),
                  root_ ? root_->String() : "<nil>");
  PruneWalk walk{db_->diskdb(), onvalue, {}};
  Status st = pruneNode(root_, walk, nullptr);
  if (!st) {
    Logger().Warnf("Trie.Prune error: {}", st.error().message());
  } else {
    Logger().Debug("Trie.Prune done");
  }
  return st;
}

// The order of the writes is what makes a failed walk safe to run again. A node is
// deleted only after the nodes below it that go, so until then everything of the version
// that is left hangs from its root as before. And the references a node holds on nodes
// that stay are released only after the node itself is deleted: while it is on disk its
// references stand, so a second walk that reaches it again releases them once, not twice.
Status Trie::pruneNode(const NodePtr& n, PruneWalk& walk, std::vector<common::Hash>* holder) {
  if (!n) return {};
  // Values, hash references and embedded nodes have no hash of their own: nothing is
  // stored under them, or (a hash reference) this version never loaded them.
  const common::Hash* hash = n->cache().first;
  if (!hash) return {};
  auto count = walk.disk->CountReference(*hash);
  if (!count) {
    if (count.error().Is(store::ErrKeyNotFound)) return {};  // pruned already, with its subtree
    return Fail(count.error());
  }
  auto released = walk.released.find(*hash);
  const int64_t left = *count - (released == walk.released.end() ? 0 : released->second);
  if (left > 1) {
    // Another version still refers to this node: it loses one reference and keeps all.
    // The version's own reference to its root goes at once; a parent's reference goes
    // once the parent is deleted.
    if (!holder) return walk.disk->Dereference(*hash);
    holder->push_back(*hash);
    walk.released[*hash]++;
    return {};
  }
  // Nothing but this walk refers to the node: it goes, after its subtree.
  std::vector<common::Hash> kept;
  if (auto st = pruneChildren(n, walk, &kept); !st) return st;
  if (auto st = walk.disk->Delete(*hash); !st && !st.error().Is(store::ErrKeyNotFound)) return st;
  walk.released.erase(*hash);  // any release of it still to be written goes with it
  for (const common::Hash& h : kept) {
    auto it = walk.released.find(h);
    if (it == walk.released.end()) continue;  // deleted since, by a later path to it
    if (auto st = walk.disk->Dereference(h); !st) return st;
    if (--it->second == 0) walk.released.erase(it);
  }
  return {};
}

NodePtr Trie::pruneResolve(const NodePtr& n) {
  if (n && n->kind() == NodeKind::kHash) return db_->node(asHash(n)->hash, 0);
  return n;
}

Status Trie::pruneChildren(const NodePtr& n, PruneWalk& walk, std::vector<common::Hash>* kept) {
  // A child that is a full or short node, or a hash reference to one.
  auto pruneChild = [&](const NodePtr& c) -> Status {
    if (!c || c->kind() == NodeKind::kValue) return {};
    NodePtr resolved = pruneResolve(c);
    if (!resolved) return {};  // neither cached nor on disk
    return pruneNode(resolved, walk, kept);
  };
  switch (n->kind()) {
    case NodeKind::kShort: {
      const ShortNode* sn = asShort(n);
      if (sn->Val && sn->Val->kind() == NodeKind::kValue) {
        if (walk.onvalue) (void)walk.onvalue(asValue(sn->Val)->value);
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
