#include "chain/store/trie/trie.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/store/trie/encoding.h"
#include "chain/store/trie/trie_log.h"
#include "chain/store/trie/trie_metrics.h"
#include "platform/error/fatal.h"

namespace corvex::trie {

namespace {

[[noreturn]] void InvalidNode(const Node& n) {
  Fatal(fmt::format("{}: invalid node: {}", n.TypeName(), n.String()));
}

NodePtr NewShort(std::span<const uint8_t> key, NodePtr val, const NodeFlag& flag) {
  return MakeNode<ShortNode>(Nibbles(key.begin(), key.end()), std::move(val), flag);
}

}  // namespace

NodeFlag Trie::newFlag() const {
  NodeFlag f;
  f.gen = cachegen_;
  f.dirty = true;
  return f;
}

Expected<Trie> Trie::New(const common::Hash& root, std::shared_ptr<NodeDatabase> db) {
  if (!db) Fatal("trie.New called without a database");
  Trie t;
  t.db_ = std::move(db);
  t.originalRoot_ = root;
  t.mu_ = std::make_shared<std::shared_mutex>();
  if (root != common::Hash{} && root != emptyRoot) {
    auto n = t.resolveHash(HashNode(root), {});
    if (!n) return Fail(n.error());
    t.root_ = std::move(*n);
  }
  return t;
}

// ---- Get ----

Expected<std::vector<uint8_t>> Trie::TryGet(std::span<const uint8_t> key) {
  keybytesToHexInto(key, &hexbuf_);
  GetResult r = tryGet(root_, hexbuf_, 0);
  if (r.err) return Fail(r.err);
  std::vector<uint8_t> value;
  if (r.value) value = *r.value;
  if (r.resolved) root_ = std::move(r.node);
  return value;
}

std::vector<uint8_t> Trie::Get(std::span<const uint8_t> key) {
  auto v = TryGet(key);
  if (!v) {
    Logger().Errorf("Unhandled trie error: {}", v.error().message());
    return {};
  }
  return std::move(*v);
}

Trie::GetResult Trie::tryGet(const NodePtr& n, std::span<const uint8_t> key, size_t pos) {
  if (!n) return {};
  switch (n->kind()) {
    case NodeKind::kValue:
      return {&asValue(n)->value, n, false, {}};
    case NodeKind::kShort: {
      ShortNode* sn = asShort(n);
      if (key.size() - pos < sn->Key.size() ||
          !std::equal(sn->Key.begin(), sn->Key.end(), key.begin() + pos)) {
        return {nullptr, n, false, {}};
      }
      GetResult r = tryGet(sn->Val, key, pos + sn->Key.size());
      if (!r.err && r.resolved) {
        auto c = sn->copy();
        c->Val = std::move(r.node);
        c->flags.gen = cachegen_;
        r.node = std::move(c);
      } else {
        r.node = n;
      }
      return r;
    }
    case NodeKind::kFull: {
      FullNode* fn = asFull(n);
      uint8_t idx = key[pos];
      GetResult r = tryGet(fn->Children[idx], key, pos + 1);
      if (!r.err && r.resolved) {
        auto c = fn->copy();
        c->flags.gen = cachegen_;
        c->Children[idx] = std::move(r.node);
        r.node = std::move(c);
      } else {
        r.node = n;
      }
      return r;
    }
    case NodeKind::kHash: {
      auto child = resolveHash(*asHash(n), key.first(pos));
      if (!child) return {nullptr, n, true, child.error()};
      GetResult r = tryGet(*child, key, pos);
      r.resolved = true;
      return r;
    }
    case NodeKind::kRaw:
    case NodeKind::kRawShort:
    case NodeKind::kRawFull:
      break;  // the node database's forms never belong to a live trie
  }
  InvalidNode(*n);
}

// ---- Update and Delete ----

Status Trie::TryUpdate(std::span<const uint8_t> key, std::vector<uint8_t> value) {
  keybytesToHexInto(key, &hexbuf_);
  ChangeResult r;
  if (!value.empty()) {
    r = insert(root_, ownsRoot(), hexbuf_, 0, MakeNode<ValueNode>(std::move(value)));
  } else {
    r = remove(root_, ownsRoot(), hexbuf_, 0);
  }
  if (r.err) return Fail(r.err);
  root_ = std::move(r.node);
  return {};
}

void Trie::Update(std::span<const uint8_t> key, std::vector<uint8_t> value) {
  if (auto st = TryUpdate(key, std::move(value)); !st) {
    Logger().Errorf("Unhandled trie error: {}", st.error().message());
  }
}

Status Trie::TryDelete(std::span<const uint8_t> key) {
  keybytesToHexInto(key, &hexbuf_);
  ChangeResult r = remove(root_, ownsRoot(), hexbuf_, 0);
  if (r.err) return Fail(r.err);
  root_ = std::move(r.node);
  return {};
}

void Trie::Delete(std::span<const uint8_t> key) {
  if (auto st = TryDelete(key); !st) {
    Logger().Errorf("Unhandled trie error: {}", st.error().message());
  }
}

// `owned` says that n and every node above it are reachable only through this trie (see
// ownsRoot); each child is owned when, besides, its parent holds the only reference.
// The path of n is key[0..pos).
Trie::ChangeResult Trie::insert(const NodePtr& n, bool owned, std::span<const uint8_t> key,
                                size_t pos, NodePtr value) {
  std::span<const uint8_t> rest = key.subspan(pos);
  if (rest.empty()) {
    bool changed = true;
    if (n && n->kind() == NodeKind::kValue) {
      changed = asValue(n)->value != asValue(value)->value;
    }
    return {changed, std::move(value), {}};
  }
  if (!n) return {true, NewShort(rest, std::move(value), newFlag()), {}};

  switch (n->kind()) {
    case NodeKind::kShort: {
      ShortNode* sn = asShort(n);
      size_t m = prefixLen(rest, sn->Key);
      if (m == sn->Key.size()) {
        bool child_owned = owned && sn->Val.use_count() == 1;
        ChangeResult r = insert(sn->Val, child_owned, key, pos + m, std::move(value));
        if (!r.changed || r.err) return {false, n, r.err};
        if (owned) {
          sn->Val = std::move(r.node);
          sn->flags = newFlag();
          return {true, n, {}};
        }
        return {true, MakeNode<ShortNode>(sn->Key, std::move(r.node), newFlag()), {}};
      }
      // The keys part inside this node: a branch where they do, under an extension
      // holding the shared nibbles (if any). A key that ends at the branch leaves only
      // the terminator, so its value lands in slot 16.
      auto branch = MakeNode<FullNode>(newFlag());
      std::span<const uint8_t> old_rest = std::span<const uint8_t>(sn->Key).subspan(m + 1);
      const uint8_t old_idx = sn->Key[m];
      if (old_rest.empty()) {
        branch->Children[old_idx] = sn->Val;
      } else if (owned) {
        // Nobody else sees n: it moves under the branch itself, keyed by what is left of
        // its key, instead of being copied.
        sn->Key.erase(sn->Key.begin(), sn->Key.begin() + static_cast<std::ptrdiff_t>(m + 1));
        sn->flags = newFlag();
        branch->Children[old_idx] = n;
      } else {
        branch->Children[old_idx] = NewShort(old_rest, sn->Val, newFlag());
      }
      std::span<const uint8_t> new_rest = rest.subspan(m + 1);
      branch->Children[rest[m]] =
          new_rest.empty() ? std::move(value) : NewShort(new_rest, std::move(value), newFlag());
      if (m == 0) return {true, std::move(branch), {}};
      return {true, NewShort(rest.first(m), std::move(branch), newFlag()), {}};
    }
    case NodeKind::kFull: {
      FullNode* fn = asFull(n);
      uint8_t idx = rest[0];
      bool child_owned = owned && fn->Children[idx].use_count() == 1;
      ChangeResult r = insert(fn->Children[idx], child_owned, key, pos + 1, std::move(value));
      if (!r.changed || r.err) return {false, n, r.err};
      if (owned) {
        fn->flags = newFlag();
        fn->Children[idx] = std::move(r.node);
        return {true, n, {}};
      }
      auto c = fn->copy();
      c->flags = newFlag();
      c->Children[idx] = std::move(r.node);
      return {true, std::move(c), {}};
    }
    case NodeKind::kHash: {
      auto loaded = resolveHash(*asHash(n), key.first(pos));
      if (!loaded) return {false, nullptr, loaded.error()};
      ChangeResult r = insert(*loaded, false, key, pos, std::move(value));
      if (!r.changed || r.err) return {false, *loaded, r.err};
      return r;
    }
    case NodeKind::kValue:
      break;
    case NodeKind::kRaw:
    case NodeKind::kRawShort:
    case NodeKind::kRawFull:
      break;  // the node database's forms never belong to a live trie
  }
  InvalidNode(*n);
}

Trie::ChangeResult Trie::remove(const NodePtr& n, bool owned, std::span<const uint8_t> key,
                                size_t pos) {
  if (!n) return {false, nullptr, {}};
  std::span<const uint8_t> rest = key.subspan(pos);
  switch (n->kind()) {
    case NodeKind::kShort: {
      ShortNode* sn = asShort(n);
      size_t m = prefixLen(rest, sn->Key);
      if (m < sn->Key.size()) return {false, n, {}};     // the key is not in the trie
      if (m == rest.size()) return {true, nullptr, {}};  // this is the key's leaf
      bool child_owned = owned && sn->Val.use_count() == 1;
      ChangeResult r = remove(sn->Val, child_owned, key, pos + sn->Key.size());
      if (!r.changed || r.err) return {false, n, r.err};
      if (r.node && r.node->kind() == NodeKind::kShort) {
        // A short node under a short node: the two merge into one.
        ShortNode* child = asShort(r.node);
        Nibbles merged;
        merged.reserve(sn->Key.size() + child->Key.size());
        merged.insert(merged.end(), sn->Key.begin(), sn->Key.end());
        merged.insert(merged.end(), child->Key.begin(), child->Key.end());
        return {true, MakeNode<ShortNode>(std::move(merged), child->Val, newFlag()), {}};
      }
      if (owned) {
        sn->Val = std::move(r.node);
        sn->flags = newFlag();
        return {true, n, {}};
      }
      return {true, MakeNode<ShortNode>(sn->Key, std::move(r.node), newFlag()), {}};
    }
    case NodeKind::kFull: {
      FullNode* fn = asFull(n);
      uint8_t idx = rest[0];
      bool child_owned = owned && fn->Children[idx].use_count() == 1;
      ChangeResult r = remove(fn->Children[idx], child_owned, key, pos + 1);
      if (!r.changed || r.err) return {false, n, r.err};
      std::shared_ptr<FullNode> c = owned ? std::static_pointer_cast<FullNode>(n) : fn->copy();
      c->flags = newFlag();
      c->Children[idx] = std::move(r.node);

      // A branch left with one child is no branch: it becomes a short node.
      int found = -1;
      for (int i = 0; i < 17; ++i) {
        if (c->Children[i]) {
          if (found == -1) {
            found = i;
          } else {
            found = -2;
            break;
          }
        }
      }
      if (found >= 0) {
        uint8_t p = static_cast<uint8_t>(found);
        if (p != 16) {
          // The remaining child may be a short node to merge with; it is looked up with
          // this node's own path.
          auto cnode = resolve(c->Children[p], key.first(pos));
          if (!cnode) return {false, nullptr, cnode.error()};
          if (*cnode && (*cnode)->kind() == NodeKind::kShort) {
            ShortNode* cs = asShort(*cnode);
            Nibbles k;
            k.reserve(cs->Key.size() + 1);
            k.push_back(p);
            k.insert(k.end(), cs->Key.begin(), cs->Key.end());
            return {true, MakeNode<ShortNode>(std::move(k), cs->Val, newFlag()), {}};
          }
        }
        return {true, MakeNode<ShortNode>(Nibbles{p}, c->Children[p], newFlag()), {}};
      }
      return {true, std::move(c), {}};
    }
    case NodeKind::kValue:
      return {true, nullptr, {}};
    case NodeKind::kHash: {
      auto loaded = resolveHash(*asHash(n), key.first(pos));
      if (!loaded) return {false, nullptr, loaded.error()};
      ChangeResult r = remove(*loaded, false, key, pos);
      if (!r.changed || r.err) return {false, *loaded, r.err};
      return r;
    }
    case NodeKind::kRaw:
    case NodeKind::kRawShort:
    case NodeKind::kRawFull:
      break;  // the node database's forms never belong to a live trie
  }
  Fatal(fmt::format("{}: invalid node: {} ({})", n->TypeName(), n->String(), fmt::join(key, " ")));
}

// ---- Resolving ----

Expected<NodePtr> Trie::resolve(const NodePtr& n, std::span<const uint8_t> path) {
  if (n && n->kind() == NodeKind::kHash) return resolveHash(*asHash(n), path);
  return n;
}

Expected<NodePtr> Trie::resolveHash(const HashNode& n, std::span<const uint8_t> path) {
  Metrics().cacheMiss->Inc(1);
  NodePtr node;
  if (db_) node = db_->node(n.hash, cachegen_);
  if (node) return node;
  return Fail(MissingNodeError{n.hash, std::vector<uint8_t>(path.begin(), path.end())}.ToError());
}

// ---- Hashing ----

Expected<Trie::HashRootResult> Trie::hashRoot(NodeDatabase* db, LeafCallback onleaf) {
  if (!root_) return HashRootResult{emptyRoot, nullptr};
  std::unique_ptr<hasher> h = newHasher(cachegen_, cachelimit_, std::move(onleaf));
  // A root that only this trie holds is hashed in place, even where the trie loads nodes
  // (which ownsRoot excludes for changes): hashing resolves nothing and cannot stop
  // halfway, and the nodes it marks are the ones the trie keeps as its new root.
  const bool owned = root_.use_count() == 1;
  hasher::Result r = h->hash(root_, db, true, owned);
  returnHasherToPool(std::move(h));
  return HashRootResult{r.hashed.hash, std::move(r.cached)};
}

common::Hash Trie::Hash() {
  auto r = hashRoot(nullptr, nullptr);
  // Hashing without a database cannot fail.
  root_ = std::move(r->cached);
  return r->hashed;
}

std::vector<uint8_t> Trie::Root() { return Hash().Bytes(); }

Expected<Trie> Trie::Copy() { return New(Hash(), db_); }

}  // namespace corvex::trie
