// The transaction forms against independent peers, driven through
// tests/interop/ledger_tx_oracle.mjs: ethers' legacy-transaction signing hash for a few
// hundred random smart-contract transactions, @ethereumjs/rlp's reading of every wire
// form and of the sign bytes, and ethers' recovery of the signer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "chain/crypto/keys/keys.h"
#include "chain/ledger/types/tx_test_util.h"
#include "chain/ledger/types/tx_wire.h"
#include "platform/testkit/testkit.h"

namespace corvex::ledger::types {
namespace {

using nlohmann::json;
using testkit::BytesToHex;
using testutil::SampleTxs;
using testutil::SignerOf;

// Runs the peer script on one request. The false argument makes a reply that is no JSON come back
// as a discarded value, not as an exception, so callers check is_object() before they index the
// result.
json Oracle(const json& req) {
  auto res = corvex::testkit::RunNode("ledger_tx_oracle.mjs", {}, req.dump());
  EXPECT_EQ(res.exit_code, 0) << res.output;
  return json::parse(res.output, nullptr, false);
}

// ---- The body layouts, written out field by field as the records declare them ----

std::string U(uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    uint8_t b = static_cast<uint8_t>(v >> shift);
    // Skips zero bytes until the first other one, since RLP integers carry no leading zeros: 1024
    // gives "0400", 5 gives "05" and 0 gives the empty string.
    if (out.empty() && b == 0) continue;
    out += fmt::format("{:02x}", b);
  }
  return out;
}
// Hex of whole bytes for a value of zero or more: 256 is "100" in base 16 and gets a zero in
// front, "0100".
std::string B(const mpz_class& v) {
  if (v == 0) return "";
  std::string h = v.get_str(16);
  return h.size() % 2 ? "0" + h : h;
}
std::string B(const std::optional<mpz_class>& v) { return v ? B(*v) : ""; }
std::string H(std::span<const uint8_t> b) { return BytesToHex(b); }
std::string S(const std::string& s) { return testkit::ToHex(s); }
// nlohmann reads a braced list as an object when every element is a two-item array that starts
// with a string. Two bare strings are no such arrays, so this stays a JSON array. Keep that rule
// in mind when changing a list below.
json CoinsL(const Coins& c) { return {B(c.CorvexWei), B(c.ZoltWei)}; }
json InputL(const TxInput& in) {
  return {H(in.Address), CoinsL(in.Coins), U(in.Sequence),
          in.Signature ? H(in.Signature->ToBytes()) : ""};
}
json OutputL(const TxOutput& o) { return {H(o.Address), CoinsL(o.Coins)}; }
template <typename T, typename F>
json ListL(const std::vector<T>& v, F f) {
  // Starts as an array so that an empty vector dumps as [] and not as null.
  json a = json::array();
  for (const auto& e : v) a.push_back(f(e));
  return a;
}

// The records are final, so at most one cast succeeds. The fields are listed by hand, apart from
// the RLP declarations, so that a reordered or dropped field there shows up as a difference; a new
// field must be added here as well. A type not listed gives null.
json BodyLayout(const Tx& tx) {
  if (auto* t = dynamic_cast<const CoinbaseTx*>(&tx))
    return {InputL(t->Proposer), ListL(t->Outputs, OutputL), U(t->BlockHeight)};
  if (auto* t = dynamic_cast<const SlashTx*>(&tx))
    return {InputL(t->Proposer), H(t->SlashedAddress), U(t->ReserveSequence), H(t->SlashProof)};
  if (auto* t = dynamic_cast<const SendTx*>(&tx))
    return {CoinsL(t->Fee), ListL(t->Inputs, InputL), ListL(t->Outputs, OutputL)};
  if (auto* t = dynamic_cast<const ReserveFundTx*>(&tx))
    return {CoinsL(t->Fee), InputL(t->Source), CoinsL(t->Collateral), ListL(t->ResourceIDs, S),
            U(t->Duration)};
  if (auto* t = dynamic_cast<const ReleaseFundTx*>(&tx))
    return {CoinsL(t->Fee), InputL(t->Source), U(t->ReserveSequence)};
  if (auto* t = dynamic_cast<const ServicePaymentTx*>(&tx))
    return {CoinsL(t->Fee),        InputL(t->Source),     InputL(t->Target),
            U(t->PaymentSequence), U(t->ReserveSequence), S(t->ResourceID)};
  if (auto* t = dynamic_cast<const SplitRuleTx*>(&tx))
    return {CoinsL(t->Fee), S(t->ResourceID), InputL(t->Initiator),
            ListL(t->Splits,
                  [](const Split& s) {
                    return json{H(s.Address), U(s.Percentage)};
                  }),
            U(t->Duration)};
  if (auto* t = dynamic_cast<const SmartContractTx*>(&tx))
    return {InputL(t->From), OutputL(t->To), U(t->GasLimit), B(t->GasPrice), H(t->Data)};
  if (auto* t = dynamic_cast<const DepositStakeTx*>(&tx))
    return {CoinsL(t->Fee), InputL(t->Source), OutputL(t->Holder), U(t->Purpose)};
  if (auto* t = dynamic_cast<const WithdrawStakeTx*>(&tx))
    return {CoinsL(t->Fee), InputL(t->Source), OutputL(t->Holder), U(t->Purpose)};
  if (auto* t = dynamic_cast<const DepositStakeTxV2*>(&tx))
    return {CoinsL(t->Fee),
            InputL(t->Source),
            OutputL(t->Holder),
            U(t->Purpose),
            t->BlsPubkey ? H(t->BlsPubkey->ToBytes()) : "",
            t->BlsPop ? H(t->BlsPop->ToBytes()) : "",
            t->HolderSig ? H(t->HolderSig->ToBytes()) : ""};
  if (auto* t = dynamic_cast<const StakeRewardDistributionTx*>(&tx))
    return {CoinsL(t->Fee), InputL(t->Holder), OutputL(t->Beneficiary), U(t->SplitBasisPoint)};
  return nullptr;
}

TEST(TxInterop, WireFormsReadAsTheDeclaredLayout) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  json req;
  std::vector<json> want;
  for (bool signed_ : {false, true}) {
    for (const auto& s : SampleTxs(signed_)) {
      auto wire = TxToBytes(*s.tx);
      ASSERT_TRUE(wire) << s.name;
      req["wire"].push_back(H(*wire));
      want.push_back({{"code", U(s.code)}, {"body", BodyLayout(*s.tx)}, {"rest", ""}});
    }
  }
  json got = Oracle(req);
  ASSERT_TRUE(got.is_object()) << "oracle output is no JSON";
  ASSERT_EQ(got["wire"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Relies on twelve samples per pass, unsigned first: entry 14 is sample 2 of the signed pass.
    SCOPED_TRACE(
        fmt::format("{} ({})", SampleTxs(false)[i % 12].name, i < 12 ? "unsigned" : "signed"));
    // json sorts object keys, so the dumps match whatever key order the peer used.
    EXPECT_EQ(got["wire"][i].dump(), want[i].dump());
  }
}

crypto::PrivateKey KeyFrom(uint8_t n) {
  std::vector<uint8_t> b(32, 0);
  // Fixed bytes keep the keys the same on every run: n = 1 gives 1, 4, 7 and so on up to 94, n = 2
  // gives 2 up to 95.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(n + 3 * i);
  auto k = crypto::PrivateKeyFromBytes(b);
  EXPECT_TRUE(k);
  return k ? *k : crypto::PrivateKey();
}

// Each sample is signed, sent through the wire form and recovered in this process first; the peer
// then recovers the signer from the same bytes and takes them apart.
TEST(TxInterop, SignedRecordsRecoverToTheirSigners) {
  const crypto::PrivateKey key = KeyFrom(1), target = KeyFrom(2);
  const common::Address addr = key.PublicKey().Address(), targetAddr = target.PublicKey().Address();
  json req;
  std::vector<std::string> wantSigner, wantWire;

  for (const auto& s : SampleTxs(false)) {
    SCOPED_TRACE(s.name);
    // The address is part of the signed bytes, so it is set before anything is encoded.
    SignerOf(*s.tx)->Address = addr;
    auto unsignedWire = TxToBytes(*s.tx);
    ASSERT_TRUE(unsignedWire);
    common::Bytes sb;
    std::vector<uint8_t> sig;
    if (s.code == TxServicePayment) {
      auto& sp = static_cast<ServicePaymentTx&>(*s.tx);
      sp.Target.Address = targetAddr;
      unsignedWire = TxToBytes(sp);
      sb = sp.SourceSignBytes("mainnet");
      auto srcSig = key.Sign(sb);
      ASSERT_TRUE(srcSig);
      // The source signs first: TargetSignBytes covers the source's signature, so storing it later
      // would change the bytes the target had signed.
      sp.SetSourceSignature(*srcSig);
      common::Bytes tb = sp.TargetSignBytes("mainnet");
      auto tgtSig = target.Sign(tb);
      ASSERT_TRUE(tgtSig);
      sp.SetTargetSignature(*tgtSig);
      // A service payment adds two entries, the target's before the source's. The request,
      // wantSigner and wantWire are matched by index and must grow in step.
      req["sign"].push_back({{"hex", H(tb)}, {"sig", H(tgtSig->ToBytes())}});
      wantSigner.push_back(targetAddr.Hex());
      // What the target signs carries the source's signature.
      wantWire.push_back(H(*TxToBytes([&] {
        ServicePaymentTx c = sp;
        c.Target.Signature.reset();
        return c;
      }())));
      sig = srcSig->ToBytes();
    } else {
      sb = s.tx->SignBytes("mainnet");
      auto signature = key.Sign(sb);
      ASSERT_TRUE(signature);
      ASSERT_TRUE(testutil::SetSignatureOf(*s.tx, addr, *signature));
      sig = signature->ToBytes();
    }
    req["sign"].push_back({{"hex", H(sb)}, {"sig", H(sig)}});
    wantSigner.push_back(addr.Hex());
    if (s.code == TxServicePayment) {
      auto& sp = static_cast<ServicePaymentTx&>(*s.tx);
      // The expected record is built by hand, not taken from SourceSignBytes, so that the two
      // check each other. By now sp holds both signatures, and neither belongs in what the source
      // signs.
      ServicePaymentTx shaped = sp;
      shaped.Fee = NewCoins(0, 0);
      shaped.Source.Sequence = 0;
      shaped.Source.Signature.reset();
      shaped.Target = TxInput();
      shaped.Target.Address = targetAddr;
      wantWire.push_back(H(*TxToBytes(shaped)));
    } else {
      // The samples' V2 deposit has purpose 2, which signs the record itself.
      wantWire.push_back(H(*unsignedWire));
    }

    // Through the wire and back, the signer recovers here too.
    auto back = TxFromBytes(*TxToBytes(*s.tx));
    ASSERT_TRUE(back) << back.error().message();
    TxInput* in = SignerOf(**back);
    ASSERT_TRUE(in && in->Signature);
    // The bytes are computed anew from the decoded record, so a signed field changed on the way
    // would not recover to addr. A service payment needs its own call because its SignBytes
    // throws.
    common::Bytes again = s.code == TxServicePayment
                              ? static_cast<ServicePaymentTx&>(**back).SourceSignBytes("mainnet")
                              : (*back)->SignBytes("mainnet");
    auto who = in->Signature->RecoverSignerAddress(again);
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(*who, addr);
    if (s.code == TxServicePayment) {
      auto& sp = static_cast<ServicePaymentTx&>(**back);
      EXPECT_TRUE(sp.Target.Signature->Verify(sp.TargetSignBytes("mainnet"), targetAddr));
    }
  }

  // Skipping only now lets the checks above run without the peers.
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  json got = Oracle(req);
  ASSERT_TRUE(got.is_object()) << "oracle output is no JSON";
  ASSERT_EQ(got["sign"].size(), wantSigner.size());
  for (size_t i = 0; i < wantSigner.size(); ++i) {
    SCOPED_TRACE(i);
    const json& g = got["sign"][i];
    EXPECT_EQ(g["signer"], wantSigner[i]) << "ethers recovers another signer";
    json items = g["items"];
    // The items are nonce, price, gas limit, recipient, amount and payload. RLP writes zero as an
    // empty string, while the set recipient stays twenty zero bytes, forty hex digits. The payload
    // is checked through its chain ID and wire form.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0], "");
    EXPECT_EQ(items[1], "");
    EXPECT_EQ(items[2], "");
    EXPECT_EQ(items[3], std::string(40, '0'));
    EXPECT_EQ(items[4], "");
    EXPECT_EQ(g["chainID"], "mainnet");
    EXPECT_EQ(g["wire"], wantWire[i]);
  }
}

TEST(TxInterop, EthSigningHashMatchesEthersForRandomTransactions) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  // The fixed seed repeats the same transactions on each run; an added or moved draw changes those
  // after it.
  std::mt19937_64 rng(20261216);
  auto pick = [&](auto... options) {
    std::vector<std::common_type_t<decltype(options)...>> v{options...};
    return v[rng() % v.size()];
  };
  auto big = [&](int maxBits) {
    int bits = static_cast<int>(rng() % (maxBits + 1));
    mpz_class v = 0;
    // Appends 32 bits a round, then cuts the surplus: for 40 bits two rounds make 64, and the mask
    // keeps the low 40. Zero bits give 0.
    for (int i = 0; i < bits; i += 32) v = (v << 32) + static_cast<uint32_t>(rng());
    if (bits > 0) v &= (mpz_class(1) << bits) - 1;
    return v;
  };
  const std::vector<std::string> ids = {
      "mainnet",    "testnet_halvern", "testnet_trindle", "testnet", "privatenet", "qrsub1000",
      "qrsub+2000", "qrsub0123",       "qrsub999",        "qrsub",   "customnet",  "MaiNNet"};
  json req;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    SmartContractTx tx;
    // Sequence 0 wraps the nonce to 2^64 - 1 and sequence 1 gives nonce 0; 2^53 is where
    // JavaScript numbers stop holding every integer.
    tx.From.Sequence = pick(uint64_t{0}, uint64_t{1}, uint64_t{2}, rng() % 100000,
                            uint64_t{1} << 53, ~uint64_t{0}, rng());
    // This amount is not sent to the peer: the hash takes its value from the Zolt amount alone, so
    // any use of this one would show as a mismatch.
    tx.From.Coins.CorvexWei = big(128);
    if (rng() % 8 != 0) tx.From.Coins.ZoltWei = big(200);
    // About one in four keeps the zero address, which goes to the peer as a null recipient, a
    // contract creation.
    if (rng() % 4 != 0)
      for (auto& b : tx.To.Address) b = static_cast<uint8_t>(rng());
    tx.GasLimit = pick(uint64_t{0}, uint64_t{21000}, rng() % 10000000, rng());
    tx.GasPrice = big(256);
    tx.Data.resize(rng() % 3 == 0 ? 0 : rng() % 300);
    for (auto& b : tx.Data) b = static_cast<uint8_t>(rng());
    std::string id = ids[rng() % ids.size()];
    // Two pairs of neighbouring heights come up often, so that a height comparison off by one at
    // either pair would show.
    uint64_t height = pick(uint64_t{0}, uint64_t{11354819}, uint64_t{11354820}, uint64_t{17790755},
                           uint64_t{17790756}, rng() % 30000000);
    want.push_back(tx.EthSigningHash(id, height).Hex());
    // Numbers travel as decimal strings, since a JavaScript number would round the large ones.
    req["eth"].push_back(
        {{"sequence", std::to_string(tx.From.Sequence)},
         {"gasPrice", tx.GasPrice.get_str()},
         {"gas", std::to_string(tx.GasLimit)},
         {"to", tx.To.Address.IsEmpty() ? json(nullptr) : json(tx.To.Address.Hex())},
         {"value", tx.From.Coins.ZoltWei ? tx.From.Coins.ZoltWei->get_str() : "0"},
         {"data", "0x" + H(tx.Data)},
         {"chainID", id},
         {"height", std::to_string(height)}});
  }
  json got = Oracle(req);
  ASSERT_TRUE(got.is_object()) << "oracle output is no JSON";
  ASSERT_EQ(got["eth"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got["eth"][i], want[i]) << "transaction " << i << ": " << req["eth"][i].dump();
  }
}

}  // namespace
}  // namespace corvex::ledger::types
