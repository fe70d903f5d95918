// Database: the trie node database, a write-back cache between tries and a disk
// database (a database::Database, where every node lives under its 32-byte Keccak-256
// hash with its RLP encoding as the value, and the disk keeps a reference count per
// node).
//
// When a trie is committed, its hasher inserts every node it stores (encoding of 32 bytes
// or more, and the root) here. The cache keeps each node in simplified form (raw_node.h),
// counts the references between cached nodes, and keeps every entry in a flush list in
// insertion order, which puts children before their parents. Three operations move nodes
// out:
//   Dereference(root)  drops a trie version; entries nothing references any more are freed
//                      without ever being written.
//   Cap(limit)         writes the oldest entries to disk until the cache fits the limit.
//   Commit(root)       writes one trie (the root and every cached node it reaches) to disk,
//                      adding one disk reference for each hash it reaches, and removes it
//                      from the cache.
// Lookups (node, Node) look in the cache first, then on disk.
//
// Sizes: an entry counts 32 bytes (its key) plus its encoding's length; Size and Cap add
// 64 bytes per entry for the flush-list links. The meta-root (the all-zero hash) is an
// entry without node or size whose references are the trie roots callers hold through
// Reference(root, zero hash).
//
// Log lines go to the "store" module logger (debug summaries, error lines on disk
// failures); the meters and timers are "trie/memcache/{flush,gc,commit}/{time,nodes,size}".
//
// Thread safety: one reader-writer lock guards the cache. Lookups (node, Node, Nodes, Size)
// may come from any thread at any time. The writers (the hasher's inserts, InsertBlob,
// Reference, Dereference, Cap, Commit and insertPreimage) are issued by one thread at a
// time: Cap and Commit write to disk under the shared lock and only then take it
// exclusively to drop what they wrote, and a writer in that gap would change the flush
// list they walk. Disk reads run without the lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/common/hash.h"
#include "chain/store/database/database.h"
#include "chain/store/trie/database.h"
#include "chain/store/trie/errors.h"
#include "chain/store/trie/node.h"
#include "chain/store/trie/node_alloc.h"
#include "platform/error/error.h"

namespace corvex::trie {

// The read side of a key-value store, as the node database shows its disk database.
class DatabaseReader {
 public:
  virtual ~DatabaseReader() = default;
  virtual Expected<database::Bytes> Get(database::Key key) = 0;
  virtual Expected<bool> Has(database::Key key) = 0;
};

// Preimage records are stored under this prefix followed by the 32-byte hash. (An array,
// so that every file sees the bytes of one object.)
inline constexpr char secureKeyPrefix[] = "secure-key-";
inline constexpr size_t kPreimageKeySize = sizeof(secureKeyPrefix) - 1 + 32;

class Database final : public NodeDatabase {
 public:
  // A node database over diskdb, holding only the meta-root. *diskdb must outlive it.
  explicit Database(database::Database* diskdb);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The disk database, read-only.
  DatabaseReader& DiskDB();
  // The disk database itself, for pruning (which counts and deletes on disk directly).
  database::Database* diskdb() const override { return diskdb_; }

  // Caches an encoding as it stands. It references nothing until Reference adds children.
  void InsertBlob(const common::Hash& hash, std::span<const uint8_t> blob);
  // Caches the collapsed node n (children hash references or embedded collapsed nodes,
  // short keys compact) whose encoding is blob. Nothing happens when hash is cached. The
  // caller holds the lock exclusively (see lock()).
  void insert(const common::Hash& hash, std::span<const uint8_t> blob, const NodePtr& n);

  // The live node under hash (cache, then disk), its nodes of generation cachegen; null
  // when neither has it. The all-zero hash (the meta-root) gives null. Stored bytes that
  // are no trie node (a damaged disk record, a bad InsertBlob) are logged at error level
  // and give null too.
  NodePtr node(const common::Hash& hash, uint16_t cachegen) override;
  // The hasher's insert: takes the lock exclusively and caches the node encoded in blob.
  void insertNode(const common::Hash& hash, std::span<const uint8_t> blob) override;
  // insertNode for a leaf; the entry keeps value itself.
  void insertLeaf(const common::Hash& hash, std::span<const uint8_t> blob,
                  const NodePtr& value) override;

  // The encoding stored under hash: the cache's, else the disk's answer unchanged (for a
  // hash on neither, store::ErrKeyNotFound). The all-zero hash gives ErrKeyNotFound.
  Expected<std::vector<uint8_t>> Node(const common::Hash& hash);
  // The hashes of every cached entry but the meta-root, in no fixed order.
  std::vector<common::Hash> Nodes();

  // Adds a reference from parent to child (a cached child only). A cached parent records
  // one reference per child; the meta-root (zero parent) counts every call, so a root
  // referenced twice survives one Dereference. A parent that is neither the meta-root
  // nor cached has no entry to hold the reference: nothing happens. The all-zero hash is
  // never a child, and no node is its own: Reference(zero hash, parent) and
  // Reference(h, h) do nothing.
  void Reference(const common::Hash& child, const common::Hash& parent);
  // Drops one meta-root reference to root and frees every entry left unreferenced.
  void Dereference(const common::Hash& root);

  // Writes the oldest entries to disk until the cache (with 64 bytes of links per entry)
  // is at most limit, and the preimages too once they pass 4 MiB. Each entry written adds
  // one disk reference to each node it names (as Commit's walk does for the nodes it
  // writes); the entry's own count comes from whatever writes its parent, or from the
  // Commit of its root. Nothing leaves the cache unless every batch write succeeded.
  Status Cap(StorageSize limit);
  // Writes every preimage and the trie under root to disk (one more disk reference for
  // each hash reached), then drops that trie from the cache. report does not change the
  // level of the summary line (debug). The all-zero root names no node: its Commit writes
  // the preimages only and leaves the cache and the meta-root as they were.
  Status Commit(const common::Hash& root, bool report);

  // The cache size with 64 bytes of links per entry, and the preimages' size.
  std::pair<StorageSize, StorageSize> Size();

  // Keeps preimage as the preimage of hash until the next Cap (above 4 MiB) or Commit.
  // A writer: the caller holds the lock exclusively.
  void insertPreimage(const common::Hash& hash, std::vector<uint8_t> preimage);
  // The preimage of hash: from memory, else from disk; none when neither has it.
  std::optional<std::vector<uint8_t>> preimage(const common::Hash& hash);

  // The lock that insert and insertPreimage expect held exclusively.
  std::shared_mutex& lock() { return lock_; }

 private:
  struct CachedNode;
  // A cache entry with its hash, as the cache map holds it (it stays put until erased).
  using Entry = std::pair<const common::Hash, CachedNode>;
  struct CachedNode {
    NodePtr node;  // simplified form, or a RawNode; null for the meta-root
    uint16_t size = 0;
    uint16_t parents = 0;
    std::unique_ptr<std::unordered_map<common::Hash, uint16_t>> children;
    // The flush-list neighbours (older, newer); null for none.
    Entry* flushPrev = nullptr;
    Entry* flushNext = nullptr;
    // Set while a Commit has this entry on its list of entries written.
    bool committed = false;

    // The node's encoding: a RawNode's own bytes, else the simplified node encoded into
    // *scratch (replaced). Valid while the entry and *scratch are.
    std::span<const uint8_t> rlp(std::vector<uint8_t>* scratch) const;
    // The live node; a RawNode is decoded, any other entry expanded.
    NodePtr obj(const common::Hash& hash, uint16_t cachegen) const;
    // The hashes this entry references: those added by Reference, then (unless it is a
    // RawNode) the node's own hash references in slot order.
    std::vector<common::Hash> childs() const;
    // f(hash) for each hash of childs(), in the same order, without the list. f must not
    // change this entry's children map.
    template <class F>
    void forEachChild(F&& f) const;
  };
  class DiskReader;

  // Makes the entry of hash (none when it is cached already) with the node that make()
  // gives, which is only called for a new entry.
  template <class Make>
  void insertEntry(const common::Hash& hash, size_t size, Make&& make);
  void unlink(Entry* entry);
  void dereference(const common::Hash& child, const common::Hash& parent);
  // The cache's map nodes come from the trie nodes' per-thread block lists: a commit
  // drops as many entries as the hasher made just before.
  using NodeMap = std::unordered_map<common::Hash, CachedNode, std::hash<common::Hash>,
                                     std::equal_to<common::Hash>, node_alloc::Allocator<Entry>>;
  // Writes the trie under hash, children first, noting each cached node written once
  // (marked committed).
  Status commit(const common::Hash& hash, database::Batch& batch, std::vector<uint8_t>* buf,
                std::vector<NodeMap::iterator>* written);
  // Drops the entries from the cache; nothing may have been inserted since they were noted.
  void uncache(const std::vector<NodeMap::iterator>& entries);
  // Puts every preimage into batch, writing it out each time it passes the batch limit.
  Status writePreimages(database::Batch& batch);
  size_t liveEntries() const { return nodes_.size() - 1; }
  static void preimageKey(const common::Hash& hash, std::array<uint8_t, kPreimageKeySize>* out);

  database::Database* diskdb_;
  std::unique_ptr<DiskReader> reader_;
  NodeMap nodes_;
  // The flush list's ends; null when it is empty.
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
  std::unordered_map<common::Hash, std::vector<uint8_t>> preimages_;
  // The preimage key being assembled.
  std::array<uint8_t, kPreimageKeySize> seckeybuf_{};

  int64_t gctime_ = 0;  // nanoseconds
  uint64_t gcnodes_ = 0;
  StorageSize gcsize_;
  int64_t flushtime_ = 0;  // nanoseconds
  uint64_t flushnodes_ = 0;
  StorageSize flushsize_;

  StorageSize nodesSize_;
  StorageSize preimagesSize_;

  std::shared_mutex lock_;
};

}  // namespace corvex::trie
