/*
 * Signs and checks votes, gathers them in sets and wraps a set in a certificate, with binary, JSON
 * and text forms. Signing and verifying both rebuild their input from the vote's fields, so the
 * signed fields must be final before Sign. A set is a map sorted by (ID, Block, Epoch), and its
 * encodings and per-voter selections walk that order, so equal sets encode equally however they
 * were filled. Decoders fill a fresh object and replace the old contents only after success.
 */
#include "chain/core/vote.h"

#include <fmt/format.h>

#include <cctype>
#include <string_view>

#include "chain/common/hexutil.h"
#include "chain/core/json.h"
#include "chain/core/logger.h"
#include "chain/crypto/keys/keccak.h"

namespace corvex::core {

using nlohmann::ordered_json;

// ---- Vote ----

common::Bytes Vote::SignBytes() const {
  // Height is fixed at 0 and the signature left out, so Validate rebuilds the very bytes that Sign
  // used, although the vote by then holds a signature and may carry another height.
  Vote unsigned_vote{Block, 0, Epoch, ID, std::nullopt};
  auto b = rlp::EncodeToBytes(unsigned_vote);
  if (!b) return {};
  common::Bytes out;
  static_cast<std::vector<uint8_t>&>(out) = std::move(*b);
  return out;
}

void Vote::Sign(const crypto::PrivateKey& key) {
  auto sig = key.Sign(SignBytes());
  // The next line dereferences sig, so this step relies on Fatal not returning.
  if (!sig) Logger().Fatal("Failed to sign vote", {{"error", sig.error()}});
  Signature = std::move(*sig);
}

common::Result Vote::Validate() const {
  if (Block.IsEmpty()) return common::Result::Errorf("Block is not specified");
  if (ID.IsEmpty()) return common::Result::Errorf("Voter is not specified");
  // Both forms of "unsigned" are caught: absent, and present but empty, which is what RLP decoding
  // yields. The check also guards the dereference in the next step.
  if (!Signature || Signature->IsEmpty()) return common::Result::Errorf("Vote is not signed");
  if (!Signature->Verify(SignBytes(), ID)) {
    return common::Result::Errorf("Signature verification failed");
  }
  return common::OK();
}

common::Hash Vote::Hash() const {
  auto b = rlp::EncodeToBytes(*this);
  // An encoding failure is not reported; the caller gets the hash of empty input.
  if (!b) return crypto::Keccak256(std::span<const uint8_t>());
  return crypto::Keccak256(*b);
}

std::string Vote::String() const {
  return fmt::format("Vote{{ID: {}, block: {},  Epoch: {}}}", ID.Hex(), Block.Hex(), Epoch);
}

ordered_json Vote::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["Block"] = Block.Hex();
  j["Height"] = Height;
  j["Epoch"] = Epoch;
  j["ID"] = ID.MarshalText();
  // Null keeps an absent signature absent when UnmarshalJSON reads it back; after an RLP round
  // trip it would be present and empty.
  if (Signature) {
    j["Signature"] = common::hexutil::Bytes(Signature->ToBytes()).MarshalText();
  } else {
    j["Signature"] = nullptr;
  }
  return j;
}

Status Vote::UnmarshalJSON(const ordered_json& j) {
  if (!j.is_object()) {
    return Fail(json::ValueTypeError(j, "core.Vote"));
  }
  // Members are gathered in v and moved into this vote at the end, so an error midway changes
  // nothing. A member missing from j therefore resets the field to its default rather than keeping
  // this vote's former value.
  Vote v;
  if (const ordered_json* m = json::Member(j, "Block")) {
    if (auto st = v.Block.UnmarshalJSON(json::Dump(*m)); !st) return st;
  }
  if (const ordered_json* m = json::Member(j, "Height")) {
    if (auto st = json::ReadUint(*m, "Vote.Height", "uint64", UINT64_MAX, &v.Height); !st) return st;
  }
  if (const ordered_json* m = json::Member(j, "Epoch")) {
    if (auto st = json::ReadUint(*m, "Vote.Epoch", "uint64", UINT64_MAX, &v.Epoch); !st) return st;
  }
  if (const ordered_json* m = json::Member(j, "ID")) {
    if (auto st = v.ID.UnmarshalJSON(json::Dump(*m)); !st) return st;
  }
  if (const ordered_json* m = json::Member(j, "Signature"); m && !m->is_null()) {
    crypto::Signature sig;
    if (auto st = sig.UnmarshalJSON(json::Dump(*m)); !st) return st;
    v.Signature = std::move(sig);
  }
  *this = std::move(v);
  return {};
}

// ---- VoteSet ----

void VoteSet::AddVote(const Vote& vote) { votes_[Key{vote.ID, vote.Block, vote.Epoch}] = vote; }

std::vector<Vote> VoteSet::Votes() const {
  // The map orders by ID first, so its order is the sorted order.
  std::vector<Vote> out;
  out.reserve(votes_.size());
  for (const auto& [key, vote] : votes_) out.push_back(vote);
  return out;
}

std::shared_ptr<VoteSet> VoteSet::Copy() const { return std::make_shared<VoteSet>(*this); }

std::shared_ptr<VoteSet> VoteSet::Merge(const VoteSet& other) const {
  auto out = Copy();
  // Assignment through [] overwrites an equal triple; insert would keep this set's vote instead.
  for (const auto& [key, vote] : other.votes_) out->votes_[key] = vote;
  return out;
}

std::shared_ptr<VoteSet> VoteSet::UniqueVoterAndBlock() const {
  // Keys run by (ID, Block, Epoch) ascending, so the last vote of each (ID, Block) run
  // carries its greatest epoch.
  auto out = std::make_shared<VoteSet>();
  for (auto it = votes_.begin(); it != votes_.end(); ++it) {
    // For keys (A, X, 1), (A, X, 4), (A, Y, 2) this keeps epochs 4 and 2: each is the last of its
    // pair.
    auto next = std::next(it);
    // The end test must come first, because the other two dereference next.
    bool last_of_pair = next == votes_.end() ||
                        std::get<0>(next->first) != std::get<0>(it->first) ||
                        std::get<1>(next->first) != std::get<1>(it->first);
    if (last_of_pair) out->votes_.insert(*it);
  }
  return out;
}

std::shared_ptr<VoteSet> VoteSet::UniqueVoter() const {
  auto out = std::make_shared<VoteSet>();
  auto best = votes_.end();  // the vote kept for the current voter
  for (auto it = votes_.begin(); it != votes_.end(); ++it) {
    if (best != votes_.end() && std::get<0>(best->first) != std::get<0>(it->first)) {
      out->votes_.insert(*best);
      best = votes_.end();
    }
    // A voter's votes run by block before epoch, so the greatest epoch can stand anywhere in the
    // run. With (A, X, 5), (A, Y, 3), (A, Z, 5) the strict comparison keeps the vote on X.
    if (best == votes_.end() || it->second.Epoch > best->second.Epoch) best = it;
  }
  // No later voter triggers the insert for the last one, so it is done here; an empty set leaves
  // best at the end.
  if (best != votes_.end()) out->votes_.insert(*best);
  return out;
}

common::Result VoteSet::Validate() const {
  for (const auto& [key, vote] : votes_) {
    if (vote.Validate().IsError()) {
      return common::Result::Errorf("Contains invalid vote: {}", vote.String());
    }
  }
  return common::OK();
}

Status VoteSet::EncodeRLP(rlp::Writer& w) const { return rlp::Encode(w, Votes()); }

Status VoteSet::DecodeRLP(rlp::Stream& s) {
  std::vector<Vote> list;
  if (auto st = s.Decode(&list); !st) return st;
  // Keys are rebuilt from the votes' own fields, so the incoming list may be unsorted or hold
  // repeats; encoding it again can give different bytes.
  VoteSet fresh;
  for (const Vote& v : list) fresh.AddVote(v);
  votes_ = std::move(fresh.votes_);
  return {};
}

ordered_json VoteSet::MarshalJSON() const {
  ordered_json arr = ordered_json::array();
  for (const auto& [key, vote] : votes_) arr.push_back(vote.MarshalJSON());
  return arr;
}

Status VoteSet::UnmarshalJSON(const ordered_json& j) {
  VoteSet fresh;
  if (!j.is_null()) {
    if (!j.is_array()) {
      return Fail(json::ValueTypeError(j, "[]core.Vote"));
    }
    for (const ordered_json& item : j) {
      Vote v;
      if (auto st = v.UnmarshalJSON(item); !st) return st;
      fresh.AddVote(v);
    }
  }
  votes_ = std::move(fresh.votes_);
  return {};
}

std::string VoteSet::String() const {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, vote] : votes_) {
    if (!first) out += ' ';
    first = false;
    out += vote.String();
  }
  out += ']';
  return out;
}

std::string VoteSetString(const VoteSet* vs) { return vs ? vs->String() : "nil"; }

// ---- CommitCertificate ----

CommitCertificate CommitCertificate::Copy() const {
  CommitCertificate out;
  out.BlockHash = BlockHash;
  // Copies the set itself; sharing the pointer would let AddVote on one certificate change the
  // other.
  if (Votes) out.Votes = Votes->Copy();
  return out;
}

std::string CommitCertificate::String() const {
  return fmt::format("CC{{BlockHash: {}, Votes: {}}}", BlockHash.Hex(), VoteSetString(Votes.get()));
}

ordered_json CommitCertificate::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["Votes"] = Votes ? Votes->MarshalJSON() : ordered_json(nullptr);
  j["BlockHash"] = BlockHash.Hex();
  return j;
}

Status CommitCertificate::UnmarshalJSON(const ordered_json& j) {
  if (!j.is_object()) {
    return Fail(json::ValueTypeError(j, "core.CommitCertificate"));
  }
  CommitCertificate cc;
  if (const ordered_json* m = json::Member(j, "Votes"); m && !m->is_null()) {
    auto vs = std::make_shared<VoteSet>();
    if (auto st = vs->UnmarshalJSON(*m); !st) return st;
    cc.Votes = std::move(vs);
  }
  if (const ordered_json* m = json::Member(j, "BlockHash")) {
    if (auto st = cc.BlockHash.UnmarshalJSON(json::Dump(*m)); !st) return st;
  }
  *this = std::move(cc);
  return {};
}

}  // namespace corvex::core
