#include "chain/store/trie/iterator.h"

#include <algorithm>
#include <optional>

#include "chain/store/trie/encoding.h"
#include "chain/store/trie/hasher.h"
#include "chain/store/trie/trie.h"
#include "platform/error/fatal.h"

namespace corvex::trie {

const Error errIteratorEnd("end of iteration");

namespace {

// One position of the walk.
struct nodeIteratorState {
  common::Hash hash{};    // the node's own hash; zero for embedded nodes and values
  NodePtr node;           // never a hash reference once resolved
  common::Hash parent{};  // the hash of the nearest ancestor that has one
  int index = -1;         // the child last handed out
  size_t pathlen = 0;     // the path's length before this position's nibbles
};

// The hash a node carries for the walk: its cached one; none for hash references (they
// get theirs when resolved), embedded nodes and values.
common::Hash OwnHash(const NodePtr& n) {
  if (!n) return {};
  const common::Hash* h = n->cache().first;
  return h ? *h : common::Hash{};
}

class nodeIterator final : public NodeIterator {
 public:
  nodeIterator(Trie* t, std::span<const uint8_t> start) : trie_(t) { setErr(seek(start)); }

  corvex::Error Error() const override {
    if (end_) return {};
    if (seekKey_) return seekCause_;
    return err_;
  }
  common::Hash Hash() const override {
    return stack_.empty() ? common::Hash{} : stack_.back().hash;
  }
  common::Hash Parent() const override {
    return stack_.empty() ? common::Hash{} : stack_.back().parent;
  }
  bool Leaf() const override { return hasTerm(path_); }
  std::vector<uint8_t> Path() const override { return path_; }

  std::vector<uint8_t> LeafBlob() const override { return leafValue(); }
  std::vector<uint8_t> LeafKey() const override {
    (void)leafValue();
    return hexToKeybytes(path_);
  }
  std::vector<std::vector<uint8_t>> LeafProof() const override {
    (void)leafValue();
    std::vector<std::vector<uint8_t>> proof;
    std::unique_ptr<hasher> h = newHasher(0, 0, nullptr);
    for (size_t i = 0; i + 1 < stack_.size(); ++i) {
      std::vector<uint8_t> enc = h->encodeCollapsed(stack_[i].node);
      // Nodes under 32 bytes are embedded in their parent; the root is always listed.
      if (enc.size() >= 32 || i == 0) proof.push_back(std::move(enc));
    }
    returnHasherToPool(std::move(h));
    return proof;
  }

  bool Next(bool descend) override {
    if (end_) return false;
    if (seekKey_) {
      std::vector<uint8_t> key = *seekKey_;
      setErr(seek(key));
      if (end_ || seekKey_ || err_) return false;
    }
    Peeked p;
    setErr(peek(descend, &p));
    if (end_ || err_) return false;
    push(std::move(p));
    return true;
  }

 private:
  // What peek found: the state to move to, the stack position of the parent whose index
  // moving there advances (none for the root), and the path there.
  struct Peeked {
    nodeIteratorState state;
    std::optional<size_t> parent;
    std::vector<uint8_t> path;
  };
  // The outcome of a step: none, the end, a failed seek (key and cause) or a failed load.
  struct Outcome {
    corvex::Error err;
    bool end = false;
    std::optional<std::vector<uint8_t>> seekKey;
  };

  void setErr(Outcome o) {
    end_ = o.end;
    seekKey_ = std::move(o.seekKey);
    seekCause_ = seekKey_ ? o.err : corvex::Error{};
    err_ = seekKey_ ? corvex::Error{} : o.err;
  }

  std::vector<uint8_t> leafValue() const {
    if (stack_.empty() || !stack_.back().node || stack_.back().node->kind() != NodeKind::kValue) {
      Fatal("not at leaf");
    }
    return asValue(stack_.back().node)->value;
  }

  // A hash reference is loaded in place; the state then carries its hash.
  corvex::Error resolve(nodeIteratorState& st, std::span<const uint8_t> path) {
    if (!st.node || st.node->kind() != NodeKind::kHash) return {};
    common::Hash h = asHash(st.node)->hash;
    auto loaded = trie_->resolveHash(*asHash(st.node), path);
    if (!loaded) return loaded.error();
    st.node = std::move(*loaded);
    st.hash = h;
    return {};
  }

  // The next child of the state at stack position `at`, or false when it has none left.
  bool nextChild(size_t at, const common::Hash& ancestor, Peeked* out) {
    nodeIteratorState& parent = stack_[at];
    if (!parent.node) return false;
    if (parent.node->kind() == NodeKind::kFull) {
      const FullNode* fn = asFull(parent.node);
      for (int i = parent.index + 1; i < static_cast<int>(fn->Children.size()); ++i) {
        const NodePtr& c = fn->Children[static_cast<size_t>(i)];
        if (!c) continue;
        out->state = nodeIteratorState{OwnHash(c), c, ancestor, -1, path_.size()};
        out->path = path_;
        out->path.push_back(static_cast<uint8_t>(i));
        // Moving there advances the index to i.
        parent.index = i - 1;
        return true;
      }
      return false;
    }
    if (parent.node->kind() == NodeKind::kShort && parent.index < 0) {
      const ShortNode* sn = asShort(parent.node);
      out->state = nodeIteratorState{OwnHash(sn->Val), sn->Val, ancestor, -1, path_.size()};
      out->path = path_;
      out->path.insert(out->path.end(), sn->Key.begin(), sn->Key.end());
      return true;
    }
    return false;
  }

  Outcome peek(bool descend, Peeked* out) {
    if (stack_.empty()) {
      // Starting hashes the trie, which also turns its root into the hashed form.
      common::Hash root = trie_->Hash();
      out->state = nodeIteratorState{};
      out->state.node = trie_->root();
      if (root != emptyRoot) out->state.hash = root;
      out->parent.reset();
      out->path.clear();
      return {resolve(out->state, {}), false, {}};
    }
    if (!descend) pop();
    while (!stack_.empty()) {
      const size_t at = stack_.size() - 1;
      common::Hash ancestor = stack_[at].hash;
      if (ancestor == common::Hash{}) ancestor = stack_[at].parent;
      if (nextChild(at, ancestor, out)) {
        if (corvex::Error e = resolve(out->state, out->path)) return {e, false, {}};
        out->parent = at;
        return {};
      }
      pop();
    }
    return {{}, true, {}};
  }

  void push(Peeked p) {
    path_ = std::move(p.path);
    stack_.push_back(std::move(p.state));
    if (p.parent) stack_[*p.parent].index++;
  }

  void pop() {
    path_.resize(stack_.back().pathlen);
    stack_.pop_back();
  }

  Outcome seek(std::span<const uint8_t> prefix) {
    std::vector<uint8_t> key = [&] {
      Nibbles hex = keybytesToHex(prefix);
      return std::vector<uint8_t>(hex.begin(), hex.end() - 1);  // without the terminator
    }();
    for (;;) {
      const bool descend =
          path_.size() <= key.size() && std::equal(path_.begin(), path_.end(), key.begin());
      Peeked p;
      Outcome o = peek(descend, &p);
      if (o.end) return o;
      if (o.err) {
        o.seekKey = std::vector<uint8_t>(prefix.begin(), prefix.end());
        return o;
      }
      if (!std::lexicographical_compare(p.path.begin(), p.path.end(), key.begin(), key.end())) {
        return {};  // at or past the key: the next Next moves there
      }
      push(std::move(p));
    }
  }

  Trie* trie_;
  std::vector<nodeIteratorState> stack_;
  std::vector<uint8_t> path_;
  // The sticky state: the end, a failed seek (retried by Next) or a failed load.
  bool end_ = false;
  std::optional<std::vector<uint8_t>> seekKey_;
  corvex::Error seekCause_;
  corvex::Error err_;
};

}  // namespace

std::unique_ptr<NodeIterator> newNodeIterator(Trie* t, std::span<const uint8_t> start) {
  return std::make_unique<nodeIterator>(t, start);
}

std::unique_ptr<NodeIterator> Trie::NodeIterator(std::span<const uint8_t> start) {
  return newNodeIterator(this, start);
}

}  // namespace corvex::trie
