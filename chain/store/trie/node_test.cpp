/*
 * Tests the trie's key encodings, the decoding of stored nodes, and the debug and error texts that
 * nodes produce. Encoded nodes are written as spaced hex, which H turns into bytes and Repeat pads
 * to the lengths where the decoder changes its verdict. The decode tests go through decodeNode and
 * compare either the full error message or the live node tree, and the well-formed full node is
 * also encoded back to its input bytes. Conditions that end the process are checked with death
 * tests, so the test run itself goes on. The tests share no state and can run in any order.
 */
#include "chain/store/trie/node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/store/trie/encoding.h"
#include "chain/store/trie/errors.h"
#include "chain/store/trie/node_decode.h"
#include "chain/store/trie/trie.h"
#include "platform/testkit/testkit.h"

namespace corvex::trie {
namespace {

using Bytes = std::vector<uint8_t>;

// Hex with blanks between the parts of an encoding.
Bytes H(const std::string& spaced) {
  std::string hex;
  for (char ch : spaced) {
    if (ch != ' ') hex.push_back(ch);
  }
  std::string s = testkit::FromHex(hex);
  return Bytes(s.begin(), s.end());
}
// n counts copies of the whole string, so Repeat("ab", 32) is 64 hex digits, which is the 32 bytes
// of one hash.
std::string Repeat(const std::string& hex, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += hex;
  return s;
}

// A key byte becomes two nibbles, high one first, and 16 ends the key: 12ab gives 1, 2, 10, 11,
// 16. The way back accepts the key with or without that end mark. Once the mark is dropped the
// count must be even, so 1, 2, 3, 16 leaves three nibbles and ends the process.
TEST(KeyEncoding, HexForm) {
  EXPECT_EQ(keybytesToHex({}), (Nibbles{16}));
  EXPECT_EQ(keybytesToHex(H("12ab")), (Nibbles{1, 2, 10, 11, 16}));
  EXPECT_EQ(hexToKeybytes(Nibbles{1, 2, 10, 11, 16}), H("12ab"));
  EXPECT_EQ(hexToKeybytes(Nibbles{1, 2, 10, 11}), H("12ab"));
  EXPECT_EQ(hexToKeybytes(Nibbles{16}), Bytes{});
  EXPECT_DEATH(hexToKeybytes(Nibbles{1, 2, 3, 16}), "can't convert hex key of odd length");

  // The common prefix stops at the first difference or at the end of the shorter key, so a key
  // that starts the other one gives its own full length.
  EXPECT_EQ(prefixLen(Nibbles{1, 2, 3}, Nibbles{1, 2, 4, 5}), 2u);
  EXPECT_EQ(prefixLen(Nibbles{1, 2}, Nibbles{1, 2, 4}), 2u);
  EXPECT_EQ(prefixLen(Nibbles{}, Nibbles{1}), 0u);
  EXPECT_TRUE(hasTerm(Nibbles{3, 16}));
  EXPECT_FALSE(hasTerm(Nibbles{3}));
  EXPECT_FALSE(hasTerm(Nibbles{}));
}

// Nibbles keeps short keys inline and longer ones on the heap; every operation must give
// what a vector gives on both sides of that line, and copies must not share storage.
TEST(KeyEncoding, NibblesBehaveAsAVectorAcrossTheInlineLimit) {
  for (size_t n : {size_t{0}, size_t{1}, Nibbles::kInline - 1, Nibbles::kInline,
                   Nibbles::kInline + 1, size_t{65}, size_t{200}}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> want(n);
    // The values run from 0 to 16, so the end mark is stored along with the ordinary nibbles.
    for (size_t i = 0; i < n; ++i) want[i] = static_cast<uint8_t>(i % 17);
    Nibbles a(want.begin(), want.end());
    ASSERT_EQ(std::vector<uint8_t>(a.begin(), a.end()), want);

    Nibbles copy = a;
    Nibbles moved = std::move(copy);
    if (n > 0) moved[0] = 99;  // the original is untouched by writes to a copy
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), want);
    EXPECT_EQ(moved.size(), n);

    // Grow by pushing and inserting, shrink by erasing, as the trie's operations do.
    Nibbles b;
    for (uint8_t v : want) b.push_back(v);
    EXPECT_EQ(b, a);
    std::vector<uint8_t> w2 = want;
    // Three elements go in at each end, so a key that starts just under the inline limit crosses
    // it here. The erase then takes 7 and 8 off the front, leaving 9 first and n + 4 elements in
    // all.
    const uint8_t extra[] = {7, 8, 9};
    b.insert(b.end(), std::begin(extra), std::end(extra));
    w2.insert(w2.end(), std::begin(extra), std::end(extra));
    b.insert(b.begin(), std::begin(extra), std::end(extra));
    w2.insert(w2.begin(), std::begin(extra), std::end(extra));
    b.erase(b.begin(), b.begin() + 2);
    w2.erase(w2.begin(), w2.begin() + 2);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), w2);

    Nibbles r;
    r.resize(n);
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()), std::vector<uint8_t>(n, 0));
    // Assignment is tried in both directions: a longer key over a shorter one, then two nibbles
    // over whatever storage that left behind.
    a = b;
    EXPECT_EQ(a, b);
    a = Nibbles{1, 2};
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), (std::vector<uint8_t>{1, 2}));
  }
}

TEST(KeyEncoding, CompactFormBothWays) {
  struct Case {
    Nibbles hex;
    std::string compact;
  };
  // The first nibble of the compact form is a flag: 2 marks a leaf and 1 is added for an odd
  // count. An odd key puts its first nibble beside the flag, an even one puts a zero there. So 15,
  // 1, 12, 11, 8, 16 is a leaf of five nibbles and packs as 3f 1c b8.
  const Case cases[] = {
      {{}, "00"},                               // extension, even, no nibbles
      {{16}, "20"},                             // leaf, even, no nibbles
      {{1, 2, 3, 4, 5}, "112345"},              // extension, odd
      {{0, 1, 2, 3, 4, 5}, "00012345"},         // extension, even
      {{15, 1, 12, 11, 8, 16}, "3f1cb8"},       // leaf, odd
      {{0, 15, 1, 12, 11, 8, 16}, "200f1cb8"},  // leaf, even
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(hexToCompact(c.hex), H(c.compact));
    EXPECT_EQ(compactToHex(H(c.compact)), c.hex);
  }
  // Every key of one to three bytes, leaf and extension, survives the round trip.
  for (uint32_t v = 0; v < (1u << 12); v += 7) {
    // The 12 bits of v fill the first three nibbles and the fourth is zero: v = 0x126 gives the
    // bytes 12 60 and the nibbles 1, 2, 6, 0, 16.
    Bytes key = {static_cast<uint8_t>(v >> 4), static_cast<uint8_t>(v << 4)};
    Nibbles hex = keybytesToHex(key);
    // Dropping 0, 1 or 2 leading nibbles leaves four, three or two, which covers both parities.
    // Each is tried as a leaf, then as an extension once the end mark is popped.
    for (size_t drop = 0; drop < 3; ++drop) {
      Nibbles h(hex.begin() + static_cast<std::ptrdiff_t>(drop), hex.end());
      ASSERT_EQ(compactToHex(hexToCompact(h)), h);
      h.pop_back();
      ASSERT_EQ(compactToHex(hexToCompact(h)), h);
    }
  }
}

// Malformed stored nodes: each refusal with its text and decode path.
TEST(NodeDecode, MalformedNodesGiveTheirErrors) {
  // Sixteen empty child slots of one byte each. The case that uses it adds the seventeenth item
  // itself, which makes the 17 payload bytes that the prefix d1 announces.
  const std::string empty17 = Repeat("80", 16);
  struct Case {
    const char* what;
    std::string hex;
    std::string error;
  };
  // The prefix of each list must match its payload, or the case would fail earlier with another
  // error. For the 32-byte embedded list, df announces 31 bytes and so takes 32 with its prefix;
  // the key byte 00 makes 33, hence e1. One byte less would pass the size check. Labels are added
  // as the error leaves the recursion, so the innermost comes first, and errors found before the
  // item count is accepted carry no path.
  const Case cases[] = {
      {"empty input", "", "unexpected EOF"},
      {"not a list", "80", "decode error: rlp: expected List"},
      {"list cut short", "c3 0102", "decode error: rlp: value size exceeds available input length"},
      {"three items", "c3 010203", "invalid number of list elements: 3"},
      {"no items", "c0", "invalid number of list elements: 0"},
      {"items that do not parse", "c2 8100", "invalid number of list elements: 0"},
      {"empty compact key", "c2 80 01", "empty compact key (decode path: short)"},
      {"key not a string", "c2 c0 80", "rlp: expected String or Byte (decode path: short)"},
      {"leaf value is a list", "c2 20 c0",
       "invalid value node: rlp: expected String or Byte (decode path: short)"},
      {"31-byte child", "e1 00 9f" + Repeat("01", 31),
       "invalid RLP string size 31 (want 0 or 32) (decode path: val<-short)"},
      {"one-byte child", "c2 00 05",
       "invalid RLP string size 1 (want 0 or 32) (decode path: val<-short)"},
      {"embedded list of 32 bytes", "e1 00 df" + Repeat("01", 31),
       "oversized embedded node (size is 32 bytes, want size < 32) (decode path: val<-short)"},
      {"embedded list of 33 bytes", "e2 00 e0" + Repeat("01", 32),
       "oversized embedded node (size is 33 bytes, want size < 32) (decode path: val<-short)"},
      {"bad slot 3", "d1 808080 05" + Repeat("80", 13),
       "invalid RLP string size 1 (want 0 or 32) (decode path: [3]<-full)"},
      {"full node value is a list", "d1" + empty17 + "c0",
       "rlp: expected String or Byte (decode path: full)"},
      {"bad slot inside an embedded full node inside a short node",
       "d3 00 d1 808080 05" + Repeat("80", 13),
       "invalid RLP string size 1 (want 0 or 32) (decode path: [3]<-full<-val<-short)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto n = decodeNode(nullptr, H(c.hex), 0);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.error);
  }
}

TEST(NodeDecode, WellFormedNodes) {
  common::Hash h = common::HexToHash("0x" + Repeat("ab", 32));
  // An extension with an empty child, a leaf, a full node with a hash, an embedded leaf
  // and a value.
  auto ext = decodeNode(&h, H("c2 00 80"), 5);
  // The compact key 00 is an extension without nibbles, and the child 80 is the empty string,
  // which decodes to a null child and not to an error. The hash and generation passed in end up in
  // the node's flags.
  ASSERT_TRUE(ext);
  ShortNode* s = asShort(*ext);
  EXPECT_EQ(s->Key, Nibbles{});
  EXPECT_EQ(s->Val, nullptr);
  ASSERT_TRUE(s->flags.hash);
  EXPECT_EQ(*s->flags.hash, h);
  EXPECT_EQ(s->flags.gen, 5);
  EXPECT_FALSE(s->flags.dirty);

  // 3f is an odd leaf key holding the nibble 15, so the second item is read as a value and not as
  // a child reference. With no hash passed in, the cached hash stays unset.
  auto leaf = decodeNode(nullptr, H("c5 3f 83 646f67"), 0);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(asShort(*leaf)->Key, (Nibbles{15, 16}));
  EXPECT_EQ(asValue(asShort(*leaf)->Val)->value, H("646f67"));
  EXPECT_FALSE(asShort(*leaf)->flags.hash);

  // The payload is 33 bytes for the hash, 5 for the embedded leaf, 14 for the empty slots 2 to 15
  // and 4 for the value: 56, or 0x38. That is over the 55 bytes a one-byte list prefix can
  // announce, so the length follows f8 in a byte of its own.
  std::string full =
      "f8 38 a0" + Repeat("cd", 32) + "c4 30 82 7879" + Repeat("80", 14) + "83 616263";
  auto f = decodeNode(nullptr, H(full), 0);
  ASSERT_TRUE(f) << f.error().message();
  FullNode* fn = asFull(*f);
  ASSERT_EQ(fn->Children[0]->kind(), NodeKind::kHash);
  EXPECT_EQ(asHash(fn->Children[0])->hash, common::HexToHash("0x" + Repeat("cd", 32)));
  ASSERT_EQ(fn->Children[1]->kind(), NodeKind::kShort);
  EXPECT_EQ(asShort(fn->Children[1])->Key, (Nibbles{0, 16}));
  EXPECT_EQ(asValue(fn->Children[16])->value, H("616263"));
  for (int i = 2; i < 16; ++i) EXPECT_EQ(fn->Children[i], nullptr);
  // The live form encodes back to the same bytes when its keys are compact again.
  asShort(fn->Children[1])->Key = hexToCompact(asShort(fn->Children[1])->Key);
  EXPECT_EQ(encodeNode(fn), H(full));

  // The same three-item list that decodeNode refuses with an error ends the process here, and the
  // message names the hash without 0x.
  EXPECT_DEATH(mustDecodeNode(&h, H("c3 010203"), 0),
               "node " + Repeat("ab", 32) + ": invalid number of list elements: 3");
}

TEST(NodeText, DebugForms) {
  auto leaf = std::make_shared<ShortNode>(Nibbles{1, 2, 16}, std::make_shared<ValueNode>(H("61")),
                                          NodeFlag{});
  // Key nibbles print as two hex digits each, so the end mark 16 shows as 10.
  EXPECT_EQ(leaf->String(), "{010210: 61 } ");
  auto full = std::make_shared<FullNode>();
  full->Children[0] = leaf;
  full->Children[10] = std::make_shared<HashNode>(common::HexToHash("0x" + Repeat("0f", 32)));
  full->Children[16] = std::make_shared<ValueNode>(H("62"));
  std::string want =
      "[\n  0: {010210: 61 } 1: <nil> 2: <nil> 3: <nil> 4: <nil> 5: <nil> "
      "6: <nil> 7: <nil> 8: <nil> 9: <nil> a: <" +
      Repeat("0f", 32) + "> b: <nil> c: <nil> d: <nil> e: <nil> f: <nil> [17]: 62 \n] ";
  EXPECT_EQ(full->String(), want);
  // Nesting the full node one level deeper adds two blanks to its indentation: slot 0 now stands
  // after four blanks and the closing bracket after two.
  ShortNode ext(Nibbles{7}, full, NodeFlag{});
  EXPECT_EQ(ext.String().substr(0, 14), "{07: [\n    0: ");
  EXPECT_EQ(ext.String().substr(ext.String().size() - 7), "\n  ] } ");
}

TEST(NodeFlags, UnloadRuleWrapsAround) {
  NodeFlag f;
  f.gen = 65535;
  EXPECT_TRUE(f.canUnload(1, 2));  // 1 - 65535 = 2 in 16 bits
  // The age is 2, which reaches a limit of 2 but not one of 3.
  EXPECT_FALSE(f.canUnload(1, 3));
  EXPECT_TRUE(f.canUnload(65535, 0));
  // A dirty node may not be unloaded even at limit 0, where the clean node above passed with age
  // 0.
  f.dirty = true;
  EXPECT_FALSE(f.canUnload(1, 0));
  EXPECT_FALSE(HashNode(common::Hash{}).canUnload(9, 0));
  EXPECT_FALSE(ValueNode(H("01")).canUnload(9, 0));
  EXPECT_TRUE(ValueNode(H("01")).cache().second);
}

TEST(TrieErrors, Texts) {
  // The path prints as two hex digits per nibble, so 1, 10 reads 010a. The converted error keeps
  // its kind, which lets callers test for it without parsing the text.
  MissingNodeError e{common::HexToHash("0x" + Repeat("01", 32)), {1, 10}};
  EXPECT_EQ(e.Text(), "missing trie node " + Repeat("01", 32) + " (path 010a)");
  EXPECT_TRUE(e.ToError().Is(kErrMissingNode));

  struct Case {
    double bytes;
    std::string text, terminal;
  };
  // Units are decimal and change only above the threshold: 1000 still prints in B, while 1000001
  // prints as 1.00 mB after rounding. The terminal form differs only in having no blank before the
  // unit.
  const Case cases[] = {{1500, "1.50 kB", "1.50kB"},
                        {1000, "1000.00 B", "1000.00B"},
                        {2000000, "2.00 mB", "2.00mB"},
                        {1000001, "1.00 mB", "1.00mB"},
                        {0, "0.00 B", "0.00B"}};
  for (const Case& c : cases) {
    EXPECT_EQ(StorageSize{c.bytes}.String(), c.text);
    EXPECT_EQ(StorageSize{c.bytes}.TerminalString(), c.terminal);
  }
}

TEST(TrieFatal, NewWithoutADatabase) {
  // A null database ends the process instead of coming back as an error, even when the root asked
  // for is emptyRoot.
  EXPECT_DEATH(Trie::New(emptyRoot, nullptr), "trie.New called without a database");
}

}  // namespace
}  // namespace corvex::trie
