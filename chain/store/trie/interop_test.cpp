// Transaction roots against an independent implementation (@ethereumjs/mpt): random lists
// of items under the keys RLP(index), the way a block's transaction root is built.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chain/rlp/rlp.h"
#include "chain/store/trie/trie.h"
#include "platform/testkit/testkit.h"

namespace corvex::trie {
namespace {

using Bytes = std::vector<uint8_t>;

std::string HexOf(const Bytes& b) { return testkit::ToHex(std::string(b.begin(), b.end())); }

common::Hash TxRoot(const std::vector<Bytes>& items) {
  Trie t;
  for (uint64_t i = 0; i < items.size(); ++i) {
    auto key = rlp::EncodeToBytes(i);
    EXPECT_TRUE(key);
    t.Update(*key, items[i]);
  }
  return t.Hash();
}

TEST(TrieInterop, TransactionRootsMatchEthereumjs) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  std::mt19937 rng(20261215);
  // Sizes around the points where the key RLP(i) changes shape (0 is 0x80, 1..127 one
  // byte, 128.. two and more) and where branches fill up.
  const size_t sizes[] = {0, 1, 2, 3, 15, 16, 17, 127, 128, 129, 200, 256, 300, 1000, 3000};
  std::vector<std::vector<Bytes>> lists;
  std::string input;
  for (size_t n : sizes) {
    std::vector<Bytes> items(n);
    for (Bytes& it : items) {
      // Mostly transaction-sized, with some tiny items so that nodes get embedded.
      size_t len = rng() % 4 == 0 ? 1 + rng() % 8 : 60 + rng() % 300;
      it.resize(len);
      for (auto& b : it) b = static_cast<uint8_t>(rng());
    }
    nlohmann::json line;
    line["items"] = nlohmann::json::array();
    for (const Bytes& it : items) line["items"].push_back(HexOf(it));
    input += line.dump() + "\n";
    lists.push_back(std::move(items));
  }
  auto res = testkit::RunNode("trie_txroot.mjs", {}, input);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  std::istringstream out(res.output);
  std::string line;
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE("list of " + std::to_string(lists[i].size()) + " items");
    ASSERT_TRUE(std::getline(out, line));
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(fmt::format("{:x}", TxRoot(lists[i])), j["root"].get<std::string>());
  }
}

}  // namespace
}  // namespace corvex::trie
