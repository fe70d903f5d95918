// Block: the transaction root (against @ethereumjs/mpt), AddTxs, the checks, the RLP
// form and its absent form, refusal of malformed blocks from peers, text and JSON.
#include "chain/core/block.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chain/core/block_test_util.h"
#include "chain/store/trie/trie.h"
#include "platform/testkit/testkit.h"

namespace corvex::core {
namespace {

using namespace blocktest;
using nlohmann::json;

// 130 transactions of varied sizes (below and above the 32 bytes at which trie nodes
// stop being embedded), with an empty one among them, so that keys 0x80, 0x01..0x7f and
// 0x81 0x80, 0x81 0x81 all occur.
std::vector<common::Bytes> SampleTxs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<common::Bytes> txs;
  for (size_t i = 0; i < n; ++i) {
    size_t len = (i == 5) ? 0 : (i % 3 == 0 ? 1 + rng() % 20 : 30 + rng() % 200);
    common::Bytes tx(len);
    for (auto& b : tx) b = static_cast<uint8_t>(rng());
    txs.push_back(std::move(tx));
  }
  return txs;
}

TEST(BlockInterop, TransactionRootMatchesEthereumjs) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  const size_t sizes[] = {0, 1, 6, 127, 128, 129, 130, 300};
  std::string input;
  std::vector<common::Hash> ours;
  for (size_t n : sizes) {
    std::vector<common::Bytes> txs = SampleTxs(n, static_cast<uint32_t>(n));
    Block b;
    b.AddTxs(txs);
    ours.push_back(b.BlockHeader->TxHash);
    json items = json::array();
    for (const auto& tx : txs) items.push_back(Hex(tx));
    input += json{{"items", items}}.dump() + "\n";
  }
  auto res = testkit::RunNode("trie_txroot.mjs", {}, input);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  std::istringstream lines(res.output);
  std::string line;
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << i;
    EXPECT_EQ("0x" + json::parse(line)["root"].get<std::string>(), ours[i].Hex())
        << sizes[i] << " transactions";
  }
}

TEST(Block, RootOfNothingAndKeysOfPositions) {
  EXPECT_EQ(EmptyRootHash.Hex(),
            "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  EXPECT_EQ(CalculateRootHash({}), EmptyRootHash);
  EXPECT_EQ(EmptyRootHash, trie::emptyRoot);
  // Empty transactions are deletions for the trie: they add nothing.
  std::vector<common::Bytes> empties(3);
  EXPECT_EQ(CalculateRootHash(empties), EmptyRootHash);

  // Position 128 is stored under 81 80, position 0 under 80, 127 under 7f.
  std::vector<common::Bytes> txs(129);
  txs[128] = common::Bytes{0xaa, 0xbb};
  trie::Trie t;
  t.Update(std::vector<uint8_t>{0x81, 0x80}, {0xaa, 0xbb});
  EXPECT_EQ(CalculateRootHash(txs), t.Hash());
  txs[128].clear();
  txs[0] = common::Bytes{0x01};
  txs[127] = common::Bytes{0x02};
  trie::Trie u;
  u.Update(std::vector<uint8_t>{0x80}, {0x01});
  u.Update(std::vector<uint8_t>{0x7f}, {0x02});
  EXPECT_EQ(CalculateRootHash(txs), u.Hash());
}

TEST(Block, AddTxsSetsRootsAndLeavesTheHashCache) {
  Block b;
  b.BlockHeader = FullHeader(42, false);
  const common::Hash cached = b.Hash();
  std::vector<common::Bytes> first = SampleTxs(3, 1), second = SampleTxs(2, 2);
  b.AddTxs(first);
  b.AddTxs(second);
  std::vector<common::Bytes> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(b.Txs, all);
  EXPECT_EQ(b.BlockHeader->TxHash, CalculateRootHash(all));
  EXPECT_EQ(b.BlockHeader->ReceiptHash, EmptyRootHash);
  EXPECT_EQ(b.Hash(), cached);
  EXPECT_NE(b.UpdateHash(), cached);
  EXPECT_EQ(b.Hash(), b.CalculateHash());
}

TEST(Block, Validate) {
  const std::string chain = "corvex-testnet";
  Block b;
  b.BlockHeader = FullHeader(10968061, true);
  b.AddTxs(SampleTxs(4, 3));
  b.SetSignature(crypto::Signature());
  SignHeader(*b.BlockHeader);
  EXPECT_EQ(b.SignBytes(), b.BlockHeader->SignBytes());
  ASSERT_TRUE(b.Validate(chain).IsOK()) << b.Validate(chain).Message;

  // A transaction changed on the way: the root no longer matches, while the header
  // alone still checks.
  Block tampered = b;
  tampered.Txs[1][0] ^= 1;
  EXPECT_TRUE(tampered.BlockHeader->Validate(chain).IsOK());
  common::Result r = tampered.Validate(chain);
  EXPECT_EQ(r.Code, 100000);
  EXPECT_EQ(r.Message, "TxHash does not match");
  tampered.Txs.push_back(common::Bytes{1});
  EXPECT_EQ(tampered.Validate(chain).Message, "TxHash does not match");
  // The header checks come first.
  EXPECT_EQ(tampered.Validate("other").Message, "ChainID mismatch");
  Block noHeader;
  noHeader.BlockHeader = nullptr;
  EXPECT_EQ(noHeader.Validate("").Message, "Parent is empty");
  EXPECT_TRUE(noHeader.Hash().IsEmpty());
  EXPECT_TRUE(noHeader.SignBytes().empty());
}

std::string ZeroHeaderHex() {
  std::string zeros32 = "a0" + std::string(64, '0');
  return "80"                                // ChainID
         "80"                                // Epoch
         "80"                                // Height
         + zeros32                           // Parent
         + "e2c0" + zeros32                  // HCC: empty set, zero hash
         + zeros32 + zeros32                 // TxHash, ReceiptHash
         + "b90100" + std::string(512, '0')  // Bloom
         + zeros32                           // StateHash
         + "80"                              // Timestamp
         + "94" + std::string(40, '0')       // Proposer
         + "80";                             // Signature
}

TEST(Block, AbsentFormsAndRoundTrip) {
  // The zero header: 12 items, 0x1c4 content bytes.
  std::string header = ZeroHeaderHex();
  ASSERT_EQ(header.size() / 2, 0x1c4u);
  std::string headerHex = "f901c4" + header;
  EXPECT_EQ(Hex(Encode(std::shared_ptr<BlockHeader>())), headerHex);
  EXPECT_EQ(Hex(Encode(BlockHeader())), headerHex);
  // The zero block: that header and no transactions.
  std::string blockHex = "f901c8" + headerHex + "c0";
  EXPECT_EQ(Hex(Encode(std::shared_ptr<Block>())), blockHex);
  EXPECT_EQ(Hex(Encode(Block())), blockHex);
  Block headless;
  headless.BlockHeader = nullptr;
  EXPECT_EQ(Hex(Encode(headless)), blockHex);

  Block b;
  b.BlockHeader = FullHeader(10968061, true);
  b.AddTxs(SampleTxs(130, 9));
  std::vector<uint8_t> enc = Encode(b);
  Block back;
  std::shared_ptr<BlockHeader> old = back.BlockHeader;
  ASSERT_TRUE(rlp::DecodeBytes(enc, &back));
  EXPECT_NE(back.BlockHeader, old) << "decoding makes a fresh header";
  EXPECT_EQ(back.Txs, b.Txs);
  EXPECT_EQ(back.Hash(), b.Hash());
  EXPECT_EQ(Encode(back), enc);
}

TEST(Block, MalformedBlocksFromPeersAreRefused) {
  Block good;
  good.BlockHeader = FullHeader(10968061, true);
  good.AddTxs(SampleTxs(3, 4));
  const std::vector<uint8_t> enc = Encode(good);

  struct Case {
    std::string name, hex, error;
  };
  const std::string header = Hex(Encode(*FullHeader(10, false)));
  const std::vector<Case> cases = {
      {"empty input", "", "EOF"},
      {"a string", "80", "rlp: expected List"},
      {"empty list", "c0", "rlp: end of list"},
      {"header is a string", "c3820102c0", "rlp: expected List"},
      {"transactions not a list",
       "f9" + fmt::format("{:04x}", header.size() / 2 + 1) + header + "80",
       "rlp: expected input list for []common.Bytes"},
      {"a third item", "f9" + fmt::format("{:04x}", header.size() / 2 + 2) + header + "c080",
       "rlp: call of ListEnd not positioned at EOL"},
      {"two values", Hex(enc) + "c0", "rlp: input contains more than one value"},
      {"length beyond input", "f9ffff" + header, "rlp: value size exceeds available input length"},
  };
  for (const Case& c : cases) {
    Block b;
    auto st = rlp::DecodeBytes(testkit::HexToBytes(c.hex), &b);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }

  // A short hash inside the header is refused by the codec.
  {
    std::vector<uint8_t> bad = Encode(*FullHeader(10, false));
    // Parent is the first 32-byte string: a0 followed by 10 11 12 ...
    const std::vector<uint8_t> pat = {0xa0, 0x10, 0x11};
    auto it = std::search(bad.begin(), bad.end(), pat.begin(), pat.end());
    ASSERT_NE(it, bad.end());
    *it = 0x9f;  // 31 bytes: the next item then starts one byte early
    BlockHeader h;
    auto st = rlp::DecodeBytes(bad, &h);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "rlp: input string too short for common.Hash");
  }

  // Every cut of a good encoding fails cleanly, and every single-byte change either
  // decodes or fails with a text.
  for (size_t n = 0; n < enc.size(); ++n) {
    Block b;
    auto st = rlp::DecodeBytes(std::span<const uint8_t>(enc.data(), n), &b);
    ASSERT_FALSE(st) << n;
    EXPECT_FALSE(st.error().message().empty());
  }
  for (size_t i = 0; i < enc.size(); ++i) {
    for (uint8_t x : {0x80}) {
      std::vector<uint8_t> m = enc;
      m[i] ^= x;
      Block b;
      auto st = rlp::DecodeBytes(m, &b);
      if (!st) {
        EXPECT_FALSE(st.error().message().empty());
      } else {
        // What decodes re-encodes.
        EXPECT_TRUE(rlp::EncodeToBytes(b));
      }
    }
  }
}

TEST(Block, TextForm) {
  Block b;
  b.BlockHeader = FullHeader(3, false);
  b.Txs = {common::Bytes{0xab, 0x01}, common::Bytes{}, common::Bytes{0xff}};
  EXPECT_EQ(b.String(), "Block{Header: " + b.BlockHeader->String() + ", Txs: [ab01  ff]}");
  EXPECT_EQ(BlockString(nullptr), "nil");
  Block headless;
  headless.BlockHeader = nullptr;
  EXPECT_EQ(headless.String(), "Block{Header: nil, Txs: []}");
}

TEST(Block, JSONForm) {
  Block b;
  b.BlockHeader = FullHeader(5877350, true);
  b.Txs = {common::Bytes{0x00, 0x01, 0x02}, common::Bytes{}, common::Bytes{0xfb, 0xff}};
  nlohmann::ordered_json j = b.MarshalJSON();
  nlohmann::ordered_json want = b.BlockHeader->MarshalJSON();
  want["transactions"] = {"AAEC", "", "+/8="};
  EXPECT_EQ(j, want);
  EXPECT_EQ(j.dump(), want.dump()) << "key order";

  Block back;
  ASSERT_TRUE(back.UnmarshalJSON(j));
  EXPECT_EQ(back.Txs, b.Txs);
  EXPECT_EQ(back.MarshalJSON(), j);

  Block bad;
  EXPECT_FALSE(bad.UnmarshalJSON(json::parse(R"({"transactions": ["***"]})")));
  EXPECT_FALSE(bad.UnmarshalJSON(json::parse(R"({"transactions": [1]})")));
  EXPECT_FALSE(bad.UnmarshalJSON(json::parse(R"({"transactions": "AA=="})")));
  EXPECT_FALSE(bad.UnmarshalJSON(json::parse(R"({"Height": "x"})")));
}

}  // namespace
}  // namespace corvex::core
