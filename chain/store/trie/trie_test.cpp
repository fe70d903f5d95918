#include "chain/store/trie/trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "chain/crypto/keys/keccak.h"
#include "chain/store/trie/node_decode.h"
#include "platform/testkit/testkit.h"

namespace corvex::trie {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Vector keys and values: "0x..." is hex, anything else its ASCII bytes.
Bytes VectorBytes(const std::string& s) {
  if (s.rfind("0x", 0) == 0) return B(testkit::FromHex(s.substr(2)));
  return B(s);
}

std::string Hex(const common::Hash& h) { return fmt::format("{:x}", h); }

nlohmann::json LoadVectors(const std::string& name) {
  return nlohmann::json::parse(testkit::ReadFile(testkit::VectorPath("trie/" + name)));
}

Bytes SecureKey(const Bytes& k) {
  common::Hash h = crypto::Keccak256(k);
  return Bytes(h.begin(), h.end());
}

// Ordered sequences of updates (a null value deletes), plain and with hashed keys.
TEST(TrieVectors, OrderedSequencesGiveTheirRoots) {
  for (const auto& [file, secure] :
       {std::pair{"trietest.json", false}, std::pair{"trietest_secureTrie.json", true}}) {
    nlohmann::json all = LoadVectors(file);
    for (const auto& [name, tc] : all.items()) {
      SCOPED_TRACE(std::string(file) + "/" + name);
      Trie t;
      for (const auto& kv : tc["in"]) {
        Bytes key = VectorBytes(kv[0].get<std::string>());
        if (secure) key = SecureKey(key);
        if (kv[1].is_null()) {
          t.Delete(key);
        } else {
          t.Update(key, VectorBytes(kv[1].get<std::string>()));
        }
      }
      EXPECT_EQ("0x" + Hex(t.Hash()), tc["root"].get<std::string>());
    }
  }
}

// Sets of pairs: every insertion order gives the root (a few shuffles each).
TEST(TrieVectors, AnyOrderSetsGiveTheirRoots) {
  std::mt19937 rng(7);
  for (const auto& [file, secure] :
       {std::pair{"trieanyorder.json", false}, std::pair{"trieanyorder_secureTrie.json", true},
        std::pair{"hex_encoded_securetrie_test.json", true}}) {
    nlohmann::json all = LoadVectors(file);
    for (const auto& [name, tc] : all.items()) {
      SCOPED_TRACE(std::string(file) + "/" + name);
      std::vector<std::pair<Bytes, Bytes>> pairs;
      for (const auto& [k, v] : tc["in"].items()) {
        Bytes key = VectorBytes(k);
        pairs.emplace_back(secure ? SecureKey(key) : key, VectorBytes(v.get<std::string>()));
      }
      for (int round = 0; round < 4; ++round) {
        std::shuffle(pairs.begin(), pairs.end(), rng);
        Trie t;
        for (const auto& [k, v] : pairs) t.Update(k, v);
        EXPECT_EQ("0x" + Hex(t.Hash()), tc["root"].get<std::string>());
      }
    }
  }
}

TEST(Trie, EmptyTriesAnswerTheEmptyRoot) {
  EXPECT_EQ(Hex(emptyRoot), "56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  EXPECT_EQ(emptyRoot, crypto::Keccak256(Bytes{0x80}));
  Trie zero;
  EXPECT_EQ(zero.Hash(), emptyRoot);
  EXPECT_EQ(zero.Root(), emptyRoot.Bytes());

  // Every key deleted again, in another order than inserted.
  Trie t;
  std::vector<Bytes> keys = {B("do"), B("dog"),  B("doge"),    B("horse"),
                             B(""),   B("\x01"), B("\x01\x02")};
  for (const auto& k : keys) t.Update(k, B("value-of-some-length-" + std::to_string(k.size())));
  EXPECT_NE(t.Hash(), emptyRoot);
  std::reverse(keys.begin(), keys.end());
  std::rotate(keys.begin(), keys.begin() + 3, keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i % 2) {
      t.Delete(keys[i]);
    } else {
      t.Update(keys[i], {});
    }
  }
  EXPECT_EQ(t.Hash(), emptyRoot);
  EXPECT_EQ(t.root(), nullptr);
}

TEST(Trie, GetUpdateDelete) {
  Trie t;
  EXPECT_EQ(t.Get(B("absent")), Bytes{});
  t.Update(B("doe"), B("reindeer"));
  t.Update(B("dog"), B("puppy"));
  t.Update(B("dogglesworth"), B("cat"));
  t.Update(B(""), B("empty key"));
  EXPECT_EQ(t.Get(B("dog")), B("puppy"));
  EXPECT_EQ(t.Get(B("dogglesworth")), B("cat"));
  EXPECT_EQ(t.Get(B("")), B("empty key"));
  auto absent = t.TryGet(B("do"));
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
  EXPECT_EQ(t.Get(B("doggy")), Bytes{});

  common::Hash before = t.Hash();
  t.Delete(B("cow"));  // absent: nothing changes
  t.Update(B("dogs"), {});
  EXPECT_EQ(t.Hash(), before);

  t.Update(B("dog"), B("hound"));
  EXPECT_EQ(t.Get(B("dog")), B("hound"));
  t.Update(B("dog"), {});
  EXPECT_EQ(t.Get(B("dog")), Bytes{});
  EXPECT_EQ(t.Get(B("dogglesworth")), B("cat"));
}

TEST(Trie, SameValueMakesNoNewNode) {
  Trie t;
  t.Update(B("key-one"), B("value-one-long-enough-to-be-hashed-by-itself"));
  t.Update(B("key-two"), B("value-two"));
  common::Hash h = t.Hash();
  NodePtr root = t.root();
  t.Update(B("key-two"), B("value-two"));
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(t.Hash(), h);
}

TEST(Trie, ShapesOfSmallTries) {
  // 0x01 ends at the branch under the extension 0 1, so its value sits in slot 16.
  Trie t;
  t.Update(Bytes{0x01}, B("a"));
  t.Update(Bytes{0x01, 0x02}, B("b"));
  ASSERT_EQ(t.root()->kind(), NodeKind::kShort);
  ShortNode* ext = asShort(t.root());
  EXPECT_EQ(ext->Key, (Nibbles{0, 1}));
  ASSERT_EQ(ext->Val->kind(), NodeKind::kFull);
  FullNode* branch = asFull(ext->Val);
  ASSERT_TRUE(branch->Children[16]);
  EXPECT_EQ(asValue(branch->Children[16])->value, B("a"));
  ASSERT_TRUE(branch->Children[0]);
  EXPECT_EQ(asShort(branch->Children[0])->Key, (Nibbles{2, kTerminator}));

  // Two keys with different first nibbles: a root branch. Deleting one leaves a single
  // short node whose key starts with the other's first nibble.
  Trie u;
  u.Update(Bytes{0x12}, B("x"));
  u.Update(Bytes{0xab}, B("y"));
  ASSERT_EQ(u.root()->kind(), NodeKind::kFull);
  u.Delete(Bytes{0x12});
  ASSERT_EQ(u.root()->kind(), NodeKind::kShort);
  EXPECT_EQ(asShort(u.root())->Key, (Nibbles{0xa, 0xb, kTerminator}));
  Trie only;
  only.Update(Bytes{0xab}, B("y"));
  EXPECT_EQ(u.Hash(), only.Hash());
}

// A root whose encoding is under 32 bytes is still hashed; a child under 32 bytes is
// embedded, one of 32 bytes is referred to by hash.
TEST(Trie, SmallRootIsHashedAndChildrenEmbedByLength) {
  Trie t;
  t.Update(Bytes{0x01}, Bytes{0x02});
  Bytes enc =
      encodeNode(std::make_shared<ShortNode>(hexToCompact(keybytesToHex(Bytes{0x01})),
                                             std::make_shared<ValueNode>(Bytes{0x02}), NodeFlag{})
                     .get());
  ASSERT_LT(enc.size(), 32u);
  EXPECT_EQ(t.Hash(), crypto::Keccak256(enc));

  // Under a branch at nibble 0 (keys 0x00.. and 0x10..), a leaf with key 3 nibbles + term
  // (compact 2 bytes, one header byte) and a value of v bytes encodes to 1 + 3 + 1 + v
  // bytes when v < 56: v = 26 gives 31 (embedded), v = 27 gives 32 (hashed).
  for (size_t v : {26u, 27u}) {
    SCOPED_TRACE(v);
    Trie b;
    b.Update(Bytes{0x00, 0x00}, Bytes(v, 'v'));
    b.Update(Bytes{0x10, 0x00}, B("w"));
    b.Hash();
    FullNode* root = asFull(b.root());
    ShortNode* leaf = asShort(root->Children[0]);
    Bytes leaf_enc = encodeNode(
        std::make_shared<ShortNode>(hexToCompact(leaf->Key), leaf->Val, NodeFlag{}).get());
    EXPECT_EQ(leaf_enc.size(), v + 5);
    EXPECT_EQ(leaf->flags.hash.has_value(), v + 5 >= 32);
    if (leaf->flags.hash) EXPECT_EQ(*leaf->flags.hash, crypto::Keccak256(leaf_enc));
  }
}

// Copies of a trie share nodes; changing one leaves the other's contents and hash alone.
TEST(Trie, CopiesAreIndependent) {
  Trie a;
  for (int i = 0; i < 200; ++i) a.Update(B("key" + std::to_string(i)), B("v" + std::to_string(i)));
  common::Hash ha = a.Hash();
  Trie b = a;
  for (int i = 0; i < 200; i += 3) b.Update(B("key" + std::to_string(i)), B("changed"));
  for (int i = 1; i < 200; i += 7) b.Delete(B("key" + std::to_string(i)));
  EXPECT_NE(b.Hash(), ha);
  EXPECT_EQ(a.Hash(), ha);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(a.Get(B("key" + std::to_string(i))), B("v" + std::to_string(i)));
  Trie fresh;
  for (int i = 0; i < 200; ++i) {
    if (i % 7 == 1) continue;
    fresh.Update(B("key" + std::to_string(i)),
                 i % 3 == 0 ? B("changed") : B("v" + std::to_string(i)));
  }
  EXPECT_EQ(b.Hash(), fresh.Hash());
}

// Random inserts and deletes against a map: the contents always match, and the root is
// that of a trie built fresh from the surviving pairs (so deletes undo inserts exactly).
TEST(Trie, RandomOperationsMatchAMap) {
  std::mt19937 rng(42);
  Trie t;
  std::map<Bytes, Bytes> want;
  for (int op = 0; op < 3000; ++op) {
    Bytes key(1 + rng() % 4);
    for (auto& b : key) b = static_cast<uint8_t>(rng() % 4 * 0x11);  // crowded keys
    if (rng() % 3 == 0) {
      t.Delete(key);
      want.erase(key);
    } else {
      Bytes value(1 + rng() % 40, static_cast<uint8_t>(rng()));
      t.Update(key, value);
      want[key] = value;
    }
    if (op % 500 == 499) {
      Trie fresh;
      for (const auto& [k, v] : want) fresh.Update(k, v);
      ASSERT_EQ(t.Hash(), fresh.Hash());
      for (const auto& [k, v] : want) ASSERT_EQ(t.Get(k), v);
    }
  }
}

// ---- Tries on a node database ----

// A node database held in a map, standing in for the real one in these tests.
class MapNodeDatabase final : public NodeDatabase {
 public:
  NodePtr node(const common::Hash& hash, uint16_t cachegen) override {
    auto it = blobs.find(hash);
    if (it == blobs.end()) return nullptr;
    return mustDecodeNode(&hash, it->second, cachegen);
  }
  void insertNode(const common::Hash& hash, std::span<const uint8_t> blob) override {
    blobs[hash] = Bytes(blob.begin(), blob.end());
  }
  std::map<common::Hash, Bytes> blobs;
};

// Without a database the hasher encodes nodes straight from their parts; with one it goes
// through the general encoder, whose blobs the database keeps. Both must give the same
// root for every shape: values around the header sizes, single bytes on both sides of
// 0x80, keys whose compact form is long, values in a branch's slot 16, tiny embedded nodes.
TEST(TrieOnDatabase, DirectAndStoredEncodingsAgree) {
  const struct {
    const char* name;
    size_t items, key_min, key_max;
    std::vector<size_t> value_lens;
  } shapes[] = {
      {"single-byte values", 40, 1, 2, {1}},
      {"header edges", 200, 1, 3, {1, 2, 31, 32, 55, 56, 57, 255, 256, 1000}},
      {"tiny embedded nodes", 30, 1, 1, {1, 2, 3}},
      {"long keys", 60, 30, 70, {5, 60}},
      {"prefix keys fill slot 16", 120, 0, 3, {1, 40, 70}},
  };
  std::mt19937 rng(7);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Trie direct, general;
    for (size_t i = 0; i < shape.items; ++i) {
      Bytes key(shape.key_min + rng() % (shape.key_max - shape.key_min + 1));
      for (auto& b : key) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0x80 : rng());
      Bytes value(shape.value_lens[rng() % shape.value_lens.size()]);
      // The bytes that decide the single-byte rule, and others.
      const uint8_t edges[] = {0x00, 0x01, 0x7f, 0x80, 0x81, 0xff, static_cast<uint8_t>(rng())};
      for (auto& b : value) b = edges[rng() % std::size(edges)];
      direct.Update(key, value);
      general.Update(key, value);
    }
    MapNodeDatabase db;
    auto stored = general.hashRoot(&db, nullptr);
    ASSERT_TRUE(stored);
    EXPECT_EQ(direct.Hash(), stored->hashed);
  }
}

TEST(TrieOnDatabase, NewLoadsRootsAndReportsMissingNodes) {
  auto db = std::make_shared<MapNodeDatabase>();
  for (const common::Hash& r : {common::Hash{}, emptyRoot}) {
    auto t = Trie::New(r, db);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Hash(), emptyRoot);
  }
  common::Hash unknown = crypto::Keccak256(B("no such node"));
  auto missing = Trie::New(unknown, db);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrMissingNode));
  EXPECT_EQ(missing.error().message(), "missing trie node " + Hex(unknown) + " (path )");

  // Store a trie through the hasher, reopen it and read it back through the database.
  auto key = [](int i) { return SecureKey(B(std::to_string(i))); };
  Trie mem;
  for (int i = 0; i < 100; ++i) mem.Update(key(i), B("value number " + std::to_string(i)));
  auto stored = mem.hashRoot(db.get(), nullptr);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->hashed, mem.Hash());
  auto opened = Trie::New(stored->hashed, db);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Get(key(42)), B("value number 42"));
  EXPECT_EQ(opened->Hash(), stored->hashed);
  opened->Update(key(7), B("seven"));
  opened->Delete(key(8));
  mem.Update(key(7), B("seven"));
  mem.Delete(key(8));
  EXPECT_EQ(opened->Hash(), mem.Hash());
  auto copy = Trie::New(stored->hashed, db)->Copy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Hash(), stored->hashed);

  // A node lost from the database: the operations that need it fail with its path and
  // leave the trie as it was; the plain forms log and carry on.
  auto broken = Trie::New(stored->hashed, db);
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->root()->kind(), NodeKind::kFull);
  Bytes victim = key(3);
  uint8_t slot = victim[0] >> 4;
  NodePtr child = asFull(broken->root())->Children[slot];
  ASSERT_EQ(child->kind(), NodeKind::kHash);
  common::Hash lost = asHash(child)->hash;
  db->blobs.erase(lost);
  std::string want = "missing trie node " + Hex(lost) + fmt::format(" (path {:02x})", slot);
  NodePtr before = broken->root();
  auto g = broken->TryGet(victim);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), want);
  auto u = broken->TryUpdate(victim, B("x"));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), want);
  auto d = broken->TryDelete(victim);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), want);
  EXPECT_EQ(broken->root(), before);
  EXPECT_EQ(broken->Get(victim), Bytes{});
  broken->Update(victim, B("x"));
  EXPECT_EQ(broken->root(), before);
}

// When a delete leaves a branch with one child, that child is loaded to see whether it
// merges; a missing one is reported with the branch's own path, not the child's.
TEST(TrieOnDatabase, CollapseReportsTheBranchPath) {
  auto db = std::make_shared<MapNodeDatabase>();
  Trie mem;
  Bytes a = {0x10}, b = {0x20};
  mem.Update(a, Bytes(40, 'a'));  // leaves of over 32 bytes are stored by hash
  mem.Update(b, Bytes(40, 'b'));
  auto stored = mem.hashRoot(db.get(), nullptr);
  ASSERT_TRUE(stored);
  auto t = Trie::New(stored->hashed, db);
  ASSERT_TRUE(t);
  NodePtr kept = asFull(t->root())->Children[2];
  ASSERT_EQ(kept->kind(), NodeKind::kHash);
  db->blobs.erase(asHash(kept)->hash);
  auto d = t->TryDelete(a);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "missing trie node " + Hex(asHash(kept)->hash) + " (path )");
  EXPECT_EQ(t->Get(a), Bytes(40, 'a'));
}

}  // namespace
}  // namespace corvex::trie
