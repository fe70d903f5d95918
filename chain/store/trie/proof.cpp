// Trie::Prove and VerifyProof.
#include "chain/store/trie/proof.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/store/trie/encoding.h"
#include "chain/store/trie/hasher.h"
#include "chain/store/trie/node_decode.h"
#include "chain/store/trie/trie.h"
#include "chain/store/trie/trie_log.h"
#include "platform/error/fatal.h"

namespace corvex::trie {

Status Trie::Prove(std::span<const uint8_t> key, unsigned fromLevel, database::Putter* proofDb) {
  // The nodes on key's path, root first, loading hash references (which are not kept).
  Nibbles hex = keybytesToHex(key);
  std::span<const uint8_t> rest(hex);
  std::vector<NodePtr> nodes;
  NodePtr tn = root_;
  while (!rest.empty() && tn) {
    switch (tn->kind()) {
      case NodeKind::kShort: {
        const ShortNode* sn = asShort(tn);
        nodes.push_back(tn);
        if (rest.size() < sn->Key.size() ||
            !std::equal(sn->Key.begin(), sn->Key.end(), rest.begin())) {
          tn = nullptr;  // the key is not in the trie
        } else {
          rest = rest.subspan(sn->Key.size());
          tn = sn->Val;
        }
        break;
      }
      case NodeKind::kFull: {
        nodes.push_back(tn);
        tn = asFull(tn)->Children[rest[0]];
        rest = rest.subspan(1);
        break;
      }
      case NodeKind::kHash: {
        auto loaded = resolveHash(*asHash(tn), {});
        if (!loaded) {
          Logger().Errorf("Unhandled trie error: {}", loaded.error().message());
          return Fail(loaded.error());
        }
        tn = std::move(*loaded);
        break;
      }
      default:
        Fatal(fmt::format("{}: invalid node: {}", tn->TypeName(), tn->String()));
    }
  }
  std::unique_ptr<hasher> h = newHasher(0, 0, nullptr);
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::vector<uint8_t> enc = h->encodeCollapsed(nodes[i]);
    // Embedded nodes are part of their parent's encoding; the root is always listed.
    if (enc.size() < 32 && i != 0) continue;
    if (fromLevel > 0) {
      --fromLevel;
      continue;
    }
    (void)proofDb->Put(makeHashNode(enc), enc);
  }
  returnHasherToPool(std::move(h));
  return {};
}

namespace {

// Follows key from n through the nodes embedded in it. Gives the child where the walk
// leaves n's encoding (a hash reference or a value; null when key is absent) and moves
// *key past the nibbles used.
NodePtr WalkEmbedded(NodePtr n, std::span<const uint8_t>* key) {
  for (;;) {
    if (!n) return nullptr;
    switch (n->kind()) {
      case NodeKind::kShort: {
        const ShortNode* sn = asShort(n);
        if (key->size() < sn->Key.size() ||
            !std::equal(sn->Key.begin(), sn->Key.end(), key->begin())) {
          return nullptr;
        }
        *key = key->subspan(sn->Key.size());
        n = sn->Val;
        break;
      }
      case NodeKind::kFull: {
        if (key->empty()) return nullptr;
        NodePtr c = asFull(n)->Children[(*key)[0]];
        *key = key->subspan(1);
        n = std::move(c);
        break;
      }
      case NodeKind::kHash:
      case NodeKind::kValue:
        return n;
      default:
        return nullptr;
    }
  }
}

}  // namespace

Expected<std::vector<uint8_t>> VerifyProof(const common::Hash& root, std::span<const uint8_t> key,
                                           DatabaseReader& proof) {
  Nibbles hex = keybytesToHex(key);
  std::span<const uint8_t> rest(hex);
  common::Hash want = root;
  for (size_t i = 0;; ++i) {
    auto buf = proof.Get(want);
    if (!buf) return Fail(fmt::format("proof node {} (hash {:x}) missing", i, want));
    if (makeHashNode(*buf) != want) {
      return Fail(fmt::format("proof node {} (hash {:x}) does not match", i, want));
    }
    auto n = decodeNode(&want, *buf, 0);
    if (!n)
      return Fail(
          Error::Wrap(n.error(), fmt::format("bad proof node {}: {}", i, n.error().message())));
    NodePtr child = WalkEmbedded(*n, &rest);
    if (!child) return std::vector<uint8_t>{};
    if (child->kind() == NodeKind::kValue) {
      // A value counts only where the key ends; one met earlier means the key is absent.
      if (!rest.empty()) return std::vector<uint8_t>{};
      return asValue(child)->value;
    }
    want = asHash(child)->hash;
  }
}

}  // namespace corvex::trie
