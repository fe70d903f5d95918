// Block records as the sync path meets them: decoding and hashing one header and one
// block of 1,000 transactions (200 bytes each), as received from peers. No peer or
// limit is named for these, so the figures are ns/op and MB/s of the encoded bytes; the
// header hash is also set against the Keccak-256 of the same bytes alone (the floor), the
// two run in alternating slices of one row, and the last lines print that ratio. The
// signed-transaction rows (decoding and sender recovery against bare secp256k1 recoveries)
// are in tx_bench.cpp; their ratio is printed last.
//
// Headers come in two shapes: 12 items (below the first fork height, no aggregates) and
// 14 items with both aggregates, each carrying a BLS signature, which the decoder reads
// as a curve point (decompressed and checked): that check, not the records' own code,
// is most of the time of a 14-item header.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/alternate.h"
#include "bench/common/times_reporter.h"
#include "bench/records/tx_bench.h"
#include "chain/core/block.h"
#include "chain/crypto/bls/bls.h"
#include "chain/crypto/keys/keccak.h"

namespace {

using namespace corvex;

common::Hash Filled(uint8_t v) {
  common::Hash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(v + i);
  return h;
}

crypto::bls::Signature BlsSig(uint8_t seed) {
  auto key = crypto::bls::GenKey([seed](std::span<uint8_t> out) -> Expected<size_t> {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed * 31 + i);
    return out.size();
  });
  std::vector<uint8_t> msg = {1, 2, 3};
  return key->Sign(msg);
}

std::shared_ptr<core::BlockHeader> MakeHeader(bool aggregates) {
  auto h = std::make_shared<core::BlockHeader>();
  h->ChainID = "mainnet";
  h->Epoch = 123456;
  h->Height = aggregates ? 20000000 : 5000000;
  h->Parent = Filled(1);
  h->HCC.Votes = std::make_shared<core::VoteSet>();
  for (uint8_t i = 0; i < 4; ++i) {
    core::Vote v;
    v.Block = Filled(2);
    v.Height = h->Height - 1;
    v.Epoch = h->Epoch - 1;
    v.ID[0] = i + 1;
    v.Signature = crypto::Signature(std::vector<uint8_t>(65, i));
    h->HCC.Votes->AddVote(v);
  }
  h->HCC.BlockHash = Filled(2);
  if (aggregates) {
    auto s = std::make_shared<core::AggregatedVotes>();
    s->Block = Filled(3);
    s->Sxcp = Filled(4);
    s->Multiplies.assign(30, 1);
    s->Signature = BlsSig(1);
    h->SentrixVotes = s;
    auto o = std::make_shared<core::AggregatedOstrelVotes>();
    o->Block = Filled(5);
    for (uint8_t i = 0; i < 30; ++i) {
      common::Address a;
      a[0] = i + 1;
      o->Addresses.push_back(a);
      o->Multiplies.push_back(1);
    }
    o->Signature = BlsSig(2);
    h->OstrelVotes = o;
  }
  h->TxHash = Filled(6);
  h->ReceiptHash = core::EmptyRootHash;
  h->StateHash = Filled(7);
  h->Timestamp = mpz_class(1765000000);
  h->Proposer[19] = 9;
  h->Signature = crypto::Signature(std::vector<uint8_t>(65, 0x77));
  return h;
}

const std::vector<uint8_t>& HeaderBytes(bool aggregates) {
  static std::map<bool, std::vector<uint8_t>> cache;
  auto it = cache.find(aggregates);
  if (it == cache.end())
    it = cache.emplace(aggregates, *rlp::EncodeToBytes(*MakeHeader(aggregates))).first;
  return it->second;
}

const std::vector<uint8_t>& BlockBytes(bool aggregates) {
  static std::map<bool, std::vector<uint8_t>> cache;
  auto it = cache.find(aggregates);
  if (it != cache.end()) return it->second;
  {
    core::Block b;
    b.BlockHeader = MakeHeader(aggregates);
    std::mt19937 rng(7);
    std::vector<common::Bytes> txs;
    for (int i = 0; i < 1000; ++i) {
      common::Bytes tx(200);
      for (auto& x : tx) x = static_cast<uint8_t>(rng());
      txs.push_back(std::move(tx));
    }
    b.AddTxs(txs);
    return cache.emplace(aggregates, *rlp::EncodeToBytes(b)).first->second;
  }
}

void BM_HeaderDecode(benchmark::State& st) {
  const auto& bytes = HeaderBytes(st.range(0) != 0);
  for (auto _ : st) {
    core::BlockHeader h;
    if (!rlp::DecodeBytes(bytes, &h)) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(h);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes.size()));
  st.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_HeaderHash(benchmark::State& st) {
  core::BlockHeader h;
  const auto& bytes = HeaderBytes(st.range(0) != 0);
  if (!rlp::DecodeBytes(bytes, &h)) st.SkipWithError("decode failed");
  for (auto _ : st) benchmark::DoNotOptimize(h.CalculateHash());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes.size()));
}

void BM_HeaderKeccakFloor(benchmark::State& st) {
  const auto& bytes = HeaderBytes(st.range(0) != 0);
  for (auto _ : st) benchmark::DoNotOptimize(crypto::Keccak256(bytes));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes.size()));
}

// The header hash and the Keccak-256 of the same bytes, in alternating slices.
void BM_HeaderHashVsKeccak(benchmark::State& st) {
  core::BlockHeader h;
  const auto& bytes = HeaderBytes(st.range(0) != 0);
  if (!rlp::DecodeBytes(bytes, &h)) st.SkipWithError("decode failed");
  corvex::bench::Alternate(
      st, [&] { benchmark::DoNotOptimize(h.CalculateHash()); },
      [&] { benchmark::DoNotOptimize(crypto::Keccak256(bytes)); });
}

void BM_Block1000Decode(benchmark::State& st) {
  const auto& bytes = BlockBytes(st.range(0) != 0);
  for (auto _ : st) {
    core::Block b;
    if (!rlp::DecodeBytes(bytes, &b)) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes.size()));
  st.counters["bytes"] = static_cast<double>(bytes.size());
}

// A block's hash is its header's: decoded once, hashed afresh each time.
void BM_Block1000Hash(benchmark::State& st) {
  core::Block b;
  if (!rlp::DecodeBytes(BlockBytes(false), &b)) st.SkipWithError("decode failed");
  for (auto _ : st) benchmark::DoNotOptimize(b.CalculateHash());
}

// What checking the block's TxHash costs: the root of its 1,000 transactions.
void BM_Block1000TxRoot(benchmark::State& st) {
  core::Block b;
  if (!rlp::DecodeBytes(BlockBytes(false), &b)) st.SkipWithError("decode failed");
  size_t txBytes = 0;
  for (const auto& tx : b.Txs) txBytes += tx.size();
  for (auto _ : st) benchmark::DoNotOptimize(core::CalculateRootHash(b.Txs));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * txBytes));
}

BENCHMARK(BM_HeaderDecode)->ArgName("aggregates")->Arg(0)->Arg(1);
BENCHMARK(BM_HeaderHash)->ArgName("aggregates")->Arg(0)->Arg(1);
BENCHMARK(BM_HeaderKeccakFloor)->ArgName("aggregates")->Arg(0)->Arg(1);
BENCHMARK(BM_HeaderHashVsKeccak)->ArgName("aggregates")->Arg(0)->Arg(1)->MinTime(0.5);
BENCHMARK(BM_Block1000Decode)->ArgName("aggregates")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Block1000Hash);
BENCHMARK(BM_Block1000TxRoot)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    for (const char* arg : {"0", "1"}) {
      std::string row = std::string("BM_HeaderHashVsKeccak/aggregates:") + arg + "/min_time:0.500";
      auto hash = t.Counter(row, "a_ns");
      auto floor = t.Counter(row, "b_ns");
      if (!hash || !floor) continue;
      std::printf("header hash (%s items) vs Keccak-256 of its bytes: %.0f ns / %.0f ns = %.2f\n",
                  arg[0] == '1' ? "14" : "12", *hash, *floor, *hash / *floor);
    }
    if (double r = corvex::bench::TxBlockRecoverRatio(); r > 0) {
      std::printf(
          "1,000 signed transactions, decode + sender recovery vs bare secp256k1 "
          "recoveries: %.3f (target 1.2 at most: %s)\n",
          r, r <= 1.2 ? "met" : "not met");
    }
  });
}
