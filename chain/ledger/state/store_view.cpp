/*
 * Turns staking records into bytes and back on top of two raw calls, Get and Set, which pass
 * straight to the tree store. The pool and the return lists travel as RLP, the total as bare
 * big-endian bytes. A getter treats empty bytes as no record and returns its default before any
 * decoding. Nothing is cached here, so a change to a returned pool, list or total reaches the tree
 * only through the matching setter.
 */
#include "chain/ledger/state/store_view.h"

#include <fmt/format.h>

#include <utility>

#include "chain/common/bytes.h"
#include "chain/ledger/state/keys.h"
#include "chain/ledger/state/logger.h"
#include "platform/error/error.h"

namespace corvex::ledger::state {
namespace {

// "[<candidate> <candidate> ...]", the candidates' text forms.
std::string PoolText(const core::SentrixCandidatePool& pool) {
  std::string out = "[";
  for (size_t i = 0; i < pool.SortedSentrixs.size(); ++i) {
    if (i) out += ' ';
    out += pool.SortedSentrixs[i].String();
  }
  return out + "]";
}

}  // namespace

StoreView::StoreView(uint64_t height, treestore::TreeStore store)
    : height_(height), store_(std::move(store)) {}

std::vector<uint8_t> StoreView::Get(std::span<const uint8_t> key) { return store_.Get(key); }

void StoreView::Set(std::span<const uint8_t> key, std::vector<uint8_t> value) {
  store_.Update(key, std::move(value));
}

std::shared_ptr<core::SentrixCandidatePool> StoreView::GetSentrixCandidatePool() {
  auto pool = std::make_shared<core::SentrixCandidatePool>();
  std::vector<uint8_t> data = Get(SentrixCandidatePoolKey());
  if (data.empty()) return pool;
  if (Status st = rlp::DecodeBytes(data, pool.get()); !st) {
    Logger().Panic(fmt::format("Error reading sentrix candidate pool {}, error: {}",
                               common::Bytes(data.begin(), data.end()).String(),
                               st.error().message()));
  }
  return pool;
}

void StoreView::UpdateSentrixCandidatePool(const core::SentrixCandidatePool& pool) {
  auto enc = rlp::EncodeToBytes(pool);
  if (!enc) {
    // Panic throws, so the dereference of enc below is reached only when the encoding succeeded.
    Logger().Panic(fmt::format("Error writing sentrix candidate pool {}, error: {}", PoolText(pool),
                               enc.error().message()));
  }
  Set(SentrixCandidatePoolKey(), std::move(*enc));
}

std::vector<StakeWithHolder> StoreView::GetOstrelStakeReturns(uint64_t height) {
  std::vector<StakeWithHolder> returns;
  std::vector<uint8_t> data = Get(OstrelStakeReturnsKey(height));
  if (data.empty()) return returns;
  if (Status st = rlp::DecodeBytes(data, &returns); !st) {
    Logger().Panic(fmt::format("Error reading ostrel stake returns {}, error: {}",
                               common::Bytes(data.begin(), data.end()).String(),
                               st.error().message()));
  }
  return returns;
}

void StoreView::SetOstrelStakeReturns(uint64_t height,
                                      const std::vector<StakeWithHolder>& returns) {
  auto enc = rlp::EncodeToBytes(returns);
  if (!enc) {
    Logger().Panic(fmt::format("Error writing ostrel stake returns {}, error: {}", height,
                               enc.error().message()));
  }
  Set(OstrelStakeReturnsKey(height), std::move(*enc));
}

mpz_class StoreView::GetTotalOstrelStake() {
  mpz_class total(0);
  std::vector<uint8_t> data = Get(TotalOstrelStakeKey());
  // The arguments mean most significant word first, words of one byte, no unused bits: the bytes
  // 01 00 read as 256.
  if (!data.empty()) mpz_import(total.get_mpz_t(), data.size(), 1, 1, 1, 0, data.data());
  return total;
}

void StoreView::SetTotalOstrelStake(const mpz_class& total) {
  // The magnitude, most significant byte first and without leading zeros: zero gives no
  // bytes, which removes the key.
  std::vector<uint8_t> bytes((mpz_sizeinbase(total.get_mpz_t(), 2) + 7) / 8);
  // The buffer is sized from the bit count: 256 has 9 bits, so (9 + 7) / 8 = 2 bytes. GMP counts
  // zero as one digit, which gives a one-byte buffer; written stays 0 in that case and the resize
  // below empties it.
  size_t written = 0;
  if (total != 0) mpz_export(bytes.data(), &written, 1, 1, 1, 0, total.get_mpz_t());
  bytes.resize(written);
  Set(TotalOstrelStakeKey(), std::move(bytes));
}

}  // namespace corvex::ledger::state
