/*
 * Keeps the connected peers in a map for lookup by ID and in a vector for their order, both
 * guarded by mutex_. AddPeer and DeletePeer change the two together and then call PersistLocked
 * under the same lock, so the writer is offered the lists in the order of the changes.
 * RetrievePreviousPeers reads the stored text straight from the store without mutex_, so it can
 * lag behind changes that Flush has not yet waited for. db_ and writer_ are set at construction
 * and not reassigned here.
 */
#include "chain/p2pl/peer/peer_table.h"

#include <leveldb/db.h>

#include <algorithm>
#include <random>

#include "chain/p2pl/common/logger.h"
#include "chain/p2pl/peer/addr_info_json.h"
#include "platform/config/reader.h"

namespace corvex::p2pl::peer {

namespace {

// A negative setting becomes 0 before the cast; -1 cast directly to size_t would be a huge limit
// that keeps every peer.
size_t ConfiguredMaxPersistent() {
  auto& cfg = config::Global();
  int64_t n = cfg.IsSet("p2p.maxNumPersistentPeers") ? cfg.GetInt("p2p.maxNumPersistentPeers") : 10;
  return static_cast<size_t>(std::max<int64_t>(n, 0));
}

std::mt19937_64& Rand() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// The generator is one per process while mutex_ is one per table, so two tables selecting at once
// need this second lock.
std::mutex& RandMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

PeerTable::PeerTable(std::shared_ptr<leveldb::DB> db, size_t maxNumPersistentPeers)
    : db_(std::move(db)), maxNumPersistentPeers_(maxNumPersistentPeers) {
  if (db_) writer_ = std::make_unique<p2p::peer::RecordWriter>(db_.get(), kPeersKey);
}

PeerTable::PeerTable(std::shared_ptr<leveldb::DB> db)
    : PeerTable(std::move(db), ConfiguredMaxPersistent()) {}

PeerTable::~PeerTable() = default;

bool PeerTable::AddPeer(std::shared_ptr<Peer> peer) {
  // It must stay declared above the guard: locals are destroyed in reverse order, so the mutex is
  // released before a last reference here runs the peer's destructor.
  std::shared_ptr<Peer> gone;  // a replaced peer goes after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  const auto id = peer->ID();
  if (peerMap_.count(id)) {
    auto it =
        std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p->ID() == id; });
    if (it != peers_.end()) {
      (*it)->Stop();
      common::Logger().Warnf("Stopping duplicated peer: {}", id.ToString());
      gone = std::move(*it);
      *it = peer;
    }
    // Covers an ID found in the map but not in the vector, so the map's old pointer also outlives
    // the assignment below.
    if (!gone) gone = peerMap_[id];
  } else {
    peers_.push_back(peer);
  }
  peerMap_[id] = std::move(peer);
  PersistLocked();
  return true;
}

void PeerTable::DeletePeer(const libp2p::PeerId& peerID) {
  std::shared_ptr<Peer> gone;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = peerMap_.find(peerID);
  if (found == peerMap_.end()) return;
  gone = std::move(found->second);
  peerMap_.erase(found);
  // Erasing keeps the order of the remaining peers, on which the choice of the newest ones in
  // PersistLocked depends.
  std::erase_if(peers_, [&](const auto& p) { return p->ID() == peerID; });
  PersistLocked();
}

std::shared_ptr<Peer> PeerTable::GetPeer(const libp2p::PeerId& peerID) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peerMap_.find(peerID);
  return it == peerMap_.end() ? nullptr : it->second;
}

bool PeerTable::PeerExists(const libp2p::PeerId& peerID) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peerMap_.count(peerID) > 0;
}

std::vector<std::shared_ptr<Peer>> PeerTable::GetAllPeers(bool) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_;
}

std::vector<libp2p::PeerId> PeerTable::GetAllPeerIDs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<libp2p::PeerId> out;
  out.reserve(peers_.size());
  for (const auto& p : peers_) out.push_back(p->ID());
  return out;
}

size_t PeerTable::GetTotalNumPeers(bool) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_.size();
}

std::vector<libp2p::PeerId> PeerTable::GetSelection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = peers_.size();
  if (n == 0) return {};
  size_t k = std::min(n, minGetSelection);
  // Integer division rounds down, so the percentage first wins at 144 peers (33 against 32). 100
  // peers give 32, 200 give 46, and 2000 give 460, which is then capped at 250.
  if (n * getSelectionPercent / 100 > k) k = n * getSelectionPercent / 100;
  k = std::min(k, maxGetSelection);
  auto copy = peers_;
  {
    std::lock_guard<std::mutex> rl(RandMu());
    // A partial shuffle: step i swaps a random element of the unchosen rest into place i, so the
    // first k are distinct. The distribution's upper bound is inclusive, and k <= n keeps n - i -
    // 1 from wrapping.
    for (size_t i = 0; i < k; ++i) {
      std::uniform_int_distribution<size_t> d(0, n - i - 1);
      std::swap(copy[i], copy[i + d(Rand())]);
    }
  }
  std::vector<libp2p::PeerId> out;
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) out.push_back(copy[i]->ID());
  return out;
}

PeerTable::Previous PeerTable::RetrievePreviousPeers() const {
  Previous out;
  if (!db_) {
    out.err = Error("peerTable DB not ready yet");
    return out;
  }
  std::string value;
  leveldb::Status st = db_->Get(leveldb::ReadOptions(), kPeersKey, &value);
  if (!st.ok()) {
    common::Logger().Warn("Failed to retrieve previously persisted peers");
    out.err = Error("leveldb: " + st.ToString());
    return out;
  }
  size_t start = 0;
  // Runs at least once, and a trailing bar yields one more, empty piece, since substr accepts a
  // start equal to the length.
  for (;;) {
    size_t bar = value.find('|', start);
    std::string piece =
        value.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    auto info = AddrInfoFromJSON(piece);
    if (!info) {
      common::Logger().Warnf("Failed to unmarshal peer addr info, {}", piece);
      out.err = info.error();
      return out;
    }
    out.records.push_back(std::move(*info));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

void PeerTable::PersistLocked() {
  if (!db_) return;
  const size_t n = std::min(maxNumPersistentPeers_, peers_.size());
  // The newest peers are at the back: 12 peers with a limit of 10 start at index 2. n is at most
  // the size, so this cannot wrap; with n at 0 an empty value is still offered.
  const size_t first = peers_.size() - n;
  std::string value;
  for (size_t i = first; i < peers_.size(); ++i) {
    if (i != first) value += "|";
    value += AddrInfoToJSON(peers_[i]->AddrInfo());
  }
  writer_->Offer(std::move(value));
}

void PeerTable::Flush() {
  if (writer_) writer_->Flush();
}

}  // namespace corvex::p2pl::peer
