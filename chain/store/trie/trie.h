// Trie: a Merkle Patricia trie mapping byte-string keys to non-empty byte-string values,
// with the 32-byte root hash of its contents (the Yellow Paper's trie, hex-prefix keys
// and RLP nodes).
//
// A default-constructed Trie is an empty trie in memory: Get, Update, Delete, Hash and
// Root work on it and it never needs a node database. This is how a block's transaction
// root is computed:
//
//   trie::Trie t;
//   for (uint64_t i = 0; i < txs.size(); ++i) t.Update(rlp::EncodeToBytes(i), txs[i]);
//   common::Hash root = t.Hash();
//
// A trie opened with New on a node database loads the nodes it does not hold by hash.
// Update with an empty value removes the key; Get of an absent key answers an empty
// value. Every change makes new nodes along its path and shares the rest, so a failed
// operation leaves the trie as it was and copies of a Trie share nodes safely.
//
// The plain forms Get, Update and Delete log an error (a node missing from the database)
// as "Unhandled trie error: <text>" on the "store" module logger and carry on.
//
// Thread safety: none. Even Get may replace the root (to keep loaded nodes), so a trie is
// used by one thread at a time. Distinct tries, even ones sharing nodes, may be used
// concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "chain/common/hash.h"
#include "chain/store/trie/database.h"
#include "chain/store/trie/empty_root.h"
#include "chain/store/trie/errors.h"
#include "chain/store/trie/hasher.h"
#include "chain/store/trie/node.h"
#include "platform/error/error.h"

namespace corvex::trie {

class NodeIterator;

class Trie {
 public:
  // An empty trie in memory.
  Trie() = default;

  // A trie on db whose root is `root`. The zero hash and emptyRoot give an empty trie;
  // any other root is loaded at once, and one the database lacks gives a
  // MissingNodeError. A null db is a broken invariant: "trie.New called without a
  // database" ends the program.
  static Expected<Trie> New(const common::Hash& root, std::shared_ptr<NodeDatabase> db);

  // The value stored under key; empty when the key is absent.
  Expected<std::vector<uint8_t>> TryGet(std::span<const uint8_t> key);
  std::vector<uint8_t> Get(std::span<const uint8_t> key);

  // Stores value under key (the trie takes the bytes over); an empty value removes key.
  Status TryUpdate(std::span<const uint8_t> key, std::vector<uint8_t> value);
  void Update(std::span<const uint8_t> key, std::vector<uint8_t> value);

  // Removes key; removing an absent key changes nothing.
  Status TryDelete(std::span<const uint8_t> key);
  void Delete(std::span<const uint8_t> key);

  // The root hash; the computed hashes stay cached, so a second call costs nothing.
  common::Hash Hash();
  // The same 32 bytes as a new byte string.
  std::vector<uint8_t> Root();

  // New on this trie's current root hash and database (shares no nodes with it).
  Expected<Trie> Copy();

  // ---- Storage (commit.cpp) ----

  // Hashes the trie into its node database: every node stored on its own (an encoding of
  // 32 bytes or more, and the root) is inserted there, onleaf (may be empty) is called for
  // the values beside them, and the root becomes the hashed form (clean nodes, and hash
  // references for those due for unloading). Then the cache generation moves on. Answers
  // the root hash (emptyRoot for an empty trie). On an error the trie keeps its root and
  // generation. A trie without a database is a broken invariant: "commit called on trie
  // with nil database" ends the program. Takes the trie's lock exclusively.
  Expected<common::Hash> Commit(LeafCallback onleaf);

  // Called by Prune with each leaf value held by a short node it walks; the answer is not
  // used.
  using ValueCallback = std::function<bool(std::span<const uint8_t> value)>;
  // Removes this trie version from the disk database through its reference counts: a node
  // that other references keep loses the one this version held and keeps its subtree; a
  // node only this version refers to is deleted after its subtree has been pruned; a node
  // without a count counts as pruned already. The trie and the node database's cache are
  // unchanged. Takes the trie's lock shared.
  //
  // Prune a version only once every version that shares its nodes has been committed to
  // disk (the node database's Commit): a node still only in the cache holds no disk
  // reference to the nodes below it.
  //
  // A disk error ends the walk and is returned (and logged); nothing is rolled back, and
  // running Prune again finishes the job. What a failure leaves: the nodes the walk
  // deleted are gone, but each was deleted only after the nodes below it that go, and the
  // references it held on nodes that stay were lowered only after it was gone. So what is
  // left of the version still hangs from its root with the counts it had, and a second
  // Prune (after a failed delete, or after a crash) deletes and lowers exactly what the
  // first had still to do, and never a node another version keeps. Two cases leave a
  // count one too high instead, so that the node outlives its last version (a record left
  // behind, never a node lost): a failure or a crash between a node's delete and the
  // lowering of a count it held, and a delete that the store fails after it has dropped the
  // node's count.
  Status Prune(ValueCallback onvalue);

  // ---- Reading views (iterator.cpp, proof.cpp) ----

  // A pre-order iterator over this trie's nodes from the first position at or after start
  // (key bytes). Starting it hashes the trie. The trie must not change while it is in use.
  std::unique_ptr<corvex::trie::NodeIterator> NodeIterator(std::span<const uint8_t> start);

  // Writes the proof of key into proofDb: the encodings of the nodes on key's path that
  // are stored on their own (and the root), each under its Keccak-256 hash, leaving out
  // the first fromLevel of them. A key that is absent is proved as far as its path goes.
  // A node that cannot be loaded is logged and returned, and then nothing is written.
  Status Prove(std::span<const uint8_t> key, unsigned fromLevel, database::Putter* proofDb);

  void SetCacheLimit(uint16_t limit) { cachelimit_ = limit; }
  const std::shared_ptr<NodeDatabase>& GetDB() const { return db_; }

  // ---- For the commit, pruning, iterator and proof code of this package ----

  struct HashRootResult {
    common::Hash hashed;  // the root hash
    NodePtr cached;       // the root with the hashes of its subtree cached
  };
  // Hashes the root (with force), storing nodes into db when one is given and calling
  // onleaf for every stored value. An empty trie gives emptyRoot and no node.
  Expected<HashRootResult> hashRoot(NodeDatabase* db, LeafCallback onleaf);

  // A hash node resolved through the database; any other node answered unchanged.
  Expected<NodePtr> resolve(const NodePtr& n, std::span<const uint8_t> path);
  // Loads the node stored under n's hash (counting "trie/cachemiss"); a node the
  // database lacks gives a MissingNodeError with path.
  Expected<NodePtr> resolveHash(const HashNode& n, std::span<const uint8_t> path);

  const NodePtr& root() const { return root_; }
  // A trie without a database must be given only roots without hash nodes.
  void setRoot(NodePtr root) { root_ = std::move(root); }
  uint16_t cachegen() const { return cachegen_; }
  void setCachegen(uint16_t gen) { cachegen_ = gen; }
  const common::Hash& originalRoot() const { return originalRoot_; }
  std::shared_mutex* mu() const { return mu_.get(); }

 private:
  struct GetResult {
    const std::vector<uint8_t>* value = nullptr;
    NodePtr node;
    bool resolved = false;
    Error err;
  };
  struct ChangeResult {
    bool changed = false;
    NodePtr node;
    Error err;
  };

  NodeFlag newFlag() const;
  struct PruneWalk;
  // Prunes the subtree under n. holder is the list of the node being deleted that names
  // n, where a lowering of n's count waits until that node is gone; null for the root.
  Status pruneNode(const NodePtr& n, PruneWalk& walk, std::vector<common::Hash>* holder);
  // Prunes n's children; kept collects those that stay, one entry per reference of n's.
  Status pruneChildren(const NodePtr& n, PruneWalk& walk, std::vector<common::Hash>* kept);
  // A child reference for pruning: a hash reference is loaded (cache, then disk); null
  // when it cannot be.
  NodePtr pruneResolve(const NodePtr& n);
  // Whether this trie holds the only reference to its root and never loads nodes: then
  // no other trie or thread can see its nodes and no step of a change can fail, so the
  // recursions may change the nodes on the path in place instead of copying them.
  bool ownsRoot() const { return !db_ && root_.use_count() == 1; }

  GetResult tryGet(const NodePtr& n, std::span<const uint8_t> key, size_t pos);
  ChangeResult insert(const NodePtr& n, bool owned, std::span<const uint8_t> key, size_t pos,
                      NodePtr value);
  ChangeResult remove(const NodePtr& n, bool owned, std::span<const uint8_t> key, size_t pos);

  std::shared_ptr<NodeDatabase> db_;
  NodePtr root_;
  common::Hash originalRoot_{};
  uint16_t cachegen_ = 0;
  uint16_t cachelimit_ = 0;
  std::shared_ptr<std::shared_mutex> mu_;
  // The hex form of the key being worked on, kept to save an allocation per call.
  Nibbles hexbuf_;
};

}  // namespace corvex::trie
