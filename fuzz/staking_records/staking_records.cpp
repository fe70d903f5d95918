// Staking records read back from the state: arbitrary bytes decoded as a validator
// candidate pool and as a list of stakes to return. Decoding must refuse bad bytes with an
// error and never crash; a decoded record must encode again to bytes that decode to the
// same encoding, and the pool's own operations must run on whatever was decoded.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "chain/core/validator.h"
#include "chain/ledger/state/store_view.h"

namespace {

using namespace corvex;

[[noreturn]] void Broken() { __builtin_trap(); }

template <typename T>
void RoundTrip(const T& v) {
  auto enc = rlp::EncodeToBytes(v);
  if (!enc) Broken();
  T again;
  if (!rlp::DecodeBytes(*enc, &again)) Broken();
  auto enc2 = rlp::EncodeToBytes(again);
  if (!enc2 || *enc2 != *enc) Broken();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  core::ValidatorCandidatePool pool;
  if (rlp::DecodeBytes(in, &pool)) {
    RoundTrip(pool);
    (void)pool.GetTopStakeHolders(3);
    (void)pool.FindStakeDelegate(common::Address{});
    (void)pool.ReturnStakes(UINT64_MAX);
    pool.sortCandidates();
  }
  std::vector<ledger::state::StakeWithHolder> returns;
  if (rlp::DecodeBytes(in, &returns)) RoundTrip(returns);
  return 0;
}
