#include "chain/store/backend/ldb.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/testkit/testkit.h"

namespace corvex::backend {
namespace {

namespace fs = std::filesystem;
using corvex::testkit::TempDir;

Bytes K(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Stores {
  TempDir dir;
  std::unique_ptr<LDBDatabase> db;
  Stores() { Open(); }
  void Open() {
    auto r = LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 0, 0);
    EXPECT_TRUE(r) << r.error().message();
    db = std::move(*r);
  }
  // The count record as stored, read through LevelDB itself.
  std::optional<std::string> RawCount(std::string_view key) {
    db->Close();
    leveldb::DB* raw;
    leveldb::Options o;
    EXPECT_TRUE(leveldb::DB::Open(o, dir.str() + "/ref", &raw).ok());
    std::string v;
    auto st = raw->Get(leveldb::ReadOptions(), std::string(key), &v);
    delete raw;
    Open();
    if (st.IsNotFound()) return std::nullopt;
    return v;
  }
  void PutRawCount(std::string_view key, std::string_view text) {
    db->Close();
    leveldb::DB* raw;
    leveldb::Options o;
    EXPECT_TRUE(leveldb::DB::Open(o, dir.str() + "/ref", &raw).ok());
    raw->Put(leveldb::WriteOptions(), std::string(key), std::string(text));
    delete raw;
    Open();
  }
};

TEST(LDBDatabase, ValuesAndErrors) {
  Stores s;
  auto& db = *s.db;
  auto missing = db.Get(K("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(store::ErrKeyNotFound));
  EXPECT_EQ(missing.error().message(), "KeyNotFound");
  EXPECT_FALSE(*db.Has(K("nope")));
  ASSERT_TRUE(db.Put(K("a"), K("1")));
  EXPECT_EQ(*db.Get(K("a")), K("1"));
  EXPECT_TRUE(*db.Has(K("a")));
  ASSERT_TRUE(db.Delete(K("a")));
  EXPECT_FALSE(*db.Has(K("a")));
  EXPECT_TRUE(db.Delete(K("never there")));
  EXPECT_EQ(db.Path(), s.dir.str() + "/main");
}

TEST(LDBDatabase, ReferenceCounts) {
  Stores s;
  ASSERT_TRUE(s.db->Put(K("k"), K("v")));
  auto none = s.db->CountReference(K("k"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(store::ErrKeyNotFound));
  ASSERT_TRUE(s.db->Reference(K("k")));
  EXPECT_EQ(s.RawCount("k"), "1");
  ASSERT_TRUE(s.db->Reference(K("k")));
  EXPECT_EQ(*s.db->CountReference(K("k")), 2);
  ASSERT_TRUE(s.db->Dereference(K("k")));
  ASSERT_TRUE(s.db->Dereference(K("k")));
  EXPECT_EQ(s.RawCount("k"), "0");
  ASSERT_TRUE(s.db->Dereference(K("k")));  // stays at 0
  EXPECT_EQ(s.RawCount("k"), "0");
  EXPECT_TRUE(*s.db->Has(K("k")));  // dereferencing never deletes the value

  // A key absent from the main store: refused, nothing written.
  EXPECT_TRUE(s.db->Reference(K("absent")).error().Is(store::ErrKeyNotFound));
  EXPECT_TRUE(s.db->Dereference(K("absent")).error().Is(store::ErrKeyNotFound));
  EXPECT_EQ(s.RawCount("absent"), std::nullopt);
  // Dereference with no record writes nothing.
  ASSERT_TRUE(s.db->Put(K("fresh"), K("v")));
  ASSERT_TRUE(s.db->Dereference(K("fresh")));
  EXPECT_EQ(s.RawCount("fresh"), std::nullopt);
  // Delete removes both.
  ASSERT_TRUE(s.db->Delete(K("k")));
  EXPECT_EQ(s.RawCount("k"), std::nullopt);

  // A record that is not a decimal count fails every count operation.
  ASSERT_TRUE(s.db->Put(K("bad"), K("v")));
  s.PutRawCount("bad", "x1");
  EXPECT_FALSE(s.db->Reference(K("bad")));
  EXPECT_FALSE(s.db->Dereference(K("bad")));
  EXPECT_FALSE(s.db->CountReference(K("bad")));
  auto b = s.db->NewBatch();
  b->Reference(K("bad"));
  EXPECT_FALSE(b->Write());
}

TEST(LDBDatabase, Batches) {
  Stores s;
  ASSERT_TRUE(s.db->Put(K("r"), K("v")));
  ASSERT_TRUE(s.db->Reference(K("r")));
  auto b = s.db->NewBatch();
  b->Reference(K("r"));
  b->Reference(K("r"));
  b->Dereference(K("r"));
  b->Put(K("ten"), K("0123456789"));
  EXPECT_EQ(b->ValueSize(), 13);
  ASSERT_TRUE(b->Write());
  EXPECT_EQ(b->ValueSize(), 0);
  EXPECT_EQ(*s.db->CountReference(K("r")), 2);
  EXPECT_EQ(*s.db->Get(K("ten")), K("0123456789"));

  // Changes to keys that are prefixes of one another, named in no order, each summed on
  // its own key.
  ASSERT_TRUE(s.db->Put(K("ab"), K("v")));
  ASSERT_TRUE(s.db->Reference(K("ab")));
  const std::pair<const char*, int> changes[] = {{"a", 1},    {"abc", 1}, {"ab", 1}, {"a", 1},
                                                 {"abc", -1}, {"ab", 1},  {"a", 1},  {"abc", 1}};
  for (const auto& [key, d] : changes) d > 0 ? b->Reference(K(key)) : b->Dereference(K(key));
  ASSERT_TRUE(b->Write());
  EXPECT_EQ(s.RawCount("a"), "3");
  EXPECT_EQ(s.RawCount("ab"), "3");
  EXPECT_EQ(s.RawCount("abc"), "1");
  b = s.db->NewBatch();  // the store was reopened to read the records

  // Never negative; nothing written for a key without a count; cancelling deltas touch nothing.
  ASSERT_TRUE(s.db->Put(K("one"), K("v")));
  ASSERT_TRUE(s.db->Reference(K("one")));
  b->Dereference(K("one"));
  b->Dereference(K("one"));
  b->Dereference(K("nocount"));
  b->Reference(K("cancel"));
  b->Dereference(K("cancel"));
  ASSERT_TRUE(b->Write());
  EXPECT_EQ(s.RawCount("one"), "0");
  EXPECT_EQ(s.RawCount("nocount"), std::nullopt);
  EXPECT_EQ(s.RawCount("cancel"), std::nullopt);

  // A batch delete drops the count at once, even if the batch is then reset.
  b = s.db->NewBatch();
  b->Delete(K("r"));
  EXPECT_EQ(b->ValueSize(), 1);
  b->Reset();
  EXPECT_EQ(s.RawCount("r"), std::nullopt);
  EXPECT_TRUE(*s.db->Has(K("r")));
}

// A batch of many values and count changes: every key's changes summed on its own
// record, every value written, and a count record that does not parse failing the write.
TEST(LDBDatabase, LargeBatches) {
  Stores s;
  constexpr int kKeys = 600;
  auto key = [](std::string_view prefix, int i) {
    return K(std::string(prefix) + std::to_string(i));
  };
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(s.db->Put(key("k", i), K("v")));
    if (i % 3 == 0) ASSERT_TRUE(s.db->Reference(key("k", i)));
  }
  auto b = s.db->NewBatch();
  for (int i = 0; i < kKeys; ++i) {
    b->Put(key("n", i), key("value ", i));
    b->Reference(key("k", i));
    if (i % 5 == 0) b->Reference(key("k", i));
    if (i % 7 == 0) b->Dereference(key("k", i));
  }
  ASSERT_TRUE(b->Write());
  for (int i = 0; i < kKeys; ++i) {
    SCOPED_TRACE(i);
    const int64_t want = (i % 3 == 0) + 1 + (i % 5 == 0) - (i % 7 == 0);
    auto got = s.db->CountReference(key("k", i));
    if (want == 0 && i % 3 != 0) {
      EXPECT_FALSE(got);  // +1 -1 on a key without a record writes none
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(*s.db->Get(key("n", i)), key("value ", i));
  }
  EXPECT_EQ(s.RawCount("k15"), "3");  // had 1, gained 2

  // A count record that does not parse fails the write; the values are on disk already.
  s.PutRawCount("k1", "x1");
  b = s.db->NewBatch();
  for (int i = 0; i < kKeys; ++i) {
    b->Put(key("m", i), K("w"));
    b->Reference(key("k", i));
  }
  EXPECT_FALSE(b->Write());
  EXPECT_EQ(*s.db->Get(key("m", kKeys - 1)), K("w"));
}

TEST(LDBDatabase, PrefixIteration) {
  struct Case {
    Bytes prefix;
    std::optional<Bytes> limit;
  } cases[] = {
      {{0x61, 0x62}, Bytes{0x61, 0x63}}, {{0x61, 0xff}, Bytes{0x62}},       {{}, std::nullopt},
      {{0xff, 0xff}, std::nullopt},      {{0x01, 0xff, 0xff}, Bytes{0x02}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixLimit(c.prefix), c.limit);

  Stores s;
  for (const auto& k : {K("ab"), K("abc"), K("abd"), K("ac"), K("b"), Bytes{0xff, 0xff},
                        Bytes{0xff, 0xff, 0x01}, Bytes{0xff}}) {
    ASSERT_TRUE(s.db->Put(k, K("v")));
  }
  auto collect = [](std::unique_ptr<Iterator> it) {
    std::vector<Bytes> out;
    while (it->Next()) out.emplace_back(it->Key().begin(), it->Key().end());
    return out;
  };
  EXPECT_EQ(collect(s.db->NewIteratorWithPrefix(K("ab"))),
            (std::vector<Bytes>{K("ab"), K("abc"), K("abd")}));
  EXPECT_EQ(collect(s.db->NewIteratorWithPrefix(Bytes{})).size(), 8u);
  EXPECT_EQ(collect(s.db->NewIteratorWithPrefix(Bytes{0xff, 0xff})),
            (std::vector<Bytes>{Bytes{0xff, 0xff}, Bytes{0xff, 0xff, 0x01}}));
  EXPECT_EQ(collect(s.db->NewIterator()).size(), 8u);
}

TEST(LDBDatabase, DamagedStoreIsRepaired) {
  TempDir dir;
  {
    auto db = *LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 16, 16);
    for (int i = 0; i < 200; i++) {
      ASSERT_TRUE(db->Put(K("key" + std::to_string(i)), K(std::string(100, 'x'))));
    }
  }
  // Break the MANIFEST: LevelDB then reports the store as corrupted.
  for (const auto& e : fs::directory_iterator(dir.path() / "main")) {
    if (e.path().filename().string().rfind("MANIFEST", 0) == 0) {
      corvex::testkit::WriteFile(e.path(), std::string(64, '\x7f'));
    }
  }
  auto db = LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 16, 16);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(*(*db)->Get(K("key7")), K(std::string(100, 'x')));
  EXPECT_EQ(*(*db)->Get(K("key199")), K(std::string(100, 'x')));
}

// Canned property texts drive the loop through each of its endings.
class FakeSource : public StatsSource {
 public:
  std::map<std::string, std::string> texts;
  Expected<std::string> Property(const std::string& name) override {
    auto it = texts.find(name);
    if (it == texts.end()) return Fail("not found");
    return it->second;
  }
};

TEST(StatsLoop, AdaptsLevelDbTableAndEndsOnBadTexts) {
  std::string cpp =
      "                               Compactions\n"
      "Level  Files Size(MB) Time(sec) Read(MB) Write(MB)\n"
      "--------------------------------------------------\n"
      "  0        2        0         1        2         3\n"
      "  1        1        1         4        5         6\n";
  std::string adapted = AdaptLevelDbStats(cpp);
  EXPECT_NE(adapted.find("0 | 2 | 0 | 1 | 2 | 3\n"), std::string::npos) << adapted;

  struct Case {
    std::string stats, delay, io, want;  // want: the loop's error text ("" = none)
  } cases[] = {
      {adapted, "DelayN:0 Delay:0s Paused:false", "Read(MB):1.0 Write(MB):2.0", ""},
      {"nothing here\n", "DelayN:0 Delay:0s Paused:false", "Read(MB):1 Write(MB):2",
       "compaction table not found"},
      {adapted, "DelayN:0 Delay:0s Paused:false", "Read(MB):1", "bad syntax of ioStats Read(MB):1"},
      {adapted, "garbage", "Read(MB):1 Write(MB):2", "write delay statistic not found"},
  };
  for (const auto& c : cases) {
    auto src = std::make_unique<FakeSource>();
    src->texts = {
        {"leveldb.stats", c.stats}, {"leveldb.writedelay", c.delay}, {"leveldb.iostats", c.io}};
    StatsLoop loop(std::move(src), "test/", std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Error err = loop.Stop();
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(LDBDatabase, MeterAndCloseOnARealStore) {
  Stores s;
  s.db->Meter("chain/db/");
  ASSERT_TRUE(s.db->Put(K("a"), K("b")));
  s.db->Close();
  s.db->Close();  // a second close is harmless
  EXPECT_FALSE(s.db->Get(K("a")));
}

// Get must give exactly the value of the key asked for, never its neighbour's, from the
// write buffer and from the files alike; its per-thread read buffer must not leak one
// value into the next (a large value, then a short one, then an empty one).
TEST(LDBDatabase, GetReadsExactlyTheKeyAskedFor) {
  Stores s;
  Bytes big(1 << 20);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 31);
  const Bytes binary = {0, 0xff, 0, 1};
  ASSERT_TRUE(s.db->Put(K("ab"), K("after a")));
  ASSERT_TRUE(s.db->Put(K("big"), big));
  ASSERT_TRUE(s.db->Put(K("bin"), binary));
  ASSERT_TRUE(s.db->Put(K("empty"), {}));
  ASSERT_TRUE(s.db->Put(K("gone"), K("x")));
  ASSERT_TRUE(s.db->Delete(K("gone")));
  struct Case {
    const char* key;
    std::optional<Bytes> want;  // none: not found
  };
  const Case cases[] = {
      {"a", std::nullopt},  // the next key is "ab"
      {"ab", K("after a")},
      {"big", big},
      {"bin", binary},
      {"empty", Bytes{}},
      {"gone", std::nullopt},  // deleted, though still in the files as a
                               // tombstone
      {"zzz", std::nullopt},   // past the last key
  };
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(round ? "from the files: " : "from the write buffer: ") + c.key);
      auto v = s.db->Get(K(c.key));
      if (c.want) {
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_TRUE(*v == *c.want);
      } else {
        ASSERT_FALSE(v);
        EXPECT_TRUE(v.error().Is(store::ErrKeyNotFound)) << v.error().message();
      }
    }
    // Reopening moves the write buffer into table files.
    s.db->Close();
    s.Open();
    s.db->LDB()->CompactRange(nullptr, nullptr);
  }
}

// A first start finds no part of "<data>/db/main": every folder is made, each 0700, and
// the stores open again from what was made.
TEST(LDBDatabase, FirstStartMakesTheMissingFolders) {
  TempDir dir;
  mode_t old = ::umask(022);
  const std::string data = dir.str() + "/data";
  auto r = LDBDatabase::New(data + "/db/main", data + "/db/ref", 16, 16);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  for (const char* made : {"", "/db", "/db/main", "/db/ref"}) {
    SCOPED_TRACE(std::string("folder data") + made);
    EXPECT_EQ(corvex::testkit::FileMode(data + made), 0700u);
  }
  ASSERT_TRUE((*r)->Put(K("k"), K("v")));
  (*r)->Close();
  auto again = LDBDatabase::New(data + "/db/main", data + "/db/ref", 16, 16);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*(*again)->Get(K("k")), K("v"));

  // A file where a folder should be is a clear error, not a store.
  corvex::testkit::WriteFile(dir.path() / "file", "x");
  auto bad = LDBDatabase::New(dir.str() + "/file/main", dir.str() + "/file/ref", 16, 16);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mkdir " + dir.str() + "/file: Not a directory");
}

// After Close every operation gives the store's error, also through a batch or an
// iterator made before Close, and none touches the released handles.
TEST(LDBDatabase, EveryOperationAfterCloseGivesTheStoreError) {
  Stores s;
  auto& db = *s.db;
  ASSERT_TRUE(db.Put(K("a"), K("1")));
  ASSERT_TRUE(db.Put(K("b"), K("2")));
  ASSERT_TRUE(db.Reference(K("a")));
  auto early_batch = db.NewBatch();
  ASSERT_TRUE(early_batch->Put(K("c"), K("3")));
  ASSERT_TRUE(early_batch->Reference(K("a")));
  auto early_it = db.NewIterator();
  ASSERT_TRUE(early_it->Next());
  EXPECT_EQ(Bytes(early_it->Key().begin(), early_it->Key().end()), K("a"));
  auto early_prefix = db.NewIteratorWithPrefix(K("b"));
  db.Close();
  EXPECT_EQ(db.LDB(), nullptr);

  auto is_closed = [](const Error& e) {
    return e.Is(ErrClosed) && e.message() == "leveldb: closed";
  };
  auto status = [&](const Status& st) { return !st && is_closed(st.error()); };
  auto late_batch = db.NewBatch();
  auto late_it = db.NewIterator();
  const std::pair<const char*, std::function<bool()>> cases[] = {
      {"Put", [&] { return status(db.Put(K("a"), K("x"))); }},
      {"Get",
       [&] {
         auto v = db.Get(K("a"));
         return !v && is_closed(v.error());
       }},
      {"Has",
       [&] {
         auto v = db.Has(K("a"));
         return !v && is_closed(v.error());
       }},
      {"Delete", [&] { return status(db.Delete(K("a"))); }},
      {"Reference", [&] { return status(db.Reference(K("a"))); }},
      {"Dereference", [&] { return status(db.Dereference(K("a"))); }},
      {"CountReference",
       [&] {
         auto v = db.CountReference(K("a"));
         return !v && is_closed(v.error());
       }},
      {"Write of a batch made before Close", [&] { return status(early_batch->Write()); }},
      {"Write of a batch made after Close",
       [&] {
         // Gathering records touches no store; the write does.
         return late_batch->Put(K("d"), K("4")) && late_batch->Delete(K("a")) &&
                status(late_batch->Write());
       }},
      {"Next of an iterator made before Close",
       [&] { return !early_it->Next() && early_it->Key().empty() && status(early_it->Error()); }},
      {"Next of an unstarted iterator made before Close",
       [&] { return !early_prefix->Next() && status(early_prefix->Error()); }},
      {"Next of an iterator made after Close",
       [&] { return !late_it->Next() && late_it->Value().empty() && status(late_it->Error()); }},
  };
  for (const auto& [name, check] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(check());
  }
  // A failed write keeps its records for a later try, as any failed write does.
  EXPECT_EQ(early_batch->ValueSize(), 2);
  db.Meter("closed/");  // starts nothing on a closed store
  early_it.reset();
  late_it.reset();

  // Nothing was written after Close.
  s.Open();
  EXPECT_EQ(*s.db->Get(K("a")), K("1"));
  EXPECT_FALSE(*s.db->Has(K("c")));
  EXPECT_EQ(*s.db->CountReference(K("a")), 1);
}

// Close from another thread while an iterator walks: the walk ends with the store's error.
TEST(LDBDatabase, CloseEndsAnIteratorInUseOnAnotherThread) {
  Stores s;
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(s.db->Put(K("k" + std::to_string(i)), K("v")));
  auto it = s.db->NewIterator();
  ASSERT_TRUE(it->Next());
  std::jthread closer([&] { s.db->Close(); });
  while (it->Next()) {
  }
  closer.join();
  EXPECT_FALSE(it->Next());
  Status st = it->Error();
  ASSERT_FALSE(st) << "the iterator outlived Close without an error";
  EXPECT_TRUE(st.error().Is(ErrClosed)) << st.error().message();
}

}  // namespace
}  // namespace corvex::backend
