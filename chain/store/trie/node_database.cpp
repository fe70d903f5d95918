#include "chain/store/trie/node_database.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "chain/rlp/encbuf.h"
#include "chain/rlp/io.h"
#include "chain/store/trie/duration_text.h"
#include "chain/store/trie/node_decode.h"
#include "chain/store/trie/raw_node.h"
#include "chain/store/trie/trie_log.h"
#include "chain/store/trie/trie_metrics.h"
#include "platform/error/fatal.h"

namespace corvex::trie {
namespace {

using Clock = std::chrono::steady_clock;

// A batch is written out once this many value bytes have gathered in it.
constexpr int64_t kIdealBatchSize = 102400;
// Cap keeps preimages in memory until they pass this size.
constexpr double kPreimageFlushSize = 4 * 1024 * 1024;
// The flush-list links of an entry, as Size and Cap count them.
constexpr double kLinkSize = 64;
constexpr double kKeySize = 32;

const common::Hash kMetaRoot{};

int64_t Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// "<msg>, nodes: 3, size: 1.20 kB, time: 1.5ms, ..." in the labels' order.
struct Summary {
  std::string text;
  explicit Summary(std::string_view msg) : text(msg) {}
  Summary& Count(std::string_view label, uint64_t v) {
    text += fmt::format(", {}: {}", label, v);
    return *this;
  }
  Summary& Size(std::string_view label, StorageSize v) {
    text += fmt::format(", {}: {}", label, v.String());
    return *this;
  }
  Summary& Time(std::string_view label, int64_t ns) {
    text += fmt::format(", {}: {}", label, DurationText(ns));
    return *this;
  }
};

void LogFailure(std::string_view msg, const Error& e) {
  Logger().Error(fmt::format("{}, err: {}", msg, e.message()));
}

}  // namespace

// ---- The disk database, read-only ----

class Database::DiskReader final : public DatabaseReader {
 public:
  explicit DiskReader(database::Database* db) : db_(db) {}
  Expected<database::Bytes> Get(database::Key key) override { return db_->Get(key); }
  Expected<bool> Has(database::Key key) override { return db_->Has(key); }

 private:
  database::Database* db_;
};

// ---- Entries ----

std::span<const uint8_t> Database::CachedNode::rlp(std::vector<uint8_t>* scratch) const {
  if (node->kind() == NodeKind::kRaw) return static_cast<const RawNode*>(node.get())->blob;
  encodeSimplified(node, scratch);
  return *scratch;
}

template <class F>
void Database::CachedNode::forEachChild(F&& f) const {
  if (children) {
    for (const auto& [h, count] : *children) f(h);
  }
  if (node && node->kind() != NodeKind::kRaw) trie::forEachChild(node, f);
}

namespace {

// A stored encoding as a live node. The bytes come from the disk or from a caller's
// InsertBlob, so ones that do not decode are reported and taken for a missing node
// (the trie then answers MissingNodeError) instead of ending the program.
NodePtr DecodeStored(const common::Hash& hash, std::span<const uint8_t> enc, uint16_t cachegen) {
  auto n = decodeNode(&hash, enc, cachegen);
  if (!n) {
    Logger().Error(
        fmt::format("Undecodable trie node, hash: {:x}, err: {}", hash, n.error().message()));
    return nullptr;
  }
  return *n;
}

}  // namespace

NodePtr Database::CachedNode::obj(const common::Hash& hash, uint16_t cachegen) const {
  if (node->kind() == NodeKind::kRaw) {
    return DecodeStored(hash, static_cast<const RawNode*>(node.get())->blob, cachegen);
  }
  return expandNode(&hash, node, cachegen);
}

std::vector<common::Hash> Database::CachedNode::childs() const {
  std::vector<common::Hash> out;
  forEachChild([&out](const common::Hash& h) { out.push_back(h); });
  return out;
}

// ---- The database ----

void Database::preimageKey(const common::Hash& hash, std::array<uint8_t, kPreimageKeySize>* out) {
  const std::string_view prefix(secureKeyPrefix);
  std::copy(prefix.begin(), prefix.end(), out->begin());
  std::copy(hash.begin(), hash.end(), out->begin() + prefix.size());
}

Database::Database(database::Database* diskdb)
    : diskdb_(diskdb), reader_(std::make_unique<DiskReader>(diskdb)) {
  nodes_.emplace(kMetaRoot, CachedNode{});
}

Database::~Database() = default;

DatabaseReader& Database::DiskDB() { return *reader_; }

template <class Make>
void Database::insertEntry(const common::Hash& hash, size_t size, Make&& make) {
  // One lookup finds the hash or makes its entry; the entry then stays where it is.
  auto [it, made] = nodes_.try_emplace(hash);
  if (!made) return;
  Entry* e = &*it;
  CachedNode& entry = e->second;
  entry.node = make();
  entry.size = static_cast<uint16_t>(size);
  entry.forEachChild([this](const common::Hash& child) {
    auto c = nodes_.find(child);
    if (c != nodes_.end()) c->second.parents++;
  });
  entry.flushPrev = newest_;
  if (newest_) {
    newest_->second.flushNext = e;
  } else {
    oldest_ = e;
  }
  newest_ = e;
  nodesSize_.bytes += kKeySize + entry.size;
}

void Database::insert(const common::Hash& hash, std::span<const uint8_t> blob, const NodePtr& n) {
  insertEntry(hash, blob.size(), [&n] { return simplifyNode(n); });
}

void Database::InsertBlob(const common::Hash& hash, std::span<const uint8_t> blob) {
  std::unique_lock lock(lock_);
  insertEntry(hash, blob.size(), [blob] {
    return std::make_shared<RawNode>(std::vector<uint8_t>(blob.begin(), blob.end()));
  });
}

void Database::insertNode(const common::Hash& hash, std::span<const uint8_t> blob) {
  // The blob is taken apart under the lock: it is the hasher's own encoding, and taking
  // it apart is quicker than a second lookup would be.
  std::unique_lock lock(lock_);
  insertEntry(hash, blob.size(), [&] { return simplifyBlob(hash, blob); });
}

void Database::insertLeaf(const common::Hash& hash, std::span<const uint8_t> blob,
                          const NodePtr& value) {
  std::unique_lock lock(lock_);
  insertEntry(hash, blob.size(), [&] { return simplifyBlob(hash, blob, value); });
}

NodePtr Database::node(const common::Hash& hash, uint16_t cachegen) {
  if (hash == kMetaRoot) return nullptr;
  CachedNode found;
  {
    // Only the lookup holds the lock: an entry's node never changes, so it is expanded
    // after the lock is released.
    std::shared_lock lock(lock_);
    auto it = nodes_.find(hash);
    if (it != nodes_.end()) found.node = it->second.node;
  }
  if (found.node) return found.obj(hash, cachegen);
  auto enc = diskdb_->Get(hash);
  if (!enc || enc->empty()) return nullptr;
  return DecodeStored(hash, *enc, cachegen);
}

Expected<std::vector<uint8_t>> Database::Node(const common::Hash& hash) {
  if (hash == kMetaRoot) return Fail(store::ErrKeyNotFound);
  CachedNode found;
  {
    std::shared_lock lock(lock_);
    auto it = nodes_.find(hash);
    if (it != nodes_.end()) found.node = it->second.node;
  }
  if (found.node) {
    std::vector<uint8_t> out;
    std::span<const uint8_t> enc = found.rlp(&out);
    if (enc.data() != out.data()) out.assign(enc.begin(), enc.end());
    return out;
  }
  return diskdb_->Get(hash);
}

std::vector<common::Hash> Database::Nodes() {
  std::shared_lock lock(lock_);
  std::vector<common::Hash> out;
  out.reserve(liveEntries());
  for (const auto& [h, entry] : nodes_) {
    if (h != kMetaRoot) out.push_back(h);
  }
  return out;
}

void Database::Reference(const common::Hash& child, const common::Hash& parent) {
  // The meta-root is nobody's child: a reference to it would let a Dereference of the
  // parent free it. Nor is a node its own child: freeing it would walk into the entry
  // being freed.
  if (child == kMetaRoot || child == parent) return;
  std::unique_lock lock(lock_);
  auto c = nodes_.find(child);
  if (c == nodes_.end()) return;  // on disk already: not tracked here
  auto p = nodes_.find(parent);
  if (p == nodes_.end()) return;  // no entry to hold the reference
  auto& children = p->second.children;
  if (!children) children = std::make_unique<std::unordered_map<common::Hash, uint16_t>>();
  auto have = children->find(child);
  if (have != children->end() && parent != kMetaRoot) return;
  c->second.parents++;
  (*children)[child]++;
}

void Database::Dereference(const common::Hash& root) {
  if (root == kMetaRoot) return;  // the meta-root is never dereferenced
  std::unique_lock lock(lock_);
  const size_t nodes = nodes_.size();
  const StorageSize storage = nodesSize_;
  const auto start = Clock::now();
  dereference(root, kMetaRoot);

  const uint64_t removed = nodes - nodes_.size();
  const StorageSize freed{storage.bytes - nodesSize_.bytes};
  const int64_t elapsed = Since(start);
  gcnodes_ += removed;
  gcsize_.bytes += freed.bytes;
  gctime_ += elapsed;
  Metrics().gcTime->Update(std::chrono::nanoseconds(elapsed));
  Metrics().gcSize->Mark(static_cast<int64_t>(freed.bytes));
  Metrics().gcNodes->Mark(static_cast<int64_t>(removed));
  Logger().Debug(Summary("Dereferenced trie from memory database")
                     .Count("nodes", removed)
                     .Size("size", freed)
                     .Time("time", elapsed)
                     .Count("gcnodes", gcnodes_)
                     .Size("gcsize", gcsize_)
                     .Time("gctime", gctime_)
                     .Count("livenodes", nodes_.size())
                     .Size("livesize", nodesSize_)
                     .text);
}

void Database::unlink(Entry* e) {
  CachedNode& entry = e->second;
  if (entry.flushPrev) {
    entry.flushPrev->second.flushNext = entry.flushNext;
  } else {
    oldest_ = entry.flushNext;
  }
  if (entry.flushNext) {
    entry.flushNext->second.flushPrev = entry.flushPrev;
  } else {
    newest_ = entry.flushPrev;
  }
  entry.flushPrev = entry.flushNext = nullptr;
}

void Database::dereference(const common::Hash& child, const common::Hash& parent) {
  auto p = nodes_.find(parent);
  if (p != nodes_.end() && p->second.children) {
    auto& children = *p->second.children;
    auto it = children.find(child);
    if (it != children.end() && it->second > 0) {
      if (--it->second == 0) children.erase(it);
    }
  }
  if (child == kMetaRoot) return;  // never freed
  auto c = nodes_.find(child);
  if (c == nodes_.end()) return;  // on disk already, or freed
  if (c->second.parents > 0) c->second.parents--;
  if (c->second.parents != 0) return;
  unlink(&*c);
  for (const common::Hash& h : c->second.childs()) dereference(h, child);
  // The recursion may have changed the map, but never removed this entry (it is no
  // longer in any parent's reach), so it is looked up again.
  c = nodes_.find(child);
  nodesSize_.bytes -= kKeySize + c->second.size;
  nodes_.erase(c);
}

Status Database::writePreimages(database::Batch& batch) {
  for (const auto& [hash, image] : preimages_) {
    preimageKey(hash, &seckeybuf_);
    if (auto st = batch.Put(seckeybuf_, image); !st) {
      LogFailure("Failed to commit preimage from trie database", st.error());
      return st;
    }
    if (batch.ValueSize() > kIdealBatchSize) {
      if (auto st = batch.Write(); !st) return st;
      batch.Reset();
    }
  }
  return {};
}

Status Database::Cap(StorageSize limit) {
  std::shared_lock shared(lock_);
  const size_t nodes = nodes_.size();
  const StorageSize storage = nodesSize_;
  const auto start = Clock::now();
  std::unique_ptr<database::Batch> batch = diskdb_->NewBatch();

  double size = nodesSize_.bytes + kLinkSize * static_cast<double>(liveEntries());
  const bool flushPreimages = preimagesSize_.bytes > kPreimageFlushSize;
  if (flushPreimages) {
    if (auto st = writePreimages(*batch); !st) return st;
  }
  Entry* stop = oldest_;
  std::vector<uint8_t> enc;
  while (size > limit.bytes && stop) {
    const CachedNode& entry = stop->second;
    if (auto st = batch->Put(stop->first, entry.rlp(&enc)); !st) return st;
    // A disk count is the number of stored parents that name the node, plus the versions
    // committed with it as their root. So a node written here counts its children, as
    // the commit's walk would have, and gets its own count from whatever writes its
    // parent: a later Cap, or the Commit whose walk stops at it. Counting the node
    // itself instead would leave its children on disk counted by the older versions
    // alone, and pruning those would delete them from under it.
    entry.forEachChild([&batch](const common::Hash& child) { (void)batch->Reference(child); });
    if (batch->ValueSize() >= kIdealBatchSize) {
      if (auto st = batch->Write(); !st) {
        LogFailure("Failed to write flush list to disk", st.error());
        return st;
      }
      batch->Reset();
    }
    size -= kKeySize + kLinkSize + entry.size;
    stop = entry.flushNext;
  }
  if (auto st = batch->Write(); !st) {
    LogFailure("Failed to write flush list to disk", st.error());
    return st;
  }
  shared.unlock();

  std::unique_lock lock(lock_);
  if (flushPreimages) {
    preimages_.clear();
    preimagesSize_.bytes = 0;
  }
  while (oldest_ != stop) {
    Entry* e = oldest_;
    oldest_ = e->second.flushNext;
    nodesSize_.bytes -= kKeySize + e->second.size;
    const common::Hash hash = e->first;  // not a reference into the entry it erases
    nodes_.erase(hash);
  }
  if (oldest_) {
    oldest_->second.flushPrev = nullptr;
  } else {
    newest_ = nullptr;
  }
  const uint64_t removed = nodes - nodes_.size();
  const StorageSize written{storage.bytes - nodesSize_.bytes};
  const int64_t elapsed = Since(start);
  flushnodes_ += removed;
  flushsize_.bytes += written.bytes;
  flushtime_ += elapsed;
  Metrics().flushTime->Update(std::chrono::nanoseconds(elapsed));
  Metrics().flushSize->Mark(static_cast<int64_t>(written.bytes));
  Metrics().flushNodes->Mark(static_cast<int64_t>(removed));
  Logger().Debug(Summary("Persisted nodes from memory database")
                     .Count("nodes", removed)
                     .Size("size", written)
                     .Time("time", elapsed)
                     .Count("flushnodes", flushnodes_)
                     .Size("flushsize", flushsize_)
                     .Time("flushtime", flushtime_)
                     .Count("livenodes", nodes_.size())
                     .Size("livesize", nodesSize_)
                     .text);
  return {};
}

Status Database::Commit(const common::Hash& root, bool report) {
  (void)report;  // the summary is a debug line either way
  std::shared_lock shared(lock_);
  const auto start = Clock::now();
  std::unique_ptr<database::Batch> batch = diskdb_->NewBatch();
  if (auto st = writePreimages(*batch); !st) return st;

  const size_t nodes = nodes_.size();
  const StorageSize storage = nodesSize_;
  std::vector<uint8_t> enc;
  std::vector<NodeMap::iterator> committed;  // the cached nodes of the trie, children first
  committed.reserve(liveEntries());
  // A failure leaves every entry in the cache, unmarked.
  auto unmark = [&committed] {
    for (auto it : committed) it->second.committed = false;
  };
  if (auto st = commit(root, *batch, &enc, &committed); !st) {
    unmark();
    LogFailure("Failed to commit trie from trie database", st.error());
    return st;
  }
  if (auto st = batch->Write(); !st) {
    unmark();
    LogFailure("Failed to write trie to disk", st.error());
    return st;
  }
  shared.unlock();

  std::unique_lock lock(lock_);
  preimages_.clear();
  preimagesSize_.bytes = 0;
  // Exactly the entries the walk above wrote: no writer ran in between.
  uncache(committed);

  const uint64_t removed = nodes - nodes_.size();
  const StorageSize written{storage.bytes - nodesSize_.bytes};
  const int64_t elapsed = Since(start);
  Metrics().commitTime->Update(std::chrono::nanoseconds(elapsed));
  Metrics().commitSize->Mark(static_cast<int64_t>(written.bytes));
  Metrics().commitNodes->Mark(static_cast<int64_t>(removed));
  Logger().Debug(Summary("Persisted trie from memory database")
                     .Count("nodes", removed + flushnodes_)
                     .Size("size", StorageSize{written.bytes + flushsize_.bytes})
                     .Time("time", elapsed + flushtime_)
                     .Count("gcnodes", gcnodes_)
                     .Size("gcsize", gcsize_)
                     .Time("gctime", gctime_)
                     .Count("livenodes", nodes_.size())
                     .Size("livesize", nodesSize_)
                     .text);
  gcnodes_ = 0;
  gcsize_ = {};
  gctime_ = 0;
  flushnodes_ = 0;
  flushsize_ = {};
  flushtime_ = 0;
  return {};
}

Status Database::commit(const common::Hash& hash, database::Batch& batch, std::vector<uint8_t>* buf,
                        std::vector<NodeMap::iterator>* written) {
  // The all-zero hash names no node: committing it (as the root of a tree that never
  // had one) writes nothing, and the meta-root's references stay in the cache.
  if (hash == kMetaRoot) return {};
  // Every hash reached gains a disk reference, whether it is new or on disk already.
  (void)batch.Reference(hash);
  auto it = nodes_.find(hash);
  if (it == nodes_.end()) return {};  // on disk already; so is all below it
  // The walk inserts and erases nothing, so the entry (and its children map) stays put,
  // and so does the iterator noted for uncache. (Lookups under the shared lock read only
  // an entry's node, never the committed mark this walk sets.)
  const CachedNode& entry = it->second;
  Status st;  // the first failure below; the rest of the walk is skipped
  entry.forEachChild([&](const common::Hash& child) {
    if (st) st = commit(child, batch, buf, written);
  });
  if (!st) return st;
  // Children first: a node never reaches the disk before the nodes it refers to.
  if (auto st = batch.Put(hash, entry.rlp(buf)); !st) return st;
  if (!it->second.committed) {
    it->second.committed = true;
    written->push_back(it);
  }
  if (batch.ValueSize() >= kIdealBatchSize) {
    if (auto st = batch.Write(); !st) return st;
    batch.Reset();
  }
  return {};
}

void Database::uncache(const std::vector<NodeMap::iterator>& entries) {
  for (auto it : entries) {
    unlink(&*it);
    nodesSize_.bytes -= kKeySize + it->second.size;
    nodes_.erase(it);
  }
}

std::pair<StorageSize, StorageSize> Database::Size() {
  std::shared_lock lock(lock_);
  return {StorageSize{nodesSize_.bytes + kLinkSize * static_cast<double>(liveEntries())},
          preimagesSize_};
}

void Database::insertPreimage(const common::Hash& hash, std::vector<uint8_t> preimage) {
  if (preimages_.count(hash)) return;
  preimagesSize_.bytes += kKeySize + static_cast<double>(preimage.size());
  preimages_.emplace(hash, std::move(preimage));
}

std::optional<std::vector<uint8_t>> Database::preimage(const common::Hash& hash) {
  {
    std::shared_lock lock(lock_);
    auto it = preimages_.find(hash);
    if (it != preimages_.end()) return it->second;
  }
  std::array<uint8_t, kPreimageKeySize> key;
  preimageKey(hash, &key);
  auto v = diskdb_->Get(key);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace corvex::trie
