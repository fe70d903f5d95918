// The Database wrapper next to direct LevelDB calls on the same store, and our scrypt next
// to OpenSSL's. Targets: wrapper overhead at most 10% over LevelDB; scrypt unlock time
// reported beside OpenSSL's (at N=262144 r=8, which OpenSSL still computes).
//
// Every row measures its sides in alternating slices (A, B, A, B ...) inside one
// benchmark, so that whatever else the machine is doing weighs on all of them alike; the
// counters are each side's time per operation and the ratios, and the final lines repeat
// the ratios.
//
// BM_Get/<value bytes>/<0: write buffer, 1: table files>/<0: present, 1: absent> has three
// sides on one store: ours (LDBDatabase::Get: DB::Get into a per-thread std::string that
// is not allocated again, then one memcpy into the result), before (the read path it
// replaced: DB::Get into a new std::string, then an element-wise copy into new Bytes) and
// LevelDB itself (DB::Get into one reused std::string: the floor, which returns no Bytes).
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/times_reporter.h"
#include "chain/store/backend/ldb.h"
#include "platform/kdf/kdf.h"
#include "platform/testkit/testkit.h"

namespace {

using corvex::backend::LDBDatabase;
using Bytes = corvex::database::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 10000;
constexpr int kSlice = 64;  // operations per side per alternation

std::string KeyOf(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key%016lld", static_cast<long long>(i));
  return buf;
}

std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A store in a fresh folder, opened with the node's settings (256 MiB, 16 handles).
struct Store {
  corvex::testkit::TempDir dir;
  std::unique_ptr<LDBDatabase> db;
  Store() { db = std::move(*LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 256, 16)); }
};

// The read path Get had before: LevelDB fills a new string, which is copied again.
Bytes GetBefore(leveldb::DB* db, const std::string& key) {
  std::string v;
  if (!db->Get(leveldb::ReadOptions(), key, &v).ok()) return {};
  return Bytes(v.begin(), v.end());
}

void BM_Get(benchmark::State& st) {
  const size_t value_size = static_cast<size_t>(st.range(0));
  const bool on_disk = st.range(1) != 0, absent = st.range(2) != 0;
  Store s;
  const std::string value(value_size, 'v');
  for (int i = 0; i < kKeys; i++) s.db->Put(B(KeyOf(i)), B(value));
  leveldb::DB* raw = s.db->LDB();
  if (on_disk) raw->CompactRange(nullptr, nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; i++) keys.push_back(KeyOf((i * 7919) % kKeys) + (absent ? "x" : ""));
  double secs[3] = {0, 0, 0};  // ours, before, LevelDB
  size_t k = 0, found = 0, round = 0;
  std::string reused;
  auto side = [&](int which, size_t start) {
    auto t0 = Clock::now();
    for (int i = 0; i < kSlice; i++) {
      const std::string& key = keys[(start + i) % kKeys];
      if (which == 0) {
        auto v = s.db->Get(B(key));
        found += v.has_value();
        benchmark::DoNotOptimize(v);
      } else if (which == 1) {
        Bytes v = GetBefore(raw, key);
        benchmark::DoNotOptimize(v);
      } else {
        raw->Get(leveldb::ReadOptions(), key, &reused);
        benchmark::DoNotOptimize(reused);
      }
    }
    secs[which] += Seconds(t0, Clock::now());
  };
  for (auto _ : st) {
    // The same keys for the three sides; who goes first (and warms the caches for the
    // others) turns with every round.
    for (int n = 0; n < 3; n++) side(static_cast<int>((round + n) % 3), k);
    round++;
    k = (k + kSlice) % kKeys;
  }
  const double ours = secs[0], before = secs[1], floor = secs[2];
  if ((found > 0) == absent) st.SkipWithError("lookups found what they should not, or missed");
  const double n = static_cast<double>(st.iterations()) * kSlice;
  st.counters["ours_ns"] = ours / n * 1e9;
  st.counters["before_ns"] = before / n * 1e9;
  st.counters["leveldb_ns"] = floor / n * 1e9;
  st.counters["ours_over_before"] = ours / before;
  st.counters["ours_over_leveldb"] = ours / floor;
}

// Put and a batch of 100 puts: ours against LevelDB's own calls on the same store.
void BM_Put(benchmark::State& st) {
  Store s;
  leveldb::DB* raw = s.db->LDB();
  const std::string value(100, 'v');
  int64_t i = 0;
  double ours = 0, floor = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (int j = 0; j < kSlice; j++) s.db->Put(B(KeyOf(i++)), B(value));
    auto t1 = Clock::now();
    for (int j = 0; j < kSlice; j++) raw->Put(leveldb::WriteOptions(), "r" + KeyOf(i++), value);
    auto t2 = Clock::now();
    ours += Seconds(t0, t1);
    floor += Seconds(t1, t2);
  }
  const double n = static_cast<double>(st.iterations()) * kSlice;
  st.counters["ours_ns"] = ours / n * 1e9;
  st.counters["leveldb_ns"] = floor / n * 1e9;
  st.counters["ours_over_leveldb"] = ours / floor;
}

void BM_Batch100(benchmark::State& st) {
  Store s;
  leveldb::DB* raw = s.db->LDB();
  const std::string value(100, 'v');
  auto ours_batch = s.db->NewBatch();
  leveldb::WriteBatch raw_batch;
  int64_t i = 0;
  double ours = 0, floor = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (int j = 0; j < 100; j++) ours_batch->Put(B(KeyOf(i++)), B(value));
    ours_batch->Write();
    auto t1 = Clock::now();
    for (int j = 0; j < 100; j++) raw_batch.Put("r" + KeyOf(i++), value);
    raw->Write(leveldb::WriteOptions(), &raw_batch);
    raw_batch.Clear();
    auto t2 = Clock::now();
    ours += Seconds(t0, t1);
    floor += Seconds(t1, t2);
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["ours_us"] = ours / n * 1e6;
  st.counters["leveldb_us"] = floor / n * 1e6;
  st.counters["ours_over_leveldb"] = ours / floor;
}

// One unlock each way per iteration.
void BM_Scrypt(benchmark::State& st) {
  const std::string salt(32, 's');
  unsigned char out[32];
  double ours = 0, peer = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(
        corvex::kdf::Scrypt(corvex::kdf::Bytes("node password"), B(salt), 262144, 8, 1, 32));
    auto t1 = Clock::now();
    EVP_PBE_scrypt("node password", 13, reinterpret_cast<const unsigned char*>(salt.data()), 32,
                   262144, 8, 1, uint64_t{1} << 30, out, 32);
    benchmark::DoNotOptimize(out);
    auto t2 = Clock::now();
    ours += Seconds(t0, t1);
    peer += Seconds(t1, t2);
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["ours_ms"] = ours / n * 1e3;
  st.counters["openssl_ms"] = peer / n * 1e3;
  st.counters["ours_over_openssl"] = ours / peer;
}

BENCHMARK(BM_Get)->ArgsProduct({{100, 4096}, {0, 1}, {0, 1}})->MinTime(0.5);
BENCHMARK(BM_Put)->MinTime(0.5);
BENCHMARK(BM_Batch100)->MinTime(0.5);
BENCHMARK(BM_Scrypt)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    for (int size : {100, 4096}) {
      for (int disk : {0, 1}) {
        for (int absent : {0, 1}) {
          std::string row = "BM_Get/" + std::to_string(size) + "/" + std::to_string(disk) + "/" +
                            std::to_string(absent) + "/min_time:0.500";
          auto before = t.Counter(row, "ours_over_before");
          auto floor = t.Counter(row, "ours_over_leveldb");
          if (!before || !floor) continue;
          std::printf("ratio Get %4d B %-12s %-7s ours/before = %.3f, ours/leveldb = %.3f%s\n",
                      size, disk ? "table files" : "write buffer", absent ? "absent" : "present",
                      *before, *floor, *floor <= 1.10 ? "  (target <= 1.10: met)" : "");
        }
      }
    }
    for (const char* op : {"BM_Put/min_time:0.500", "BM_Batch100/min_time:0.500"}) {
      if (auto r = t.Counter(op, "ours_over_leveldb")) {
        std::printf("ratio %s ours/leveldb = %.3f (target <= 1.10)\n", op, *r);
      }
    }
    if (auto r = t.Counter("BM_Scrypt/iterations:3", "ours_over_openssl")) {
      std::printf("ratio scrypt ours/openssl = %.3f (N=262144 r=8 p=1)\n", *r);
    }
  });
}
