// PeerTable: the libp2p messenger's connected peers, by raw peer ID and in the order in
// which they were added, and the address records of the newest of them kept in the
// embedded store so that the next start can dial them again.
//
// Stored record: key "peers", value the JSON address records (addr_info_json.h) of the
// last maxNumPersistentPeers peers in list order, oldest first, joined by "|". Every
// addition and deletion rewrites it from a background writer that keeps the changes'
// order, so no caller waits on the disk and the store ends with the newest value.
//
// Thread safety: every operation takes the table's one mutex and may be called from any
// thread; the lists returned are copies. The table lock is taken before a peer's lock.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/p2p/peer/record_writer.h"
#include "chain/p2pl/peer/peer.h"
#include "platform/error/error.h"
#include "platform/libp2p/addr_info.h"
#include "platform/sync/task_group.h"

namespace leveldb {
class DB;
}

namespace corvex::p2pl::peer {

inline constexpr size_t minGetSelection = 32;
inline constexpr size_t getSelectionPercent = 23;
inline constexpr size_t maxGetSelection = 250;

// The key of the stored record.
inline constexpr char kPeersKey[] = "peers";

class PeerTable {
 public:
  // db: the store to persist into, shared with its opener; none keeps nothing.
  // maxNumPersistentPeers: how many of the newest peers are kept.
  PeerTable(std::shared_ptr<leveldb::DB> db, size_t maxNumPersistentPeers);
  // The same with p2p.maxNumPersistentPeers (10 when unset) from the configuration.
  explicit PeerTable(std::shared_ptr<leveldb::DB> db);
  ~PeerTable();
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // Adds the peer, or replaces (and stops) the one with its ID, in its place.
  bool AddPeer(std::shared_ptr<Peer> peer);
  void DeletePeer(const libp2p::PeerId& peerID);
  std::shared_ptr<Peer> GetPeer(const libp2p::PeerId& peerID) const;
  bool PeerExists(const libp2p::PeerId& peerID) const;
  // skipNimbarNode is taken and ignored: libp2p peers carry no node type.
  std::vector<std::shared_ptr<Peer>> GetAllPeers(bool skipNimbarNode) const;
  std::vector<libp2p::PeerId> GetAllPeerIDs() const;
  size_t GetTotalNumPeers(bool skipNimbarNode) const;
  // A random selection: 32 peers, or 23% when that is more, at most 250, all when fewer.
  std::vector<libp2p::PeerId> GetSelection() const;
  // The stored records. A read failure (a missing record included) gives none and the
  // error; a piece that does not parse gives the records before it and the error.
  struct Previous {
    std::vector<libp2p::AddrInfo> records;
    Error err;
  };
  Previous RetrievePreviousPeers() const;

  // Waits until every change so far is in the store (for tests and shutdown).
  void Flush();

 private:
  void PersistLocked();

  mutable std::mutex mutex_;
  std::map<libp2p::PeerId, std::shared_ptr<Peer>> peerMap_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::shared_ptr<leveldb::DB> db_;
  const size_t maxNumPersistentPeers_;

  // Writes the stored list in the background; none without a store. After db_, so it
  // is destroyed (and its last write made) first.
  std::unique_ptr<p2p::peer::RecordWriter> writer_;
};

}  // namespace corvex::p2pl::peer
