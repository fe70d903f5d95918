// Stored trie nodes from outside: decoding must refuse bad bytes with an error, and a
// node that decodes must survive the trie's operations and hashing. Whatever the hasher
// stores must decode again (what we write, we read).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "chain/store/trie/database.h"
#include "chain/store/trie/node_decode.h"
#include "chain/store/trie/trie.h"

namespace {

using corvex::trie::NodePtr;

// Has no nodes; collects and checks every node the hasher stores.
class CheckingDatabase final : public corvex::trie::NodeDatabase {
 public:
  NodePtr node(const corvex::common::Hash&, uint16_t) override { return nullptr; }
  void insertNode(const corvex::common::Hash& hash, std::span<const uint8_t> blob) override {
    if (!corvex::trie::decodeNode(&hash, blob, 0)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto n = corvex::trie::decodeNode(nullptr, in, 0);
  if (!n) {
    if (n.error().message().empty()) __builtin_trap();
    return 0;
  }
  (void)(*n)->String();
  (void)corvex::trie::encodeNode(n->get());

  auto db = std::make_shared<CheckingDatabase>();
  auto t = corvex::trie::Trie::New(corvex::trie::emptyRoot, db);
  if (!t) __builtin_trap();
  t->setRoot(*n);
  // Keys taken from the input itself, so they often follow the node's own paths.
  for (size_t len = 0; len <= 3 && len <= size; ++len) {
    std::span<const uint8_t> key = in.subspan(size - len);
    (void)t->TryGet(key);
    (void)t->TryUpdate(key, {0x01, 0x02});
    (void)t->Hash();
    (void)t->TryDelete(in.first(len));
  }
  (void)t->hashRoot(db.get(), nullptr);
  return 0;
}
