// Sentrix records from peers and from stored state: arbitrary bytes decoded as an
// aggregate, a candidate and a candidate pool must give a value or an error, never a
// crash. What decodes must encode again, and that encoding must decode to itself.
// When the input holds a pool followed by an aggregate, the aggregate is pointed at the
// pool and run through the check, the merge and the pool's stake walk, so that their
// peer-facing paths see malformed lengths, keys and stakes too.
#include <cstdint>
#include <span>
#include <vector>

#include "chain/core/logger.h"
#include "chain/core/sentrix.h"
#include "chain/rlp/rlp.h"

namespace {

using corvex::core::AggregatedVotes;
using corvex::core::Sentrix;
using corvex::core::SentrixCandidatePool;

template <class T>
bool RoundTrip(std::span<const uint8_t> in, T* out) {
  if (!corvex::rlp::DecodeBytes(in, out)) return false;
  auto enc = corvex::rlp::EncodeToBytes(*out);
  if (!enc) __builtin_trap();
  T again;
  if (!corvex::rlp::DecodeBytes(*enc, &again)) __builtin_trap();
  auto enc2 = corvex::rlp::EncodeToBytes(again);
  if (!enc2 || *enc2 != *enc) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The stake walk logs each stake it returns; the lines would only slow the run.
  static const bool quiet = [] {
    corvex::core::Logger().logger().SetLevel(corvex::log::Level::kFatal);
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, size);

  AggregatedVotes votes;
  if (RoundTrip(in, &votes)) {
    (void)votes.String();
    (void)votes.MarshalJSON().dump();
    (void)votes.Abs();
    (void)votes.Copy();
    auto m = votes.Merge(votes);
    if (m && *m) __builtin_trap();  // an aggregate brings no signer it lacks itself
  }
  Sentrix cand;
  if (RoundTrip(in, &cand)) {
    (void)cand.String();
    (void)cand.MarshalJSON().dump();
    (void)cand.TotalStake();
  }
  SentrixCandidatePool pool;
  if (RoundTrip(in, &pool)) {
    (void)pool.Hash();
    (void)pool.WithStake();
    (void)pool.PubKeys();
  }

  // A pool, then an aggregate.
  auto first = corvex::rlp::Split(in);
  if (!first) return 0;
  std::span<const uint8_t> pool_bytes = in.first(in.size() - first->rest.size());
  SentrixCandidatePool p;
  AggregatedVotes v;
  if (!corvex::rlp::DecodeBytes(pool_bytes, &p) || !corvex::rlp::DecodeBytes(first->rest, &v)) {
    return 0;
  }
  v.Sxcp = p.Hash();
  (void)v.Validate(p);
  AggregatedVotes other = *v.Copy();
  for (uint32_t& x : other.Multiplies) x = ~x;
  (void)v.Merge(other);
  (void)v.Pick(other);
  for (const Sentrix& s : p.SortedSentrixs) {
    (void)p.Contains(s.Holder());
    (void)p.Index(s.Pubkey);
  }
  if (!p.SortedSentrixs.empty()) {
    corvex::common::Address h = p.SortedSentrixs.back().Holder();
    (void)p.WithdrawStake(h, h, v.Multiplies.empty() ? 0 : v.Multiplies[0]);
    (void)p.DepositStake(h, h, corvex::core::MinSentrixStakeDeposit, {}, 8411427);
  }
  (void)p.ReturnStakes(UINT64_MAX);
  (void)p.ReturnStakes(0);
  return 0;
}
