// OstrelVoteBookkeeper: how often the node has recorded each Ostrel vote, so that the sync
// manager stops forwarding a vote that keeps coming back.
//
// A vote is known by its voter, its block and its signature; height and timestamp play
// no part. A voter's BLS signature on a block is one fixed value, so every copy of a
// genuine vote shares one record, while a copy with any other signature (a forgery, since
// the sender need not hold the voter's key) counts apart: forged copies cannot use up a
// genuine vote's receptions. The record's key is the Keccak-256 of the text
// "<EIP-55 address>:[b0 b1 ... b31]" (the block hash's bytes in decimal) followed by the
// signature's 96 bytes (none for an empty signature); GetVoteHash is the hex of the same
// digest without the signature, the vote's name by voter and block.
//
// A record's count is 0 when it is made (the first Record) and grows by one with each
// later Record of the same vote, so ReceiveCount is 0 both for a vote never recorded and
// for one recorded once. A record lives for 1200 seconds from its first Record: at the
// start of every operation the records older than that are removed, oldest first. At
// most maxNumVotes records are held; recording a new vote beyond that evicts the oldest
// record, outdated or not. A later Record neither renews nor moves a record.
//
// Nothing is persisted, and nothing is logged.
//
// Thread safety: every operation holds one lock from start to end, so any number of
// threads may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "chain/common/hash.h"
#include "chain/core/ostrel.h"

namespace corvex::consensus {

// The capacity the sync manager gives its bookkeeper.
inline constexpr uint64_t kDefaultMaxNumOstrelVotes = 5'000'000;
// How long a record lives.
inline constexpr std::chrono::seconds kOstrelVoteRecordLifetime{1200};

// The Keccak-256 of "<EIP-55 address>:[b0 b1 ... b31]" as 64 lower-case hex digits.
std::string GetVoteHash(const core::OstrelVote& vote);

// One vote's record. The key is kept as the digest's 32 bytes rather than its 64-digit
// text, so that a full bookkeeper stays well under a gigabyte.
struct OstrelVoteRecord {
  common::Hash Hash{};
  uint64_t Count = 0;  // 0 when made, plus one per later Record
  std::chrono::steady_clock::time_point CreatedAt;

  // More than 1200 seconds since CreatedAt.
  bool IsOutdated(std::chrono::steady_clock::time_point now) const {
    return now - CreatedAt > kOstrelVoteRecordLifetime;
  }
};

class OstrelVoteBookkeeper {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` replaces the steady clock (tests); empty for the real one.
  explicit OstrelVoteBookkeeper(uint64_t maxNumVotes = kDefaultMaxNumOstrelVotes, Clock now = {});
  OstrelVoteBookkeeper(const OstrelVoteBookkeeper&) = delete;
  OstrelVoteBookkeeper& operator=(const OstrelVoteBookkeeper&) = delete;

  // The vote's count, or 0 without a record.
  uint64_t ReceiveCount(const core::OstrelVote& vote);
  // Whether the vote has a record.
  bool HasSeen(const core::OstrelVote& vote);
  // Counts one more reception of the vote; always true.
  bool Record(const core::OstrelVote& vote);

 private:
  struct KeyHasher {
    size_t operator()(const common::Hash& h) const noexcept;
  };

  // Drops the outdated records from the front. mu_ must be held.
  void RemoveOutdated(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point Now() const;

  const uint64_t maxNumVotes_;
  const Clock now_;
  std::mutex mu_;
  // Records in creation order. Records are only appended at the back and removed at the
  // front, so the pointers in voteMap_ stay valid.
  std::deque<OstrelVoteRecord> voteList_;
  std::unordered_map<common::Hash, OstrelVoteRecord*, KeyHasher> voteMap_;
};

}  // namespace corvex::consensus
