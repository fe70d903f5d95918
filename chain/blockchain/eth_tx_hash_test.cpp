// CalcEthTxHash: the Ethereum hash of signed smart-contract transactions, against ethers'
// hash of the same signed legacy transactions (tests/interop/ledger_tx_oracle.mjs), and
// its refusals.
#include "chain/blockchain/eth_tx_hash.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/crypto/keys/keys.h"
#include "chain/ledger/types/tx_wire.h"
#include "platform/testkit/testkit.h"

namespace corvex::blockchain {
namespace {

namespace lt = ledger::types;
using nlohmann::json;
using testkit::BytesToHex;

// The leading 0x10 keeps the number non-zero and below the order of secp256k1 for whatever n: 32
// bytes of 0xff would be too large for a private key.
crypto::PrivateKey Key(uint8_t n) {
  std::vector<uint8_t> b(32, n);
  b[0] = 0x10;
  auto k = crypto::PrivateKeyFromBytes(b);
  EXPECT_TRUE(k);
  return k ? *k : crypto::PrivateKey();
}

// Sets the chain ID and height alone, the two header fields CalcEthTxHash reads.
core::ExtendedBlock BlockAt(const std::string& chainID, uint64_t height) {
  core::ExtendedBlock eb;
  eb.Block = std::make_shared<core::Block>();
  eb.Block->BlockHeader->ChainID = chainID;
  eb.Block->BlockHeader->Height = height;
  return eb;
}

// Signs the Ethereum signing hash the way an Ethereum wallet does: v is 27 or 28.
void EthSign(lt::SmartContractTx& tx, const crypto::PrivateKey& key, const std::string& chainID,
             uint64_t height) {
  common::Hash h = tx.EthSigningHash(chainID, height);
  auto sig = crypto::Sign(h, *key.ecdsa());
  // A failed ASSERT returns from this helper only, so the caller goes on with the signature it had
  // before.
  ASSERT_TRUE(sig);
  (*sig)[64] += 27;
  tx.From.Signature = crypto::Signature(*sig);
}

struct Case {
  std::string chainID;
  uint64_t height;
  uint64_t sequence;
  bool create;
  bool noZolt;
};

TEST(CalcEthTxHash, MatchesEthersForSignedLegacyTransactions) {
  // Height varies along with chain ID because MapChainID takes both, and its result enters V. The
  // flags cover a creation, which has no To, and an unset ZoltWei, which must hash as value 0.
  const Case cases[] = {
      {"mainnet", 100, 10, false, false},       {"mainnet", 11354820, 1, false, false},
      {"privatenet", 20000000, 7, true, false}, {"testnet", 5, 123456, false, true},
      {"qrsub1000", 17790756, 3, false, false}, {"customnet", 11354820, 42, true, true},
      {"qrsub5000", 17790755, 2, false, false},
  };
  const crypto::PrivateKey key = Key(7);
  json req;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chainID + " at " + std::to_string(c.height));
    lt::SmartContractTx tx;
    tx.From.Address = key.PublicKey().Address();
    tx.From.Sequence = c.sequence;
    if (!c.noZolt) tx.From.Coins.ZoltWei = mpz_class("1000000000000000000");
    // This amount has no place in the Ethereum transaction, so it must not affect the hash; the
    // request to the oracle leaves it out too.
    tx.From.Coins.CorvexWei = mpz_class(5);
    if (!c.create) tx.To.Address.fill(0x35);
    tx.GasLimit = 21000 + c.sequence;
    tx.GasPrice = mpz_class("4000000000000");
    // The cast keeps the low byte: sequence 123456 is 0x1e240, so the last data byte is 0x40.
    tx.Data = common::Bytes{0x60, 0x80, static_cast<uint8_t>(c.sequence)};
    EthSign(tx, key, c.chainID, c.height);
    auto wire = lt::TxToBytes(tx);
    ASSERT_TRUE(wire);
    auto h = CalcEthTxHash(BlockAt(c.chainID, c.height), *wire);
    ASSERT_TRUE(h) << h.error().message();
    want.push_back(h->Hex());
    // Numbers travel as decimal strings, since a JavaScript number is exact only up to 2^53 and
    // the value of 10^18 is beyond that.
    req["signed"].push_back({{"sequence", std::to_string(c.sequence)},
                             {"gasPrice", tx.GasPrice.get_str()},
                             {"gas", std::to_string(tx.GasLimit)},
                             {"to", c.create ? json(nullptr) : json(tx.To.Address.Hex())},
                             {"value", c.noZolt ? "0" : "1000000000000000000"},
                             {"data", "0x" + BytesToHex(tx.Data)},
                             {"chainID", c.chainID},
                             {"height", std::to_string(c.height)},
                             {"sig", BytesToHex(tx.From.Signature->ToBytes())}});
  }
  // The skip comes after the loop, so signing and CalcEthTxHash are still exercised without the
  // peers; only the comparison is left out.
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  auto res = corvex::testkit::RunNode("ledger_tx_oracle.mjs", {}, req.dump());
  ASSERT_EQ(res.exit_code, 0) << res.output;
  // With exceptions turned off, bad JSON gives a discarded value, which the object check below
  // reports together with the output.
  json got = json::parse(res.output, nullptr, false);
  ASSERT_TRUE(got.is_object()) << res.output;
  ASSERT_EQ(got["signed"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got["signed"][i], want[i]) << cases[i].chainID << " at " << cases[i].height;
  }
}

TEST(CalcEthTxHash, Refusals) {
  const crypto::PrivateKey key = Key(7), other = Key(8);
  lt::SmartContractTx good;
  good.From.Address = key.PublicKey().Address();
  good.From.Sequence = 1;
  good.GasLimit = 1;
  EthSign(good, key, "mainnet", 1);
  // The unchanged transaction is accepted, so each signature refusal below comes from the one
  // thing its case alters.
  ASSERT_TRUE(CalcEthTxHash(BlockAt("mainnet", 1), *lt::TxToBytes(good)));

  struct Refusal {
    const char* what;
    common::Bytes wire;
    core::ExtendedBlock block;
    std::string error;
  };
  lt::SmartContractTx wrongSigner = good;
  // From.Address still belongs to key, so the signature is well formed but recovers a different
  // address.
  EthSign(wrongSigner, other, "mainnet", 1);
  lt::SmartContractTx unsigned_ = good;
  unsigned_.From.Signature.reset();
  lt::SmartContractTx shortSig = good;
  shortSig.From.Signature = crypto::Signature(std::vector<uint8_t>(64, 1));
  lt::SendTx send;
  // Both chain ID and height must agree with the signing: good is refused unchanged under another
  // chain or above the fork. In the bytes 0c c0 the first is the type, hence "Unknown TX type:
  // 12". An empty ExtendedBlock falls back to the default header, whose signing hash does not fit
  // the signature.
  const Refusal cases[] = {
      {"another signer", *lt::TxToBytes(wrongSigner), BlockAt("mainnet", 1),
       "not an ETH smart contract transaction"},
      {"signed for another chain", *lt::TxToBytes(good), BlockAt("privatenet", 1),
       "not an ETH smart contract transaction"},
      {"signed below the fork, checked above it", *lt::TxToBytes(good),
       BlockAt("mainnet", 11354820), "not an ETH smart contract transaction"},
      {"no signature", *lt::TxToBytes(unsigned_), BlockAt("mainnet", 1),
       "not an ETH smart contract transaction"},
      {"64-byte signature", *lt::TxToBytes(shortSig), BlockAt("mainnet", 1),
       "not an ETH smart contract transaction"},
      {"a send", *lt::TxToBytes(send), BlockAt("mainnet", 1), "not a smart contract transaction"},
      {"no transaction", common::Bytes{0x0c, 0xc0}, BlockAt("mainnet", 1), "Unknown TX type: 12"},
      {"no block", *lt::TxToBytes(good), core::ExtendedBlock(),
       "not an ETH smart contract transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = CalcEthTxHash(c.block, c.wire);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.error);
  }
}

}  // namespace
}  // namespace corvex::blockchain
