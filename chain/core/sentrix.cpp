// AggregatedVotes: sign bytes, signing, merging, picking, copies and the text and JSON
// forms. The pool-dependent check (Validate) lives with the pool in sentrix_pool.cpp.
#include "chain/core/sentrix.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chain/core/json.h"
#include "chain/core/logger.h"

namespace corvex::core {

// Written as decimal strings because 10^22 and 10^21 wei exceed the largest 64-bit integer, about
// 1.8 * 10^19.
const mpz_class MinSentrixStakeDeposit("10000000000000000000000");     // 10,000 Corvex
const mpz_class MinSentrixStakeDeposit1000("1000000000000000000000");  // 1,000 Corvex

std::vector<uint8_t> AggregatedVotes::SignBytes() const {
  // The record with its multipliers and signature left out: [Block, Sxcp, C0, 80].
  AggregatedVotes bare;
  // Only these two fields are set. The empty multipliers encode as C0 and the absent signature as
  // 80, so the payload is 33 + 33 + 1 + 1 = 68 bytes (0x44) behind a two-byte list header.
  bare.Block = Block;
  bare.Sxcp = Sxcp;
  auto b = rlp::EncodeToBytes(bare);
  if (!b) Logger().Fatalf("Failed to encode aggregated votes: {}", b.error().message());
  return std::move(*b);
}

bool AggregatedVotes::Sign(const crypto::bls::SecretKey& key, size_t signerIdx) {
  if (signerIdx >= Multiplies.size() || !Signature || key.IsEmpty()) return false;
  // One signer adds at most one share here. The multiplier and the signature must change together,
  // since Validate weights each key by its multiplier.
  if (Multiplies[signerIdx] != 0) return false;
  crypto::bls::Signature sig = key.Sign(SignBytes());
  Multiplies[signerIdx] = 1;
  Signature->Aggregate(sig);
  return true;
}

Expected<std::shared_ptr<AggregatedVotes>> AggregatedVotes::Merge(const AggregatedVotes& b) const {
  if (Block != b.Block || Sxcp != b.Sxcp) return Fail(ErrVotesIncompatible);
  // Both sides count the candidates of one pool; a peer's aggregate of another length
  // cannot be summed position by position.
  if (Multiplies.size() != b.Multiplies.size()) return Fail(ErrVotesIncompatible);

  std::vector<uint32_t> sums(Multiplies.size());
  bool subset = true;
  for (size_t i = 0; i < Multiplies.size(); ++i) {
    // The overflow test comes before the subset answer, so 2^32 - 1 merged with 1 fails even
    // though b brings no new signer.
    if (!AddMultipliers(Multiplies[i], b.Multiplies[i], &sums[i])) {
      return Fail(ErrMultipliersOverflow);
    }
    // Only a signer missing here makes the merge worthwhile: [1,0,2] with [3,0,1] gives null,
    // while [1,0,0] with [1,0,1] gives [2,0,1].
    if (Multiplies[i] == 0 && b.Multiplies[i] != 0) subset = false;
  }
  // Success with a null pointer, so callers must test the pointer as well as the result.
  if (subset) return std::shared_ptr<AggregatedVotes>();

  auto out = std::make_shared<AggregatedVotes>();
  out->Block = Block;
  out->Sxcp = Sxcp;
  out->Multiplies = std::move(sums);
  // An absent signature adds nothing, as an empty one does.
  out->Signature = Signature ? Signature->Copy() : crypto::bls::Signature();
  if (b.Signature) out->Signature->Aggregate(*b.Signature);
  return out;
}

// Counts signers, not weight: [3,0,1] gives 2.
size_t AggregatedVotes::Abs() const { return NonZeroCount(Multiplies); }

Expected<const AggregatedVotes*> AggregatedVotes::Pick(const AggregatedVotes& b) const {
  if (Block != b.Block || Sxcp != b.Sxcp) return Fail(ErrVotesIncomparable);
  // Two signers at [1,1,0] beat one at [5,0,0]. The result may point at b, so b must outlive its
  // use.
  if (Abs() < b.Abs()) return &b;
  return this;
}

std::shared_ptr<AggregatedVotes> AggregatedVotes::Copy() const {
  auto c = std::make_shared<AggregatedVotes>();
  c->Block = Block;
  c->Sxcp = Sxcp;
  c->Multiplies = Multiplies;
  if (Signature) c->Signature = Signature->Copy();
  return c;
}

std::string AggregatedVotes::String() const {
  return fmt::format("AggregatedVotes{{Block: {}, Sxcp: {},  Multiplies: [{}]}}", Block.Hex(),
                     Sxcp.Hex(), fmt::join(Multiplies, " "));
}

nlohmann::ordered_json AggregatedVotes::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Block"] = Block.Hex();
  j["Sxcp"] = Sxcp.Hex();
  j["Multiplies"] = Multiplies;
  // The signature's bytes are not written, so an aggregate read back from this JSON has an empty
  // signature, which Validate rejects.
  j["Signature"] = Signature ? nlohmann::ordered_json::object() : nlohmann::ordered_json();
  return j;
}

Status AggregatedVotes::UnmarshalJSON(const nlohmann::ordered_json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Fail(json::ValueTypeError(j, "core.AggregatedVotes"));
  }
  // Members are read into a copy that replaces the record only at the end, so a bad Multiplies
  // after a good Block changes nothing.
  AggregatedVotes v = *Copy();
  if (const auto* it = json::Member(j, "Block")) {
    if (auto st = json::ReadText(*it, &v.Block); !st) return st;
  }
  if (const auto* it = json::Member(j, "Sxcp")) {
    if (auto st = json::ReadText(*it, &v.Sxcp); !st) return st;
  }
  if (const auto* it = json::Member(j, "Multiplies")) {
    if (auto st = json::ReadUint32s(*it, "AggregatedVotes.Multiplies", &v.Multiplies); !st) {
      return st;
    }
  }
  if (const auto* it = json::Member(j, "Signature")) {
    // Null and an object differ for later use: Sign refuses an absent signature but can add to an
    // empty one.
    if (it->is_null()) {
      v.Signature.reset();
    } else if (it->is_object()) {
      v.Signature = crypto::bls::Signature();
    } else {
      return Fail(json::FieldTypeError(*it, "AggregatedVotes.Signature", "bls.Signature"));
    }
  }
  *this = std::move(v);
  return {};
}

}  // namespace corvex::core
