// The hasher: turns a tree of nodes into hashes, caching each hash in its node and, when
// given a node database, storing every node that its parent refers to by hash.
//
// A node whose encoding is 32 bytes or longer is referred to by its Keccak-256 hash; a
// shorter one is embedded whole in its parent's encoding (and never stored on its own).
// The root is hashed whatever its size (force). A node with a cached hash is not encoded
// again, unless a database is given and the node is dirty (then its hash is reused).
// With a database, a clean node that has gone untouched for cachelimit generations is
// unloaded: its parent keeps only its hash, and the counter "trie/cacheunload" counts it.
//
// hash() answers two things: what the parent holds in place of n (a Ref), and n with the
// hashes of its subtree cached (new nodes along the way, or n itself where nothing
// changed or where the caller owns every node on the path, see `owned`).
//
// Thread safety: hashers come from a pool that any thread may use (newHasher,
// returnHasherToPool); a hasher belongs to one thread between the two.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "chain/common/hash.h"
#include "chain/crypto/sha3/sha3.h"
#include "chain/rlp/encbuf.h"
#include "chain/store/trie/database.h"
#include "chain/store/trie/node.h"
#include "platform/error/error.h"

namespace corvex::trie {

// Called, with a database, for every value held directly by a stored node (a leaf's value;
// a full node's slots 0 to 15), with the hash of that node. Its result is not looked at.
using LeafCallback =
    std::function<Status(std::span<const uint8_t> leaf, const common::Hash& parent)>;

// How a parent's encoding refers to a child: nothing (the empty string), the child's
// hash, or the child's whole encoding when that is shorter than 32 bytes.
struct Ref {
  enum Kind : uint8_t { kNone, kHash, kEmbedded };
  Kind kind = kNone;
  uint8_t len = 0;  // kEmbedded: bytes of enc in use
  common::Hash hash{};
  std::array<uint8_t, 32> enc{};

  std::span<const uint8_t> embedded() const { return {enc.data(), len}; }
};

class hasher {
 public:
  hasher();
  hasher(const hasher&) = delete;
  hasher& operator=(const hasher&) = delete;

  struct Result {
    Ref hashed;
    NodePtr cached;
  };

  // Hashes n (null gives a kNone ref). owned says that the caller holds the only
  // reference to n and to every node above it, so cached hashes may be written into the
  // nodes themselves instead of into copies; nobody else can see the difference.
  Result hash(const NodePtr& n, NodeDatabase* db, bool force, bool owned);

  // The encoding of full or short node n as a parent refers to its children: each child
  // by its hash or, below 32 bytes, embedded whole; short keys compact. Children are
  // hashed without a database (into copies); n is only read. What proofs are made of.
  std::vector<uint8_t> encodeCollapsed(const NodePtr& n);

  uint16_t cachegen = 0;
  uint16_t cachelimit = 0;
  LeafCallback onleaf;

 private:
  // Where a node's encoding goes besides its hash: with a database, it is stored there
  // (under cached, the node's cached hash, when it has one), and value_children are the
  // children the leaf callback is asked about.
  struct StoreTo {
    NodeDatabase* db = nullptr;
    const common::Hash* cached = nullptr;
    std::span<const NodePtr> value_children;
  };
  // Hashes (or embeds) the encoding now in enc_, storing it as `to` says.
  Ref store(bool force, const StoreTo& to);
  // The hash reference of the encoding now in tmp_ (32 bytes or more, or forced), stored in
  // to.db.
  Ref storeEncoding(const StoreTo& to);
  void writeRef(const Ref& r);
  // n's encoding hashed (or embedded) and stored straight from its parts. child is the
  // reference to a short node's child, null when the child is a value. False (nothing done)
  // for the rare shapes these do not cover, which take the general way.
  bool encodeShortDirect(const ShortNode& sn, const Ref* child, bool force, const StoreTo& to,
                         Ref* out);
  bool encodeFullDirect(const FullNode& fn, const std::array<Result, 16>& kids, bool force,
                        const StoreTo& to, Ref* out);
  // buf[kHeadRoom, end) and then tail are the payload; buf has room for the list header in
  // front of kHeadRoom.
  Ref finishDirect(uint8_t* buf, size_t end, std::span<const uint8_t> tail, bool force,
                   const StoreTo& to);

  rlp::EncBuf enc_;
  std::vector<uint8_t> tmp_;      // enc_'s output in one piece
  std::vector<uint8_t> compact_;  // a short node's key in compact form
  crypto::KeccakState sha_;
};

// A hasher from the process-wide pool with the given settings; hand it back with
// returnHasherToPool (one that is not handed back is simply not reused).
std::unique_ptr<hasher> newHasher(uint16_t cachegen, uint16_t cachelimit, LeafCallback onleaf);
void returnHasherToPool(std::unique_ptr<hasher> h);

// The Keccak-256 digest of data.
common::Hash makeHashNode(std::span<const uint8_t> data);

}  // namespace corvex::trie
