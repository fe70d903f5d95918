/*
 * Counts how often the same signed vote is received, keeping a bounded number of recent records.
 * Each public method hashes the vote into a key, locks mu_, drops outdated records and only then
 * consults voteMap_. The map points into the elements of voteList_, which holds the records in
 * order of first receipt, so both must change together under the lock.
 */
#include "chain/consensus/ostrel_vote_bookkeeper.h"

#include <cstring>
#include <string>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keccak.h"

namespace corvex::consensus {

namespace {

// "<EIP-55 address>:[b0 b1 ... b31]"
std::string VoteKeyText(const core::OstrelVote& vote) {
  std::string text = vote.Address.Hex();
  text += ":[";
  for (size_t i = 0; i < vote.Block.size(); ++i) {
    if (i != 0) text += ' ';
    // Bytes are written in decimal without padding, so 0x0a becomes "10".
    text += std::to_string(vote.Block[i]);
  }
  text += ']';
  return text;
}

common::Hash VoteNameDigest(const core::OstrelVote& vote) {
  std::string text = VoteKeyText(vote);
  return crypto::Keccak256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The record's key: the name's text and the signature's bytes.
common::Hash VoteKey(const core::OstrelVote& vote) {
  std::string text = VoteKeyText(vote);
  // Votes that differ only in their signature get separate records. Without a signature the key
  // equals VoteNameDigest.
  if (vote.Signature) {
    common::Bytes sig = vote.Signature->ToBytes();
    text.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  }
  return crypto::Keccak256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

// Leaves the signature out, so votes by one address for one block share this hash.
std::string GetVoteHash(const core::OstrelVote& vote) {
  return common::Bytes2Hex(VoteNameDigest(vote));
}

size_t OstrelVoteBookkeeper::KeyHasher::operator()(const common::Hash& h) const noexcept {
  // The key is a Keccak digest, so any eight of its bytes are already well spread.
  size_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

OstrelVoteBookkeeper::OstrelVoteBookkeeper(uint64_t maxNumVotes, Clock now)
    : maxNumVotes_(maxNumVotes), now_(std::move(now)) {}

std::chrono::steady_clock::time_point OstrelVoteBookkeeper::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

// The caller holds mu_. The scan stops at the first record still current, relying on the list
// being oldest first. The map entry goes first because its key is read from the record about to be
// popped.
void OstrelVoteBookkeeper::RemoveOutdated(std::chrono::steady_clock::time_point now) {
  while (!voteList_.empty() && voteList_.front().IsOutdated(now)) {
    voteMap_.erase(voteList_.front().Hash);
    voteList_.pop_front();
  }
}

uint64_t OstrelVoteBookkeeper::ReceiveCount(const core::OstrelVote& vote) {
  // Hashed before locking, so other threads do not wait for it.
  common::Hash key = VoteKey(vote);
  std::lock_guard<std::mutex> lock(mu_);
  RemoveOutdated(Now());
  auto it = voteMap_.find(key);
  // 0 means either unknown or recorded once, because Record starts Count at 0; three Records give
  // 2. HasSeen tells the two apart.
  return it == voteMap_.end() ? 0 : it->second->Count;
}

bool OstrelVoteBookkeeper::HasSeen(const core::OstrelVote& vote) {
  common::Hash key = VoteKey(vote);
  std::lock_guard<std::mutex> lock(mu_);
  RemoveOutdated(Now());
  return voteMap_.count(key) != 0;
}

bool OstrelVoteBookkeeper::Record(const core::OstrelVote& vote) {
  common::Hash key = VoteKey(vote);
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Now();
  RemoveOutdated(now);
  if (auto it = voteMap_.find(key); it != voteMap_.end()) {
    // A repeat raises the count but does not move the record, which keeps its place in the
    // eviction order.
    it->second->Count++;
    return true;
  }
  // Makes room by dropping the oldest record. The empty check matters for a limit of 0, where
  // front() would have no element; one record is then still kept.
  if (voteList_.size() >= maxNumVotes_ && !voteList_.empty()) {
    voteMap_.erase(voteList_.front().Hash);
    voteList_.pop_front();
  }
  voteList_.push_back(OstrelVoteRecord{key, 0, now});
  // Points at the element inside the list, so it must be added after the push.
  voteMap_.emplace(key, &voteList_.back());
  return true;
}

}  // namespace corvex::consensus
