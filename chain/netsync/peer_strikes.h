// PeerStrikes: how many blocks and votes each peer sent that failed the node's checks
// (forged, from the future, out of reach, badly signed), so that a peer is counted
// against for what it sent.
//
// At most maxPeers peers are tracked; a new peer beyond that takes the place of the one
// tracked longest. A peer's count lives as long as it is tracked.
//
// Thread safety: every operation holds one lock, so any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvex::netsync {

class PeerStrikes {
 public:
  explicit PeerStrikes(size_t maxPeers = 1024) : maxPeers_(maxPeers == 0 ? 1 : maxPeers) {}
  PeerStrikes(const PeerStrikes&) = delete;
  PeerStrikes& operator=(const PeerStrikes&) = delete;

  // Counts one more strike against the peer and returns its count (1 for the first).
  uint64_t Add(const std::string& peerID);
  // The peer's count, 0 when untracked.
  uint64_t Count(const std::string& peerID) const;

 private:
  const size_t maxPeers_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint64_t> counts_;
  std::deque<std::string> order_;  // tracked peers, oldest first
};

}  // namespace corvex::netsync
