// Signed transactions as a block brings them: 1,000 SendTx wire forms (one input, one
// output), each decoded and its sender recovered from its sign bytes (sign bytes,
// Keccak-256, public-key recovery, address), against the bare libsecp256k1 recoveries of
// the same 1,000 signatures over their precomputed hashes (the floor). Target: the full
// path within 1.2x of the floor.
//
// BM_TxBlockVersus runs the two sides in alternating slices of one block each, so that
// the machine's load weighs on both alike; its counter "ratio" (full path / floor) is
// printed again at the end. BM_TxBlockDecodeRecover and BM_TxBlockRawRecover give each
// side on its own.
#include "bench/records/tx_bench.h"

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <chrono>
#include <vector>

#include "chain/crypto/keys/keys.h"
#include "chain/crypto/secp256k1/secp256k1.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/ledger/types/tx_wire.h"

namespace corvex::bench {

namespace {

using ledger::types::SendTx;

constexpr int kTxsPerBlock = 1000;
constexpr const char* kChainID = "mainnet";

struct Block {
  std::vector<common::Bytes> wires;
  std::vector<common::Hash> hashes;        // Keccak-256 of each sign bytes
  std::vector<std::vector<uint8_t>> sigs;  // r || s || v
  std::vector<common::Address> senders;
};

const Block& SignedBlock() {
  static const Block block = [] {
    Block b;
    for (int i = 0; i < kTxsPerBlock; ++i) {
      std::vector<uint8_t> secret(32, 0);
      secret[0] = 1;
      secret[30] = static_cast<uint8_t>(i >> 8);
      secret[31] = static_cast<uint8_t>(i);
      auto key = *crypto::PrivateKeyFromBytes(secret);
      common::Address from = key.PublicKey().Address();
      SendTx tx;
      tx.Fee = ledger::types::NewCoins(0, 300000000000000000);
      ledger::types::TxInput in;
      in.Address = from;
      in.Coins = ledger::types::NewCoins(1000000 + i, 0);
      in.Sequence = 1 + i;
      tx.Inputs.push_back(in);
      ledger::types::TxOutput out;
      out.Address[19] = static_cast<uint8_t>(i);
      out.Coins = in.Coins;
      tx.Outputs.push_back(out);
      common::Bytes sb = tx.SignBytes(kChainID);
      auto sig = *key.Sign(sb);
      tx.SetSignature(from, sig);
      b.wires.push_back(*ledger::types::TxToBytes(tx));
      b.hashes.push_back(crypto::Keccak256(sb));
      b.sigs.push_back(sig.ToBytes());
      b.senders.push_back(from);
    }
    return b;
  }();
  return block;
}

// Decodes every transaction and recovers its sender; false on any mismatch.
bool DecodeAndRecover(const Block& b) {
  bool ok = true;
  for (size_t i = 0; i < b.wires.size(); ++i) {
    auto tx = ledger::types::TxFromBytes(b.wires[i]);
    if (!tx) return false;
    const auto& send = static_cast<const SendTx&>(**tx);
    const auto& in = send.Inputs[0];
    auto who = in.Signature->RecoverSignerAddress(send.SignBytes(kChainID));
    ok = ok && who && *who == b.senders[i];
  }
  return ok;
}

// The library's recoveries alone, to the serialised public key.
bool RawRecover(const Block& b) {
  const secp256k1_context* ctx = crypto::secp256k1::Context();
  bool ok = true;
  for (size_t i = 0; i < b.sigs.size(); ++i) {
    secp256k1_ecdsa_recoverable_signature rs;
    secp256k1_pubkey pub;
    ok &= secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, b.sigs[i].data(),
                                                              b.sigs[i][64]) == 1;
    ok &= secp256k1_ecdsa_recover(ctx, &pub, &rs, b.hashes[i].data()) == 1;
    unsigned char out[65];
    size_t len = sizeof(out);
    secp256k1_ec_pubkey_serialize(ctx, out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    benchmark::DoNotOptimize(out);
  }
  return ok;
}

double g_lastRatio = 0;

void BM_TxBlockDecodeRecover(benchmark::State& st) {
  const Block& b = SignedBlock();
  for (auto _ : st) {
    if (!DecodeAndRecover(b)) st.SkipWithError("a sender did not recover");
  }
  st.counters["txs"] = kTxsPerBlock;
}

void BM_TxBlockRawRecover(benchmark::State& st) {
  const Block& b = SignedBlock();
  for (auto _ : st) {
    if (!RawRecover(b)) st.SkipWithError("a recovery failed");
  }
  st.counters["txs"] = kTxsPerBlock;
}

void BM_TxBlockVersus(benchmark::State& st) {
  const Block& b = SignedBlock();
  using Clock = std::chrono::steady_clock;
  double full_s = 0, raw_s = 0;
  bool ok = true;
  for (auto _ : st) {
    auto t0 = Clock::now();
    ok &= DecodeAndRecover(b);
    auto t1 = Clock::now();
    ok &= RawRecover(b);
    auto t2 = Clock::now();
    full_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
  }
  if (!ok) st.SkipWithError("a sender did not recover");
  st.counters["full_ms_per_block"] = full_s * 1e3 / static_cast<double>(st.iterations());
  st.counters["raw_ms_per_block"] = raw_s * 1e3 / static_cast<double>(st.iterations());
  g_lastRatio = full_s / raw_s;
  st.counters["ratio"] = g_lastRatio;
}

BENCHMARK(BM_TxBlockDecodeRecover)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TxBlockRawRecover)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TxBlockVersus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

double TxBlockRecoverRatio() { return g_lastRatio; }

}  // namespace corvex::bench
