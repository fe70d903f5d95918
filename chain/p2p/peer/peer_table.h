// PeerTable: the peers the chain node is connected to, by ID, by address text and in the
// order they joined; the choice of the peer to drop for room; random selections for
// peer-address replies; and the addresses of the most recent peers kept in a store of
// its own ("peer_table", one record) so that the next start can dial them again.
//
// Stored record: key "p2pPeer", value the address texts of the last
// maxNumPersistentPeers peers in join order, oldest first, joined by "|"
// ("10.0.0.1:7001|[fd00::1]:7001"; the empty text for no peers). Every membership change
// rewrites it from a background writer that keeps the changes' order, so no caller
// waits on the disk and the store ends with the newest text.
//
// Two nodes that dial each other at the same time each end with two connections to the
// other, one of each direction. Replacing the older by the newer on both sides may keep a
// different one on each, and each then closes the one the other kept. With the crossed
// dial rule set (SetCrossedDialRule), a peer of the other direction that comes within
// the window after the one in the table keeps the connection that the node with the
// smaller ID dialled, on both sides alike; any other duplicate replaces the older peer.
//
// Thread safety: every operation takes the table's mutex and may be called from any
// thread; the lists returned are copies. A peer the table lets go (replaced, deleted) is
// released after the mutex, never under it: its connection's threads may be waiting for
// the table inside a handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/p2p/netutil/net_address.h"
#include "chain/p2p/peer/peer.h"
#include "chain/p2p/peer/record_writer.h"
#include "platform/error/error.h"
#include "platform/sync/task_group.h"

namespace leveldb {
class DB;
}

namespace corvex::p2p::peer {

inline constexpr size_t minGetSelection = 32;
inline constexpr size_t getSelectionPercent = 23;
inline constexpr size_t maxGetSelection = 250;

struct PeerIDAddress {
  std::string ID;
  std::shared_ptr<netutil::NetAddress> Addr;
};

class PeerTable {
 public:
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;
  ~PeerTable();

  // The store in <the configuration file's folder>/db/peer_table, and
  // p2p.maxNumPersistentPeers (10 when unset), from the process's configuration.
  static std::unique_ptr<PeerTable> CreatePeerTable();
  // The same with the store's folder and the number of peers to keep given.
  static std::unique_ptr<PeerTable> CreatePeerTable(const std::string& path,
                                                    size_t maxNumPersistentPeers);

  // Adds the peer, or replaces the one with its ID (stopped, its place in the join order
  // and its address entry taken over). False only under the crossed dial rule, when the
  // peer in the table stays; the new peer is then stopped.
  bool AddPeer(std::shared_ptr<Peer> peer);
  // This node's ID and the window of the crossed dial rule (none until set).
  void SetCrossedDialRule(std::string selfID, std::chrono::nanoseconds window);
  void DeletePeer(const std::string& peerID);
  // The first peer in join order that is no seed, else the newest; none when empty.
  std::shared_ptr<Peer> PurgeOldestPeer();
  std::shared_ptr<Peer> GetPeer(const std::string& peerID) const;
  std::shared_ptr<Peer> GetPeerWithAddr(netutil::NetAddress& addr) const;
  bool PeerExists(const std::string& peerID) const;
  bool PeerAddrExists(netutil::NetAddress& addr) const;
  std::vector<std::shared_ptr<Peer>> GetAllPeers(bool skipNimbarNode) const;
  size_t GetTotalNumPeers(bool skipNimbarNode) const;
  std::vector<PeerIDAddress> GetSelection(bool skipNimbarNode) const;
  Expected<std::vector<std::shared_ptr<netutil::NetAddress>>> RetrievePreviousPeers() const;

  // Sets the port of the peer's address in place, under the table's lock, keeping the
  // address index and the stored list in step; the new address text, or nullopt when no
  // peer has that ID.
  std::optional<std::string> SetPeerPort(const std::string& peerID, uint16_t port);

  // Waits until every change so far is in the store (for tests and shutdown).
  void Flush();
  // Flushes, then keeps the stored list as it is: the peers a node drops while it shuts
  // down are the ones it wants back at the next start.
  void FreezeStoredPeers();

 private:
  PeerTable(std::unique_ptr<leveldb::DB> db, size_t maxNumPersistentPeers);
  static std::string AddrText(const Peer& p);
  void PersistLocked();

  // Whether the crossed dial rule keeps `old` over `peer`. Called with mutex_ held.
  bool KeepsOldLocked(const Peer& old, const Peer& peer) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Peer>> peerMap_;
  std::map<std::string, std::chrono::steady_clock::time_point> joinedAt_;  // by peer ID
  std::string selfID_;  // empty: no crossed dial rule
  std::chrono::nanoseconds crossedWindow_{0};
  std::vector<std::shared_ptr<Peer>> peers_;
  std::map<std::string, std::shared_ptr<Peer>> addrMap_;
  std::unique_ptr<leveldb::DB> db_;
  const size_t maxNumPersistentPeers_;
  bool frozen_ = false;  // under mutex_: changes are no longer stored

  // Writes the stored list in the background; none without a store. After db_, so it
  // is destroyed (and its last write made) first.
  std::unique_ptr<RecordWriter> writer_;
};

}  // namespace corvex::p2p::peer
