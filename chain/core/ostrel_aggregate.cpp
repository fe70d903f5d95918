// AggregatedOstrelVotes: merge, pick, checks, copies and the text and JSON forms.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "chain/core/json.h"
#include "chain/core/ostrel.h"

namespace corvex::core {

const Error ErrOstrelLengthsInconsistent("aggregate vote lengths are inconsisent");
const Error ErrOstrelMergeUnsigned("Cannot merge votes without signature");

namespace {

// memcmp compares bytes as unsigned values, so 0x80 sorts after 0x7f. Merge and Validate share
// this order; if they differed, merged lists could be refused as unsorted.
int CompareAddresses(const common::Address& a, const common::Address& b) {
  return std::memcmp(a.data(), b.data(), a.size());
}

// Absent and empty count alike, because decoding can leave a signature present but empty.
bool Unsigned(const std::optional<crypto::bls::Signature>& sig) { return !sig || sig->IsEmpty(); }

}  // namespace

Expected<std::shared_ptr<AggregatedOstrelVotes>> AggregatedOstrelVotes::Merge(
    const AggregatedOstrelVotes& b) const {
  const AggregatedOstrelVotes& a = *this;
  if (a.Block != b.Block) return Fail(ErrVotesIncompatible);
  // Aggregates come from peers inside headers: a record with a multiplier list of the
  // wrong length is refused here rather than read past its end.
  if (a.Multiplies.size() != a.Addresses.size() || b.Multiplies.size() != b.Addresses.size()) {
    return Fail(ErrOstrelLengthsInconsistent);
  }

  // Walks both lists side by side, always taking the smaller address, so the output is sorted as
  // well. It relies on both inputs being strictly ascending, which Validate checks and Merge does
  // not. With a = [A×1, C×2] and b = [B×1, C×3] the result is [A×1, B×1, C×5].
  std::vector<uint32_t> multiplies;
  std::vector<common::Address> addresses;
  multiplies.reserve(a.Addresses.size() + b.Addresses.size());
  addresses.reserve(a.Addresses.size() + b.Addresses.size());
  // Becomes true only for an address taken from b alone; a shared voter does not count as new.
  bool new_voter = false;
  size_t i = 0, j = 0;
  while (i < a.Addresses.size() && j < b.Addresses.size()) {
    int cmp = CompareAddresses(a.Addresses[i], b.Addresses[j]);
    if (cmp < 0) {
      addresses.push_back(a.Addresses[i]);
      multiplies.push_back(a.Multiplies[i]);
      ++i;
    } else if (cmp > 0) {
      addresses.push_back(b.Addresses[j]);
      multiplies.push_back(b.Multiplies[j]);
      new_voter = true;
      ++j;
    } else {
      uint32_t sum;
      // A shared voter's signature is in both sums, so its multipliers add up. 4294967295 + 1 no
      // longer fits and fails the whole merge, even if b would have brought nobody new.
      if (!AddMultipliers(a.Multiplies[i], b.Multiplies[j], &sum)) {
        return Fail(ErrMultipliersOverflow);
      }
      addresses.push_back(a.Addresses[i]);
      multiplies.push_back(sum);
      ++i;
      ++j;
    }
  }
  // At most one of the two tail loops has work, since the walk above stops when either list is
  // used up.
  for (; i < a.Addresses.size(); ++i) {
    addresses.push_back(a.Addresses[i]);
    multiplies.push_back(a.Multiplies[i]);
  }
  for (; j < b.Addresses.size(); ++j) {
    addresses.push_back(b.Addresses[j]);
    multiplies.push_back(b.Multiplies[j]);
    new_voter = true;
  }

  // A null pointer here is a success meaning there is nothing to gain. With a = [A, B] and b = [B]
  // the merge ends here. The signatures are looked at only afterwards, so an unsigned input is no
  // error in this case.
  if (!new_voter) return std::shared_ptr<AggregatedOstrelVotes>();

  // The sum of a's and b's signatures stands for the merged voters only when both are
  // there; with one missing the result would claim voters it does not carry.
  if (Unsigned(a.Signature) || Unsigned(b.Signature)) return Fail(ErrOstrelMergeUnsigned);
  // Aggregate changes the signature it is called on, so it works on a copy and this record keeps
  // its own. The whole of b's signature is added, which is why the multipliers of shared voters
  // were summed above.
  crypto::bls::Signature sig = a.Signature->Copy();
  sig.Aggregate(*b.Signature);

  auto out = std::make_shared<AggregatedOstrelVotes>();
  out->Block = a.Block;
  out->Multiplies = std::move(multiplies);
  out->Addresses = std::move(addresses);
  out->Signature = std::move(sig);
  return out;
}

// Counts distinct voters, not votes: multipliers [5, 0, 1] give 2, fewer than the 3 of [1, 1, 1].
size_t AggregatedOstrelVotes::Abs() const { return NonZeroCount(Multiplies); }

Expected<const AggregatedOstrelVotes*> AggregatedOstrelVotes::Pick(
    const AggregatedOstrelVotes& b) const {
  if (Block != b.Block) return Fail(ErrVotesIncomparable);
  // The strict comparison keeps this record on a tie. The returned pointer owns nothing, so the
  // chosen record must outlive its use.
  if (Abs() < b.Abs()) return &b;
  return this;
}

// Checks that need only the record itself run first, then the pool lookups, and the signature
// check comes last. The length check must stay ahead of the key loop, which indexes Multiplies by
// voter.
common::Result AggregatedOstrelVotes::Validate(OstrelPool* pool) const {
  if (pool == nullptr) return common::Result::Errorf("empty ostrelp");
  if (Unsigned(Signature)) return common::Result::Errorf("signature cannot be nil");
  if (Addresses.empty()) return common::Result::Errorf("aggregated vote is empty");
  if (Addresses.size() != Multiplies.size()) {
    return common::Result::Errorf("aggregate vote lengths are inconsisent");
  }
  // Writing k + 1 < size avoids size() - 1, which would wrap around for an empty list.
  for (size_t k = 0; k + 1 < Addresses.size(); ++k) {
    // Equality is refused too, so one address cannot appear twice and be counted as two voters.
    if (CompareAddresses(Addresses[k], Addresses[k + 1]) >= 0) {
      return common::Result::Errorf("aggregate vote addresses must be sorted");
    }
  }
  // Voters with a zero multiplier are asked about as well, so one unselected address refuses the
  // aggregate whatever its weight.
  for (const auto& address : Addresses) {
    if (pool->RandomRewardWeight(Block, address) == 0) {
      return common::Result::Errorf(
          "aggregate vote contains ostrel that are not selected for checkpoint reward");
    }
  }

  std::vector<crypto::bls::PublicKey> keys = pool->GetPubKeys(Addresses);
  // A pool that cannot name a key for every voter cannot vouch for the aggregate: a
  // missing key would otherwise drop out of the sum and let the signature of the others
  // stand for a voter that never signed.
  if (keys.size() != Addresses.size()) {
    return common::Result::Errorf("signature verification failed");
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    // A key with multiplier 0 adds nothing to the sum, so it may be empty.
    if (Multiplies[k] != 0 && keys[k].IsEmpty()) {
      return common::Result::Errorf("signature verification failed");
    }
  }
  // Keys and multipliers are paired by position. With keys K1, K2 and multipliers [1, 3] the sum
  // is K1 + 3·K2, which matches a signature made of the first voter's once and the second's three
  // times.
  crypto::bls::PublicKey aggregated = crypto::bls::AggregatePublicKeysVec(keys, Multiplies);
  if (!Signature->Verify(OstrelSignBytes(Block), aggregated)) {
    return common::Result::Errorf("signature verification failed");
  }
  return common::OK();
}

std::shared_ptr<AggregatedOstrelVotes> AggregatedOstrelVotes::Copy() const {
  return std::make_shared<AggregatedOstrelVotes>(*this);
}

std::string AggregatedOstrelVotes::String() const {
  std::vector<std::string> addresses;
  addresses.reserve(Addresses.size());
  for (const auto& a : Addresses) addresses.push_back(a.Hex());
  return fmt::format("AggregatedOstrelVotes{{Block: {}, Addresses: [{}], Multiplies: [{}]}}",
                     Block.Hex(), fmt::join(addresses, " "), fmt::join(Multiplies, " "));
}

nlohmann::ordered_json AggregatedOstrelVotes::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Block"] = Block.Hex();
  j["Multiplies"] = nlohmann::ordered_json::array();
  for (uint32_t m : Multiplies) j["Multiplies"].push_back(m);
  j["Addresses"] = nlohmann::ordered_json::array();
  // MarshalText gives the lower-case form, while String above uses the mixed-case Hex.
  for (const auto& a : Addresses) j["Addresses"].push_back(a.MarshalText());
  // A signature has no JSON text of its own: present ones are written as an empty object.
  j["Signature"] = Signature ? nlohmann::ordered_json::object() : nlohmann::ordered_json();
  return j;
}

Status AggregatedOstrelVotes::UnmarshalJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(json::ValueTypeError(j, "core.AggregatedOstrelVotes"));
  // Decodes into a fresh record and moves it over this one at the end, so an error halfway changes
  // nothing. A field missing from j therefore ends up at its default, not at this record's former
  // value.
  AggregatedOstrelVotes out;
  if (const auto* m = json::Member(j, "Block"); m && !m->is_null()) {
    if (auto st = json::ReadText(*m, &out.Block); !st) return st;
  }
  // A null goes through to the reader, which turns it into an empty list. The lengths of the two
  // lists are not compared during decoding; Merge and Validate do that before using them.
  if (const auto* m = json::Member(j, "Multiplies")) {
    if (auto st = json::ReadUint32s(*m, "AggregatedOstrelVotes.Multiplies", &out.Multiplies);
        !st) {
      return st;
    }
  }
  if (const auto* m = json::Member(j, "Addresses")) {
    // Each element is decoded by the address type itself, so a malformed address fails with that
    // type's message, while a value that is not a list fails with the names given here.
    if (auto st = json::ReadTextList(*m, "AggregatedOstrelVotes.Addresses", "[]common.Address",
                                     &out.Addresses);
        !st) {
      return st;
    }
  }
  if (const auto* m = json::Member(j, "Signature"); m && !m->is_null()) {
    if (!m->is_object()) {
      return Fail(json::FieldTypeError(*m, "AggregatedOstrelVotes.Signature", "bls.Signature"));
    }
    // The object's members are ignored. The resulting signature is empty, so Validate refuses such
    // a record and Merge cannot add new voters with it.
    out.Signature.emplace();
  }
  *this = std::move(out);
  return {};
}

}  // namespace corvex::core
