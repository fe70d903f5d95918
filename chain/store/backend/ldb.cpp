#include "chain/store/backend/ldb.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <charconv>
#include <map>

#include "chain/log/logger.h"

namespace corvex::backend {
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

// The stored count: nullopt when there is no record.
Expected<std::optional<int64_t>> ReadCount(leveldb::DB* refdb, Key key) {
  std::string text;
  leveldb::Status st = refdb->Get(leveldb::ReadOptions(), S(key), &text);
  if (st.IsNotFound()) return std::optional<int64_t>();
  if (!st.ok()) return Fail(FromStatus(st));
  auto n = ParseCount(text);
  if (!n) return Fail(n.error());
  return std::optional<int64_t>(*n);
}

Status WriteCount(leveldb::DB* refdb, Key key, int64_t n) {
  leveldb::Status st = refdb->Put(leveldb::WriteOptions(), S(key), std::to_string(n));
  if (!st.ok()) return Fail(FromStatus(st));
  return {};
}

class LdbBatch final : public database::Batch {
 public:
  LdbBatch(leveldb::DB* db, leveldb::DB* refdb) : db_(db), refdb_(refdb) {}

  Status Put(Key key, std::span<const uint8_t> value) override {
    b_.Put(S(key), S(value));
    size_ += static_cast<int64_t>(value.size());
    return {};
  }
  Status Delete(Key key) override {
    refdb_->Delete(leveldb::WriteOptions(), S(key));  // best effort, and at once
    b_.Delete(S(key));
    size_ += 1;
    return {};
  }
  Status Reference(Key key) override {
    references_[std::string(key.begin(), key.end())] += 1;
    size_ += 1;
    return {};
  }
  Status Dereference(Key key) override {
    references_[std::string(key.begin(), key.end())] -= 1;
    size_ += 1;
    return {};
  }
  int64_t ValueSize() const override { return size_; }
  void Reset() override {
    b_.Clear();
    references_.clear();
    size_ = 0;
  }
  Status Write() override {
    leveldb::Status st = db_->Write(leveldb::WriteOptions(), &b_);
    if (!st.ok()) return Fail(FromStatus(st));
    for (const auto& [k, d] : references_) {
      if (d == 0) continue;
      Key key(reinterpret_cast<const uint8_t*>(k.data()), k.size());
      auto cur = ReadCount(refdb_, key);
      if (!cur) return Fail(cur.error());
      int64_t next;
      if (!*cur) {
        if (d < 0) continue;
        next = d;
      } else {
        if (**cur <= 0 && d < 0) continue;
        next = std::max<int64_t>(**cur + d, 0);
      }
      if (auto w = WriteCount(refdb_, key, next); !w) return w;
    }
    Reset();
    return {};
  }

 private:
  leveldb::DB* db_;
  leveldb::DB* refdb_;
  leveldb::WriteBatch b_;
  std::map<std::string, int64_t> references_;
  int64_t size_ = 0;
};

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

Iterator::Iterator(std::unique_ptr<leveldb::Iterator> it, Bytes start, std::optional<Bytes> limit)
    : it_(std::move(it)), start_(std::move(start)), limit_(std::move(limit)) {}
Iterator::~Iterator() = default;

bool Iterator::Next() {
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
  if (!valid_) return {};
  auto k = it_->key();
  return {reinterpret_cast<const uint8_t*>(k.data()), k.size()};
}

std::span<const uint8_t> Iterator::Value() const {
  if (!valid_) return {};
  auto v = it_->value();
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
}

Status Iterator::Error() const {
  if (!it_->status().ok()) return Fail(FromStatus(it_->status()));
  return {};
}

Expected<std::unique_ptr<LDBDatabase>> LDBDatabase::New(const std::string& file,
                                                        const std::string& reffile, int cache,
                                                        int handles) {
  if (cache < 16) cache = 16;
  if (handles < 16) handles = 16;
  Logger().Info(fmt::format("Allocated cache and file handles, cache: {}, handles: {}", cache,
                            handles));
  Settings main = MakeSettings(cache, handles);
  Settings ref = MakeSettings(cache, handles);
  auto db = OpenFile(file, main);
  if (!db) return Fail(db.error());
  auto refdb = OpenFile(reffile, ref);
  if (!refdb) return Fail(refdb.error());
  std::unique_ptr<LDBDatabase> out(new LDBDatabase());
  out->res_ = std::make_unique<Resources>(Resources{std::move(main), std::move(ref)});
  out->fn_ = file;
  out->db_ = std::move(*db);
  out->refdb_ = std::move(*refdb);
  return out;
}

LDBDatabase::~LDBDatabase() { Close(); }

Status LDBDatabase::Put(Key key, std::span<const uint8_t> value) {
  if (closed_) return Fail("leveldb: closed");
  leveldb::Status st = db_->Put(leveldb::WriteOptions(), S(key), S(value));
  if (!st.ok()) return Fail(FromStatus(st));
  return {};
}

Expected<bool> LDBDatabase::Has(Key key) {
  if (closed_) return Fail("leveldb: closed");
  std::string v;
  leveldb::Status st = db_->Get(leveldb::ReadOptions(), S(key), &v);
  if (st.IsNotFound()) return false;
  if (!st.ok()) return Fail(FromStatus(st));
  return true;
}

Expected<Bytes> LDBDatabase::Get(Key key) {
  if (closed_) return Fail("leveldb: closed");
  std::string v;
  leveldb::Status st = db_->Get(leveldb::ReadOptions(), S(key), &v);
  if (st.IsNotFound()) return Fail(store::ErrKeyNotFound);
  if (!st.ok()) return Fail(FromStatus(st));
  return Bytes(v.begin(), v.end());
}

Status LDBDatabase::Delete(Key key) {
  if (closed_) return Fail("leveldb: closed");
  refdb_->Delete(leveldb::WriteOptions(), S(key));  // best effort
  leveldb::Status st = db_->Delete(leveldb::WriteOptions(), S(key));
  if (st.IsNotFound()) return Fail(store::ErrKeyNotFound);
  if (!st.ok()) return Fail(FromStatus(st));
  return {};
}

Status LDBDatabase::Reference(Key key) {
  if (auto v = Get(key); !v) return Fail(v.error());
  auto cur = ReadCount(refdb_.get(), key);
  if (!cur) return Fail(cur.error());
  return WriteCount(refdb_.get(), key, *cur ? **cur + 1 : 1);
}

Status LDBDatabase::Dereference(Key key) {
  if (auto v = Get(key); !v) return Fail(v.error());
  auto cur = ReadCount(refdb_.get(), key);
  if (!cur) return Fail(cur.error());
  if (!*cur || **cur <= 0) return {};
  return WriteCount(refdb_.get(), key, **cur - 1);
}

Expected<int64_t> LDBDatabase::CountReference(Key key) {
  if (closed_) return Fail("leveldb: closed");
  auto cur = ReadCount(refdb_.get(), key);
  if (!cur) return Fail(cur.error());
  if (!*cur) return Fail(store::ErrKeyNotFound);
  return **cur;
}

std::unique_ptr<database::Batch> LDBDatabase::NewBatch() {
  return std::make_unique<LdbBatch>(db_.get(), refdb_.get());
}

std::unique_ptr<Iterator> LDBDatabase::NewIterator() {
  return std::make_unique<Iterator>(
      std::unique_ptr<leveldb::Iterator>(db_->NewIterator(leveldb::ReadOptions())), Bytes{},
      std::nullopt);
}

std::unique_ptr<Iterator> LDBDatabase::NewIteratorWithPrefix(std::span<const uint8_t> prefix) {
  return std::make_unique<Iterator>(
      std::unique_ptr<leveldb::Iterator>(db_->NewIterator(leveldb::ReadOptions())),
      Bytes(prefix.begin(), prefix.end()), PrefixLimit(prefix));
}

void LDBDatabase::Meter(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(quitLock_);
  if (closed_ || stats_) return;
  stats_ = std::make_unique<StatsLoop>(LevelDbStats(db_.get()), prefix);
}

void LDBDatabase::Close() {
  std::lock_guard<std::mutex> lock(quitLock_);
  if (closed_) return;
  if (stats_) {
    Error err = stats_->Stop();
    if (err) Logger().Error("Metrics collection failed, err: " + err.message());
    stats_.reset();
  }
  closed_ = true;
  // LevelDB's C++ handles report nothing on close.
  db_.reset();
  refdb_.reset();
  Logger().Info("Database closed");
}

}  // namespace corvex::backend
