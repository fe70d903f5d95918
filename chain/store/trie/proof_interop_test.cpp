// Proofs against an independent implementation (@ethereumjs/mpt): for the same tries its
// createMerkleProof gives the same node encodings as Prove, its verifier accepts our
// proofs, and it refuses them with a changed or a missing node, as VerifyProof does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "chain/store/trie/node_database_test_util.h"
#include "chain/store/trie/proof.h"

namespace corvex::trie {
namespace {

using testutil::Bytes;
using testutil::Pairs;

std::string Hex(const Bytes& b) { return corvex::testkit::BytesToHex(b); }

// One request line to the oracle and its answer line each, in one run.
std::vector<nlohmann::json> AskOracle(const std::vector<nlohmann::json>& requests) {
  std::string input;
  for (const auto& r : requests) input += r.dump() + "\n";
  auto res = corvex::testkit::RunNode("trie_proof.mjs", {}, input);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  std::vector<nlohmann::json> out;
  std::istringstream lines(res.output);
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  EXPECT_EQ(out.size(), requests.size()) << res.output;
  return out;
}

struct Case {
  Pairs pairs;
  std::vector<Bytes> keys;  // present and absent
  common::Hash root;
  std::vector<testutil::ProofSet> ours;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // From one key (a root under 32 bytes) to a thousand, with short values so that many
  // nodes are embedded in their parents.
  uint32_t seed = 40;
  for (size_t n : {1, 2, 3, 16, 100, 1000}) {
    Case c;
    c.pairs = testutil::RandomPairs(n, seed++, n < 10 ? 2 : 6);
    size_t i = 0;
    for (const auto& [k, v] : c.pairs) {
      if (i++ % (1 + n / 20) == 0) c.keys.push_back(k);
    }
    for (const auto& [k, v] : testutil::RandomPairs(5, seed++, 7)) {
      if (!c.pairs.count(k)) c.keys.push_back(k);
    }
    Trie t;
    testutil::Fill(t, c.pairs);
    c.root = t.Hash();
    for (const Bytes& k : c.keys) {
      testutil::ProofSet p;
      EXPECT_TRUE(t.Prove(k, 0, &p));
      c.ours.push_back(std::move(p));
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(ProofInterop, NodeSetsMatchAndTheVerifiersAgree) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  std::vector<Case> cases = Cases();

  std::vector<nlohmann::json> build;
  for (const Case& c : cases) {
    nlohmann::json r;
    r["pairs"] = nlohmann::json::array();
    for (const auto& [k, v] : c.pairs) r["pairs"].push_back({Hex(k), Hex(v)});
    r["keys"] = nlohmann::json::array();
    for (const Bytes& k : c.keys) r["keys"].push_back(Hex(k));
    build.push_back(r);
  }
  std::vector<nlohmann::json> built = AskOracle(build);
  ASSERT_EQ(built.size(), cases.size());

  // Our proofs as they are, then with one node changed and with one node left out.
  enum Variant { kAsIs, kChanged, kMissing };
  struct Check {
    size_t c, k;
    Variant v;
  };
  std::vector<Check> checks;
  std::vector<nlohmann::json> verify;
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(std::to_string(c.pairs.size()) + " pairs");
    ASSERT_EQ(built[ci]["root"], fmt::format("{:x}", c.root));
    for (size_t ki = 0; ki < c.keys.size(); ++ki) {
      SCOPED_TRACE("key " + Hex(c.keys[ki]));
      const testutil::ProofSet& ours = c.ours[ki];
      // The peer also lists the nodes embedded in their parents, whose bytes are part of
      // the parent's encoding; past the root, only nodes of 32 bytes or more stand alone.
      std::set<std::string> theirs, mine;
      const auto& list = built[ci]["proofs"][ki];
      for (size_t i = 0; i < list.size(); ++i) {
        std::string node = list[i];
        if (i == 0 || node.size() >= 64) theirs.insert(node);
      }
      for (const Bytes& enc : ours.order) mine.insert(Hex(enc));
      EXPECT_EQ(mine, theirs);

      for (Variant v : {kAsIs, kChanged, kMissing}) {
        std::vector<Bytes> nodes = ours.order;
        if (v != kAsIs && nodes.size() < 2) continue;
        if (v == kChanged) nodes.back()[nodes.back().size() / 2] ^= 0x10;
        if (v == kMissing) nodes.pop_back();
        nlohmann::json r;
        r["verify"]["root"] = fmt::format("{:x}", c.root);
        r["verify"]["key"] = Hex(c.keys[ki]);
        r["verify"]["proof"] = nlohmann::json::array();
        for (const Bytes& n : nodes) r["verify"]["proof"].push_back(Hex(n));
        verify.push_back(r);
        checks.push_back({ci, ki, v});
      }
    }
  }
  std::vector<nlohmann::json> verdicts = AskOracle(verify);
  ASSERT_EQ(verdicts.size(), checks.size());
  size_t refused = 0;
  for (size_t i = 0; i < checks.size(); ++i) {
    const Case& c = cases[checks[i].c];
    const Bytes& key = c.keys[checks[i].k];
    SCOPED_TRACE(std::to_string(c.pairs.size()) + " pairs, key " + Hex(key) + ", variant " +
                 std::to_string(checks[i].v));
    const nlohmann::json& got = verdicts[i];
    if (checks[i].v == kAsIs) {
      ASSERT_TRUE(got["ok"].get<bool>()) << got.dump();
      auto it = c.pairs.find(key);
      if (it == c.pairs.end()) {
        EXPECT_TRUE(got["value"].is_null()) << got.dump();
      } else {
        EXPECT_EQ(got["value"], Hex(it->second));
      }
    } else {
      EXPECT_FALSE(got["ok"].get<bool>()) << "the peer accepted a broken proof: " << got.dump();
      ++refused;
      // Ours refuses the same proof.
      testutil::ProofSet broken;
      for (const auto& n : verify[i]["verify"]["proof"]) {
        Bytes enc = corvex::testkit::HexToBytes(n.get<std::string>());
        ASSERT_TRUE(broken.Put(makeHashNode(enc), enc));
      }
      EXPECT_FALSE(VerifyProof(c.root, key, broken));
    }
  }
  EXPECT_GT(refused, 20u);
}

}  // namespace
}  // namespace corvex::trie
