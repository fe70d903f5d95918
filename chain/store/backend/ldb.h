// LDBDatabase: the Database over LevelDB. Values live in the main store; each key's
// reference count lives in a second store (the reference store) under the same key, as
// decimal ASCII digits ("17"; a count that fell to zero stays "0").
//
// Opening raises the cache budget (MiB) and the handle count to at least 16 and gives
// each store: budget/2 MiB block cache, budget/4 MiB write buffer, `handles` open files
// and a 10-bit Bloom filter. A store that reports itself corrupted is repaired in place
// (with default options) and opened again.
//
// Meter(prefix) starts a statistics loop that every 3 seconds turns the store's
// compaction, write-delay and disk figures into seven meters.
//
// A first start makes the stores' folders and any missing parents, each with mode 0700.
//
// Thread safety: every operation may be called from any thread. The count operations
// read, change and write a record without a lock of their own: callers must not update
// one key's count from two threads at once. A batch belongs to one thread at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "chain/store/backend/stats.h"
#include "chain/store/database/database.h"

namespace leveldb {
class DB;
class Iterator;
}  // namespace leveldb

namespace corvex::backend {

using database::Bytes;
using database::Key;

// The error of every operation on a closed store: "leveldb: closed".
extern const Error ErrClosed;

// The two open stores of one LDBDatabase, shared with its batches and iterators so that
// Close can end them all (defined in ldb.cpp).
struct OpenStores;

// An ordered iterator over a key range of the main store. It belongs to one thread; the
// database may be closed from another, after which Next gives false and Error ErrClosed.
// Key and Value stay valid until the next Next or Close.
class Iterator {
 public:
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;
  // Moves to the next key (the first on the first call); false at the end.
  bool Next();
  std::span<const uint8_t> Key() const;
  std::span<const uint8_t> Value() const;
  Status Error() const;

 private:
  friend class LDBDatabase;
  // `stores` must be open; the iterator registers itself there so Close can end it.
  Iterator(std::shared_ptr<OpenStores> stores, Bytes start, std::optional<Bytes> limit);

  std::shared_ptr<OpenStores> stores_;
  std::unique_ptr<leveldb::Iterator> it_;  // null once closed; guarded by the stores' lock
  Bytes start_;
  std::optional<Bytes> limit_;
  bool started_ = false;
  bool valid_ = false;
};

// The exclusive upper bound of the keys that start with prefix: the prefix with its
// trailing 0xFF bytes dropped and its last byte incremented; none when nothing remains.
std::optional<Bytes> PrefixLimit(std::span<const uint8_t> prefix);

class LDBDatabase final : public database::Database {
 public:
  static Expected<std::unique_ptr<LDBDatabase>> New(const std::string& file,
                                                    const std::string& reffile, int cache,
                                                    int handles);
  ~LDBDatabase() override;
  LDBDatabase(const LDBDatabase&) = delete;
  LDBDatabase& operator=(const LDBDatabase&) = delete;

  const std::string& Path() const { return fn_; }
  Status Put(Key key, std::span<const uint8_t> value) override;
  Expected<bool> Has(Key key) override;
  Expected<Bytes> Get(Key key) override;
  Status Delete(Key key) override;
  Status Reference(Key key) override;
  Status Dereference(Key key) override;
  Expected<int64_t> CountReference(Key key) override;
  std::unique_ptr<database::Batch> NewBatch() override;
  std::unique_ptr<Iterator> NewIterator();
  std::unique_ptr<Iterator> NewIteratorWithPrefix(std::span<const uint8_t> prefix);
  // The main store's own handle, for components that work on the store directly; null
  // after Close, and not to be used once Close has begun.
  leveldb::DB* LDB() const;
  // Starts the statistics loop; meters are named prefix + "compact/time" and so on.
  void Meter(const std::string& prefix);
  // Stops the statistics loop, ends every iterator and closes both stores. Afterwards
  // every operation of the database, of its batches (Write) and of its iterators fails
  // with ErrClosed. A second Close does nothing.
  void Close() override;

 private:
  LDBDatabase() = default;

  struct Resources;  // caches and filters of the two stores; outlive them
  std::unique_ptr<Resources> res_;
  std::string fn_;
  std::shared_ptr<OpenStores> stores_;
  std::mutex quitLock_;
  std::unique_ptr<StatsLoop> stats_;  // present from Meter until Close
};

}  // namespace corvex::backend
