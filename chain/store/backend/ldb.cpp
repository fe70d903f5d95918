#include "chain/store/backend/ldb.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <shared_mutex>

#include "chain/log/logger.h"
#include "platform/files/make_dirs.h"

namespace corvex::backend {

const Error ErrClosed("leveldb: closed");

struct OpenStores {
  // Shared while an operation uses the handles; Close takes it alone.
  mutable std::shared_mutex mu;
  std::unique_ptr<leveldb::DB> db;     // the main store; null once closed
  std::unique_ptr<leveldb::DB> refdb;  // the reference store; null once closed
  // The open iterators, which Close ends before the stores go. Changed under mu held
  // shared plus itersMu, or under mu held alone.
  std::mutex itersMu;
  std::set<Iterator*> iterators;
};

namespace {

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "store");
  return entry;
}

leveldb::Slice S(std::span<const uint8_t> b) {
  return leveldb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}

Error FromStatus(const leveldb::Status& st) { return Error("leveldb: " + st.ToString()); }

// The settings a store is opened with; the cache and filter live as long as the stores.
struct Settings {
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  leveldb::Options options;
};

Settings MakeSettings(int cache, int handles) {
  Settings s;
  s.cache.reset(leveldb::NewLRUCache(static_cast<size_t>(cache / 2) * 1024 * 1024));
  s.filter.reset(leveldb::NewBloomFilterPolicy(10));
  s.options.create_if_missing = true;
  s.options.max_open_files = handles;
  s.options.block_cache = s.cache.get();
  s.options.write_buffer_size = static_cast<size_t>(cache / 4) * 1024 * 1024;
  s.options.filter_policy = s.filter.get();
  return s;
}

Expected<std::unique_ptr<leveldb::DB>> OpenFile(const std::string& path, const Settings& s) {
  // The store makes only its own folder; a first start may find none of the tree.
  if (auto made = files::MakeDirs(path, 0700); !made) return Fail(made.error());
  leveldb::DB* db = nullptr;
  leveldb::Status st = leveldb::DB::Open(s.options, path, &db);
  if (st.IsCorruption()) {
    // A damaged store is rebuilt from its files, with the store's default settings.
    leveldb::Options defaults;
    st = leveldb::RepairDB(path, defaults);
    if (!st.ok()) return Fail(FromStatus(st));
    st = leveldb::DB::Open(s.options, path, &db);
  }
  if (!st.ok()) return Fail(FromStatus(st));
  return std::unique_ptr<leveldb::DB>(db);
}

// A count record's text: decimal digits, no sign.
Expected<int64_t> ParseCount(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return Fail("strconv.Atoi: parsing \"" + text + "\": invalid syntax");
  }
  return v;
}

// The stored count: nullopt when there is no record. (The text is read into a buffer
// kept per thread: a batch reads one count per key it references.)
Expected<std::optional<int64_t>> ReadCount(leveldb::DB* refdb, Key key) {
  thread_local std::string text;
  leveldb::Status st = refdb->Get(leveldb::ReadOptions(), S(key), &text);
  if (st.IsNotFound()) return std::optional<int64_t>();
  if (!st.ok()) return Fail(FromStatus(st));
  auto n = ParseCount(text);
  if (!n) return Fail(n.error());
  return std::optional<int64_t>(*n);
}

// A count's record text: decimal digits, no sign (counts are never negative).
struct CountText {
  explicit CountText(int64_t n) { len = std::to_chars(buf, buf + sizeof buf, n).ptr - buf; }
  leveldb::Slice slice() const { return leveldb::Slice(buf, len); }
  char buf[24];
  size_t len = 0;
};

Status WriteCount(leveldb::DB* refdb, Key key, int64_t n) {
  leveldb::Status st = refdb->Put(leveldb::WriteOptions(), S(key), CountText(n).slice());
  if (!st.ok()) return Fail(FromStatus(st));
  return {};
}

class LdbBatch final : public database::Batch {
 public:
  explicit LdbBatch(std::shared_ptr<OpenStores> stores) : stores_(std::move(stores)) {}

  Status Put(Key key, std::span<const uint8_t> value) override {
    b_.Put(S(key), S(value));
    size_ += static_cast<int64_t>(value.size());
    return {};
  }
  Status Delete(Key key) override {
    {
      std::shared_lock lock(stores_->mu);
      // Best effort, and at once; a closed store has nothing to remove.
      if (stores_->refdb) stores_->refdb->Delete(leveldb::WriteOptions(), S(key));
    }
    b_.Delete(S(key));
    size_ += 1;
    return {};
  }
  Status Reference(Key key) override {
    AddDelta(key, 1);
    return {};
  }
  Status Dereference(Key key) override {
    AddDelta(key, -1);
    return {};
  }
  int64_t ValueSize() const override { return size_; }
  void Reset() override {
    b_.Clear();
    deltaKeys_.clear();
    deltas_.clear();
    size_ = 0;
  }
  Status Write() override {
    std::shared_lock lock(stores_->mu);
    if (!stores_->db) return Fail(ErrClosed);
    leveldb::Status st = stores_->db->Write(leveldb::WriteOptions(), &b_);
    if (!st.ok()) return Fail(FromStatus(st));
    leveldb::DB* refdb = stores_->refdb.get();
    // The new counts go to the reference store in one write of their own: values and
    // counts live in two LevelDB stores, and no write batch spans two. Values go first, so
    // a crash between the two writes leaves values whose counts are missing or short (the
    // caller's Write had not returned, so nothing it recorded relies on them), never a
    // count for a value that is not there.
    leveldb::WriteBatch& counts = counts_;
    counts.Clear();
    size_t changed = 0;
    SumDeltas();
    for (const Delta& delta : deltas_) {
      const int64_t d = delta.d;
      if (d == 0) continue;
      Key key = KeyOf(delta);
      auto cur = ReadCount(refdb, key);
      if (!cur) return Fail(cur.error());
      int64_t next;
      if (!*cur) {
        if (d < 0) continue;
        next = d;
      } else {
        if (**cur <= 0 && d < 0) continue;
        next = std::max<int64_t>(**cur + d, 0);
      }
      counts.Put(S(key), CountText(next).slice());
      ++changed;
    }
    if (changed > 0) {
      st = refdb->Write(leveldb::WriteOptions(), &counts);
      if (!st.ok()) return Fail(FromStatus(st));
    }
    Reset();
    return {};
  }

 private:
  // One count change as queued: the key's bytes in deltaKeys_, and the change.
  struct Delta {
    uint32_t off;
    uint32_t len;
    int64_t d;
  };

  void AddDelta(Key key, int64_t d) {
    deltas_.push_back(
        Delta{static_cast<uint32_t>(deltaKeys_.size()), static_cast<uint32_t>(key.size()), d});
    deltaKeys_.insert(deltaKeys_.end(), key.begin(), key.end());
    size_ += 1;
  }
  Key KeyOf(const Delta& delta) const { return Key(deltaKeys_.data() + delta.off, delta.len); }
  // Leaves one entry per key in deltas_, in key order, holding the sum of its changes.
  void SumDeltas() {
    auto less = [this](const Delta& a, const Delta& b) {
      // Bytewise, as the store orders its keys.
      const int c =
          std::memcmp(deltaKeys_.data() + a.off, deltaKeys_.data() + b.off, std::min(a.len, b.len));
      return c < 0 || (c == 0 && a.len < b.len);
    };
    std::sort(deltas_.begin(), deltas_.end(), less);
    size_t out = 0;
    for (size_t i = 0; i < deltas_.size(); ++i) {
      if (out > 0 && !less(deltas_[out - 1], deltas_[i])) {
        deltas_[out - 1].d += deltas_[i].d;
      } else {
        deltas_[out++] = deltas_[i];
      }
    }
    deltas_.resize(out);
  }

  std::shared_ptr<OpenStores> stores_;
  leveldb::WriteBatch b_;
  // The count changes queued since the last Reset, each key as often as it was named.
  // Write sums them per key and applies them in key order, each key's count once.
  std::vector<uint8_t> deltaKeys_;
  std::vector<Delta> deltas_;
  leveldb::WriteBatch counts_;  // Write's records for the reference store, kept for its room
  int64_t size_ = 0;
};

// The main store's value of key. DB::Get fills a std::string; this one is kept per
// thread, so after the first reads it is not allocated again, and the value is copied
// from it into the result with one memcpy.
// The caller holds the stores' lock, on open stores.
Expected<Bytes> ReadValue(leveldb::DB* db, Key key) {
  thread_local std::string scratch;
  leveldb::Status st = db->Get(leveldb::ReadOptions(), S(key), &scratch);
  if (st.IsNotFound()) return Fail(store::ErrKeyNotFound);
  if (!st.ok()) return Fail(FromStatus(st));
  const auto* p = reinterpret_cast<const uint8_t*>(scratch.data());
  Bytes out(p, p + scratch.size());
  // A huge value would otherwise stay held by the thread.
  if (scratch.capacity() > (1u << 20)) std::string().swap(scratch);
  return out;
}

// Whether the main store holds key; the value is not kept.
Expected<bool> Present(leveldb::DB* db, Key key) {
  std::string v;
  leveldb::Status st = db->Get(leveldb::ReadOptions(), S(key), &v);
  if (st.IsNotFound()) return false;
  if (!st.ok()) return Fail(FromStatus(st));
  return true;
}

// Count updates need the key's value to exist: ErrKeyNotFound otherwise.
Status MustBePresent(leveldb::DB* db, Key key) {
  auto has = Present(db, key);
  if (!has) return Fail(has.error());
  if (!*has) return Fail(store::ErrKeyNotFound);
  return {};
}

}  // namespace

struct LDBDatabase::Resources {
  Settings main, ref;
};

std::optional<Bytes> PrefixLimit(std::span<const uint8_t> prefix) {
  Bytes limit(prefix.begin(), prefix.end());
  while (!limit.empty() && limit.back() == 0xff) limit.pop_back();
  if (limit.empty()) return std::nullopt;
  limit.back()++;
  return limit;
}

Iterator::Iterator(std::shared_ptr<OpenStores> stores, Bytes start, std::optional<Bytes> limit)
    : stores_(std::move(stores)), start_(std::move(start)), limit_(std::move(limit)) {
  if (!stores_->db) return;  // made after Close: it gives nothing and ErrClosed
  it_.reset(stores_->db->NewIterator(leveldb::ReadOptions()));
  std::lock_guard<std::mutex> lock(stores_->itersMu);
  stores_->iterators.insert(this);
}

Iterator::~Iterator() {
  std::shared_lock lock(stores_->mu);
  {
    std::lock_guard<std::mutex> guard(stores_->itersMu);
    stores_->iterators.erase(this);
  }
  it_.reset();
}

bool Iterator::Next() {
  std::shared_lock lock(stores_->mu);
  if (!it_) return valid_ = false;
  if (!started_) {
    started_ = true;
    if (start_.empty()) {
      it_->SeekToFirst();
    } else {
      it_->Seek(S(start_));
    }
  } else if (valid_) {
    it_->Next();
  }
  valid_ = it_->Valid() && (!limit_ || it_->key().compare(S(*limit_)) < 0);
  return valid_;
}

std::span<const uint8_t> Iterator::Key() const {
  std::shared_lock lock(stores_->mu);
  if (!it_ || !valid_) return {};
  auto k = it_->key();
  return {reinterpret_cast<const uint8_t*>(k.data()), k.size()};
}

std::span<const uint8_t> Iterator::Value() const {
  std::shared_lock lock(stores_->mu);
  if (!it_ || !valid_) return {};
  auto v = it_->value();
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
}

Status Iterator::Error() const {
  std::shared_lock lock(stores_->mu);
  if (!it_) return Fail(ErrClosed);
  if (!it_->status().ok()) return Fail(FromStatus(it_->status()));
  return {};
}

Expected<std::unique_ptr<LDBDatabase>> LDBDatabase::New(const std::string& file,
                                                        const std::string& reffile, int cache,
                                                        int handles) {
  if (cache < 16) cache = 16;
  if (handles < 16) handles = 16;
  Logger().Info(
      fmt::format("Allocated cache and file handles, cache: {}, handles: {}", cache, handles));
  Settings main = MakeSettings(cache, handles);
  Settings ref = MakeSettings(cache, handles);
  auto db = OpenFile(file, main);
  if (!db) return Fail(db.error());
  auto refdb = OpenFile(reffile, ref);
  if (!refdb) return Fail(refdb.error());
  std::unique_ptr<LDBDatabase> out(new LDBDatabase());
  out->res_ = std::make_unique<Resources>(Resources{std::move(main), std::move(ref)});
  out->fn_ = file;
  out->stores_ = std::make_shared<OpenStores>();
  out->stores_->db = std::move(*db);
  out->stores_->refdb = std::move(*refdb);
  return out;
}

LDBDatabase::~LDBDatabase() { Close(); }

Status LDBDatabase::Put(Key key, std::span<const uint8_t> value) {
  std::shared_lock lock(stores_->mu);
  if (!stores_->db) return Fail(ErrClosed);
  leveldb::Status st = stores_->db->Put(leveldb::WriteOptions(), S(key), S(value));
  if (!st.ok()) return Fail(FromStatus(st));
  return {};
}

Expected<bool> LDBDatabase::Has(Key key) {
  std::shared_lock lock(stores_->mu);
  if (!stores_->db) return Fail(ErrClosed);
  return Present(stores_->db.get(), key);
}

Expected<Bytes> LDBDatabase::Get(Key key) {
  std::shared_lock lock(stores_->mu);
  if (!stores_->db) return Fail(ErrClosed);
  return ReadValue(stores_->db.get(), key);
}

Status LDBDatabase::Delete(Key key) {
  std::shared_lock lock(stores_->mu);
  if (!stores_->db) return Fail(ErrClosed);
  stores_->refdb->Delete(leveldb::WriteOptions(), S(key));  // best effort
  leveldb::Status st = stores_->db->Delete(leveldb::WriteOptions(), S(key));
  if (st.IsNotFound()) return Fail(store::ErrKeyNotFound);
  if (!st.ok()) return Fail(FromStatus(st));
  return {};
}

Status LDBDatabase::Reference(Key key) {
  std::shared_lock lock(stores_->mu);
  if (!stores_->db) return Fail(ErrClosed);
  if (auto st = MustBePresent(stores_->db.get(), key); !st) return st;
  auto cur = ReadCount(stores_->refdb.get(), key);
  if (!cur) return Fail(cur.error());
  return WriteCount(stores_->refdb.get(), key, *cur ? **cur + 1 : 1);
}

Status LDBDatabase::Dereference(Key key) {
  std::shared_lock lock(stores_->mu);
  if (!stores_->db) return Fail(ErrClosed);
  if (auto st = MustBePresent(stores_->db.get(), key); !st) return st;
  auto cur = ReadCount(stores_->refdb.get(), key);
  if (!cur) return Fail(cur.error());
  if (!*cur || **cur <= 0) return {};
  return WriteCount(stores_->refdb.get(), key, **cur - 1);
}

Expected<int64_t> LDBDatabase::CountReference(Key key) {
  std::shared_lock lock(stores_->mu);
  if (!stores_->db) return Fail(ErrClosed);
  auto cur = ReadCount(stores_->refdb.get(), key);
  if (!cur) return Fail(cur.error());
  if (!*cur) return Fail(store::ErrKeyNotFound);
  return **cur;
}

std::unique_ptr<database::Batch> LDBDatabase::NewBatch() {
  // After Close the batch still gathers records; its Write gives ErrClosed.
  return std::make_unique<LdbBatch>(stores_);
}

std::unique_ptr<Iterator> LDBDatabase::NewIterator() { return NewIteratorWithPrefix({}); }

std::unique_ptr<Iterator> LDBDatabase::NewIteratorWithPrefix(std::span<const uint8_t> prefix) {
  std::optional<Bytes> limit = PrefixLimit(prefix);
  std::shared_lock lock(stores_->mu);
  return std::unique_ptr<Iterator>(
      new Iterator(stores_, Bytes(prefix.begin(), prefix.end()), std::move(limit)));
}

leveldb::DB* LDBDatabase::LDB() const {
  std::shared_lock lock(stores_->mu);
  return stores_->db.get();
}

void LDBDatabase::Meter(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(quitLock_);
  leveldb::DB* db = LDB();
  if (db == nullptr || stats_) return;
  stats_ = std::make_unique<StatsLoop>(LevelDbStats(db), prefix);
}

void LDBDatabase::Close() {
  std::lock_guard<std::mutex> lock(quitLock_);
  if (!stores_ || !LDB()) return;
  if (stats_) {
    Error err = stats_->Stop();
    if (err) Logger().Error("Metrics collection failed, err: " + err.message());
    stats_.reset();
  }
  std::unique_lock stores_lock(stores_->mu);
  // LevelDB wants every iterator gone before its store; later calls see the null handle.
  for (Iterator* it : stores_->iterators) it->it_.reset();
  stores_->iterators.clear();
  // LevelDB's C++ handles report nothing on close.
  stores_->db.reset();
  stores_->refdb.reset();
  Logger().Info("Database closed");
}

}  // namespace corvex::backend
