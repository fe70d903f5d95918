/*
 * Keeps the connected peers in a join-ordered list with indexes by ID and by address text, and
 * stores the newest addresses for the next start. Each change updates the list, the indexes and
 * the join times together under one mutex, then has PersistLocked build the record and hand it to
 * the background writer. Lookups and selections copy shared pointers out, so callers use peers
 * without the lock. RetrievePreviousPeers reads the record back from the store. At shutdown
 * FreezeStoredPeers has to come before the peers are dropped, or the stored list shrinks with
 * them.
 */
#include "chain/p2p/peer/peer_table.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>

#include "chain/p2p/logger.h"
#include "platform/config/reader.h"

namespace corvex::p2p::peer {

namespace {

// Used by the writer and by RetrievePreviousPeers alike; under another key, a list stored earlier
// would not be found.
constexpr char kRecordKey[] = "p2pPeer";

// The store's cache and filter live as long as the process: the table lives as long as
// the messenger, which is the program's.
std::unique_ptr<leveldb::DB> OpenStore(const std::string& path) {
  // 128 MiB, shared by every store the process opens. LevelDB does not take ownership of the cache
  // or the filter in its options, so both must outlive the database.
  static leveldb::Cache* cache = leveldb::NewLRUCache(134217728);
  static const leveldb::FilterPolicy* filter = leveldb::NewBloomFilterPolicy(10);
  leveldb::Options options;
  options.create_if_missing = true;
  options.block_cache = cache;
  options.write_buffer_size = 67108864;
  options.filter_policy = filter;
  std::error_code ec;
  // LevelDB creates only the last folder of the path, so the parents are made here. The error code
  // is not checked because a missing folder makes the open below fail, which is logged.
  std::filesystem::create_directories(path, ec);
  leveldb::DB* db = nullptr;
  leveldb::Status st = leveldb::DB::Open(options, path, &db);
  // Only corruption gets a repair and a second try; another error, such as a store locked by
  // another process, goes straight to the log. A repair may lose records, so the stored list can
  // be gone afterwards.
  if (st.IsCorruption()) {
    st = leveldb::RepairDB(path, leveldb::Options());
    if (st.ok()) st = leveldb::DB::Open(options, path, &db);
  }
  if (!st.ok()) {
    Logger().Errorf("Failed to create db for peer table, {}", st.ToString());
    // The table then works in memory alone: nothing is stored and RetrievePreviousPeers fails.
    return nullptr;
  }
  return std::unique_ptr<leveldb::DB>(db);
}

// The generator is shared by all tables and is not thread-safe: hold RandMu while drawing from it.
std::mt19937_64& Rand() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}
std::mutex& RandMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::unique_ptr<PeerTable> PeerTable::CreatePeerTable() {
  auto& cfg = config::Global();
  // With no configuration file the parent path is empty, and the store lands in db/peer_table
  // under the working directory.
  std::filesystem::path dir = std::filesystem::path(cfg.ConfigFileUsed()).parent_path();
  // A negative setting is raised to 0 below, which stores an empty list. Cast directly to size_t,
  // -1 would become the largest value and so mean no limit.
  int64_t n = cfg.IsSet("p2p.maxNumPersistentPeers") ? cfg.GetInt("p2p.maxNumPersistentPeers") : 10;
  return CreatePeerTable((dir / "db" / "peer_table").string(),
                         static_cast<size_t>(std::max<int64_t>(n, 0)));
}

std::unique_ptr<PeerTable> PeerTable::CreatePeerTable(const std::string& path,
                                                      size_t maxNumPersistentPeers) {
  return std::unique_ptr<PeerTable>(new PeerTable(OpenStore(path), maxNumPersistentPeers));
}

PeerTable::PeerTable(std::unique_ptr<leveldb::DB> db, size_t maxNumPersistentPeers)
    : db_(std::move(db)), maxNumPersistentPeers_(maxNumPersistentPeers) {
  // Uses db_, since the move has emptied db. Without a store there is no writer, which is why
  // PersistLocked and Flush check first.
  if (db_) writer_ = std::make_unique<RecordWriter>(db_.get(), kRecordKey);
}

// Defined here because the header only declares leveldb::DB, and deleting it needs the full type.
PeerTable::~PeerTable() = default;

std::string PeerTable::AddrText(const Peer& p) {
  auto a = p.NetAddress();
  return a ? a->String() : std::string();
}

// An empty selfID switches the rule off.
void PeerTable::SetCrossedDialRule(std::string selfID, std::chrono::nanoseconds window) {
  std::lock_guard<std::mutex> lock(mutex_);
  selfID_ = std::move(selfID);
  crossedWindow_ = window;
}

bool PeerTable::KeepsOldLocked(const Peer& old, const Peer& peer) const {
  // Two connections of the same direction are not a crossed dial but a peer that connected again,
  // so the newer one wins.
  if (selfID_.empty() || old.IsOutbound() == peer.IsOutbound()) return false;
  auto at = joinedAt_.find(old.ID());
  // A late duplicate more likely means that the old connection is dead. With a 5 s window, one
  // that comes exactly 5 s after the join already replaces the old peer.
  if (at == joinedAt_.end() || std::chrono::steady_clock::now() - at->second >= crossedWindow_) {
    return false;
  }
  // Both nodes compare the same two IDs: the connection the smaller one dialled stays.
  auto lower = [](std::string s) {
    // EIP-55 mixes upper and lower case as a checksum, and 'B' sorts before 'a' in ASCII. Lower
    // case makes the order that of the addresses themselves, however each ID is written.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  const std::string self = lower(selfID_), remote = lower(peer.ID());
  // Say this node is 0x1… and the peer 0x9…. A new outbound connection was dialled by 0x1…, the
  // smaller, so it replaces the old one. The other node sees the same connection as inbound, finds
  // remote 0x1… below itself, and replaces its old one too.
  const bool newDialledBySmaller = peer.IsOutbound() ? self < remote : remote < self;
  return !newDialledBySmaller;
}

// The peer must have finished its handshake, since it is filed under ID().
bool PeerTable::AddPeer(std::shared_ptr<Peer> peer) {
  // The peer this call lets go: released after the lock (see the header).
  std::shared_ptr<Peer> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = peer->ID();
    auto it = peerMap_.find(id);
    if (it != peerMap_.end()) {
      if (KeepsOldLocked(*it->second, *peer)) {
        Logger().Infof("Keeping the connection {} dialled to peer {}, closing the crossed one",
                       it->second->IsOutbound() ? "this node" : "the peer", id);
        peer->Stop();
        return false;
      }
      // Found without a check because peerMap_ and peers_ hold the same IDs whenever the mutex is
      // free.
      auto slot = std::find_if(peers_.begin(), peers_.end(),
                               [&](const std::shared_ptr<Peer>& p) { return p->ID() == id; });
      gone = std::move(*slot);
      gone->Stop();
      Logger().Warnf("Stopping duplicated peer: {}", id);
      *slot = peer;
      // The old peer's address would otherwise keep pointing at a stopped peer.
      auto at = addrMap_.find(AddrText(*gone));
      // The entry goes only if it still belongs to the old peer; another peer with the same
      // address text may have taken it since.
      if (at != addrMap_.end() && at->second == gone) addrMap_.erase(at);
    } else {
      peers_.push_back(peer);
    }
    peerMap_[id] = peer;
    // Renewed for a replacement too: the crossed dial window runs from the connection now in the
    // table, while the place in peers_ remains that of the first one.
    joinedAt_[id] = std::chrono::steady_clock::now();
    addrMap_[AddrText(*peer)] = peer;
    PersistLocked();
  }
  return true;
}

// Only forgets the peer; stopping its connection is left to the caller. An unknown ID changes
// nothing and stores nothing.
void PeerTable::DeletePeer(const std::string& peerID) {
  // Locals are destroyed in reverse order, so this has to stay above the lock.
  std::shared_ptr<Peer> p;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peerMap_.find(peerID);
  if (it == peerMap_.end()) return;
  p = it->second;
  peerMap_.erase(it);
  joinedAt_.erase(peerID);
  addrMap_.erase(AddrText(*p));
  peers_.erase(std::remove(peers_.begin(), peers_.end(), p), peers_.end());
  Logger().Infof("Deleted peer {} from the peer table", peerID);
  PersistLocked();
}

// The peer is returned still running, for the caller to stop.
std::shared_ptr<Peer> PeerTable::PurgeOldestPeer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (peers_.empty()) return nullptr;
  // Applies when the loop finds seeds only. With [seed A, B, C] the loop picks B at index 1; with
  // [seed A, seed B] this default picks B.
  size_t idx = peers_.size() - 1;
  for (size_t i = 0; i < peers_.size(); i++) {
    if (!peers_[i]->IsSeed()) {
      idx = i;
      break;
    }
  }
  std::shared_ptr<Peer> p = peers_[idx];
  peerMap_.erase(p->ID());
  joinedAt_.erase(p->ID());
  addrMap_.erase(AddrText(*p));
  peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(idx));
  Logger().Infof("Purged the oldest peer {} from the peer table, idx: {}", p->ID(), idx);
  PersistLocked();
  return p;
}

std::shared_ptr<Peer> PeerTable::GetPeer(const std::string& peerID) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peerMap_.find(peerID);
  return it == peerMap_.end() ? nullptr : it->second;
}

// Matches the exact text of the address, so the host must be written the same way as in the table.
std::shared_ptr<Peer> PeerTable::GetPeerWithAddr(netutil::NetAddress& addr) const {
  std::string key = addr.String();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = addrMap_.find(key);
  return it == addrMap_.end() ? nullptr : it->second;
}

// Also gives nullopt when the peer has no address yet.
std::optional<std::string> PeerTable::SetPeerPort(const std::string& peerID, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peerMap_.find(peerID);
  if (it == peerMap_.end()) return std::nullopt;
  std::shared_ptr<Peer> p = it->second;
  auto addr = p->NetAddress();
  if (!addr) return std::nullopt;
  auto at = addrMap_.find(addr->String());
  // Removed while the old text is still at hand; once the address is replaced, the peer no longer
  // leads to its old key.
  if (at != addrMap_.end() && at->second == p) addrMap_.erase(at);
  // A new address: the old one may be read meanwhile by whoever took it from the peer.
  auto fresh = std::make_shared<netutil::NetAddress>(*addr);
  fresh->Port = port;
  p->SetNetAddress(fresh);
  addrMap_[fresh->String()] = p;
  PersistLocked();
  return fresh->String();
}

bool PeerTable::PeerExists(const std::string& peerID) const { return GetPeer(peerID) != nullptr; }

bool PeerTable::PeerAddrExists(netutil::NetAddress& addr) const {
  return GetPeerWithAddr(addr) != nullptr;
}

// Returning copies lets the caller send to or stop peers without holding the table's mutex.
std::vector<std::shared_ptr<Peer>> PeerTable::GetAllPeers(bool skipNimbarNode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& p : peers_) {
    if (!common::SkipsPeer(skipNimbarNode, p->NodeType())) out.push_back(p);
  }
  return out;
}

size_t PeerTable::GetTotalNumPeers(bool skipNimbarNode) const {
  return GetAllPeers(skipNimbarNode).size();
}

std::vector<PeerIDAddress> PeerTable::GetSelection(bool skipNimbarNode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = peers_.size();
  if (n == 0) return {};
  // All peers up to 32, then 23 percent once that exceeds 32, at most 250: 20 peers give 20, 100
  // give 32 (23 is less), 200 give 46, and 2000 give 250 instead of 460.
  size_t count = std::min(n, minGetSelection);
  if (n * getSelectionPercent / 100 > count) count = n * getSelectionPercent / 100;
  count = std::min(count, maxGetSelection);
  std::vector<std::shared_ptr<Peer>> copy = peers_;
  {
    // Taken inside mutex_; nothing that holds RandMu takes mutex_, so the two cannot deadlock.
    std::lock_guard<std::mutex> rl(RandMu());
    for (size_t i = 0; i < count; i++) {
      // The bounds are inclusive, so slot i swaps with one of i to n-1. After count steps the
      // first count slots are a random choice without repeats, and the rest need no shuffling.
      std::uniform_int_distribution<size_t> d(0, n - i - 1);
      std::swap(copy[i], copy[i + d(Rand())]);
    }
  }
  std::vector<PeerIDAddress> out;
  for (size_t i = 0; i < count; i++) {
    // Filtered after the draw, so the result may be shorter than count, even empty.
    if (common::SkipsPeer(skipNimbarNode, copy[i]->NodeType())) continue;
    out.push_back(PeerIDAddress{copy[i]->ID(), copy[i]->NetAddress()});
  }
  return out;
}

// Called with mutex_ held, so records reach the writer in the order of the changes.
void PeerTable::PersistLocked() {
  if (!db_ || frozen_) return;
  size_t n = std::min(maxNumPersistentPeers_, peers_.size());
  std::string text;
  // Start of the newest n: with 12 peers and a limit of 10 this is 2, and the two that joined
  // first are left out.
  const size_t first = peers_.size() - n;
  for (size_t i = first; i < peers_.size(); i++) {
    if (i != first) text += "|";
    text += AddrText(*peers_[i]);
  }
  writer_->Offer(std::move(text));
}

// Waits without holding mutex_, so other threads can go on using the table.
void PeerTable::Flush() {
  if (writer_) writer_->Flush();
}

void PeerTable::FreezeStoredPeers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the flush: a change made after this is not offered, and one offered before it is
    // written by the flush. Nothing resets the flag.
    frozen_ = true;
  }
  Flush();
}

Expected<std::vector<std::shared_ptr<netutil::NetAddress>>> PeerTable::RetrievePreviousPeers()
    const {
  if (!db_) return Fail("peerTable DB not ready yet");
  std::string text;
  // Reads what is on disk, not what the writer still holds; call Flush first to see the latest
  // changes. A new store has no record yet, which counts as a failure here, unlike a stored empty
  // text.
  leveldb::Status st = db_->Get(leveldb::ReadOptions(), kRecordKey, &text);
  if (!st.ok()) {
    Logger().Warn("Failed to retrieve previously persisted peers");
    return Fail("leveldb: " + st.ToString());
  }
  std::vector<std::string> pieces;
  // An empty table is stored as an empty text: no peers, and no error.
  if (text.empty()) return std::vector<std::shared_ptr<netutil::NetAddress>>{};
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    pieces.push_back(
        text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  auto addrs = netutil::NewNetAddressStrings(pieces);
  if (!addrs)
    Logger().Warnf("Failed to retrieve previously persisted peers: {}", addrs.error().message());
  return addrs;
}

}  // namespace corvex::p2p::peer
