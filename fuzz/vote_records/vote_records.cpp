// Votes, vote sets and commit certificates from peers: arbitrary bytes must decode into a
// record or give an error, never crash. What decodes must re-encode; a vote's form is
// canonical, so it gives back the very bytes. A set's form is its votes in sorted order
// with one vote per (ID, Block, Epoch), so a set decoded from its own encoding gives the
// same bytes again. The text, JSON and check paths run over every decoded record.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "chain/core/vote.h"

namespace {

using corvex::core::CommitCertificate;
using corvex::core::Vote;
using corvex::core::VoteSet;

template <typename T>
std::vector<uint8_t> MustEncode(const T& v) {
  auto b = corvex::rlp::EncodeToBytes(v);
  if (!b) __builtin_trap();
  return std::move(*b);
}

// Encoding, decoding that encoding and encoding again gives the same bytes; so does the
// JSON form read back.
template <typename T>
void CheckStable(const T& v) {
  std::vector<uint8_t> once = MustEncode(v);
  T again;
  if (!corvex::rlp::DecodeBytes(once, &again)) __builtin_trap();
  if (MustEncode(again) != once) __builtin_trap();
  T from_json;
  if (!from_json.UnmarshalJSON(v.MarshalJSON())) __builtin_trap();
  if (MustEncode(from_json) != once) __builtin_trap();
  (void)v.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  Vote vote;
  if (corvex::rlp::DecodeBytes(in, &vote)) {
    if (MustEncode(vote) != std::vector<uint8_t>(in.begin(), in.end())) __builtin_trap();
    CheckStable(vote);
    (void)vote.Hash();
    (void)vote.Validate();
  }

  VoteSet set;
  if (corvex::rlp::DecodeBytes(in, &set)) {
    CheckStable(set);
    (void)set.Validate();
    (void)set.UniqueVoter();
    (void)set.UniqueVoterAndBlock();
  }

  CommitCertificate cc;
  if (corvex::rlp::DecodeBytes(in, &cc)) {
    if (!cc.Votes) __builtin_trap();  // decoding always makes the set
    CheckStable(cc);
    (void)cc.Copy();
  }
  return 0;
}
