// The Database wrapper next to direct LevelDB calls on the same kind of store, and our
// scrypt next to OpenSSL's. Targets: wrapper overhead at most 10%; scrypt unlock time
// reported beside OpenSSL's (at N=262144 r=8, which OpenSSL still computes).
#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "chain/store/backend/ldb.h"
#include "platform/kdf/kdf.h"
#include "platform/testing/testing.h"

namespace {

using corvex::backend::LDBDatabase;

std::string KeyOf(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key%016lld", static_cast<long long>(i));
  return buf;
}
const std::string kValue(100, 'v');

struct Fixture {
  corvex::testing::TempDir dir;
  std::unique_ptr<LDBDatabase> ours;
  leveldb::DB* raw = nullptr;
  std::unique_ptr<leveldb::Cache> cache{leveldb::NewLRUCache(128 << 20)};
  std::unique_ptr<const leveldb::FilterPolicy> filter{leveldb::NewBloomFilterPolicy(10)};
  Fixture() {
    ours = std::move(*LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 256, 16));
    leveldb::Options o;
    o.create_if_missing = true;
    o.block_cache = cache.get();
    o.write_buffer_size = 64 << 20;
    o.max_open_files = 16;
    o.filter_policy = filter.get();
    leveldb::DB::Open(o, dir.str() + "/raw", &raw);
  }
  ~Fixture() { delete raw; }
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void BM_OursPut(benchmark::State& st) {
  int64_t i = 0;
  for (auto _ : st) F().ours->Put(B(KeyOf(i++)), B(kValue));
}
void BM_RawPut(benchmark::State& st) {
  int64_t i = 0;
  for (auto _ : st) F().raw->Put(leveldb::WriteOptions(), KeyOf(i++), kValue);
}
void BM_OursGet(benchmark::State& st) {
  for (int64_t i = 0; i < 10000; i++) F().ours->Put(B(KeyOf(i)), B(kValue));
  int64_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(F().ours->Get(B(KeyOf(i++ % 10000))));
}
void BM_RawGet(benchmark::State& st) {
  for (int64_t i = 0; i < 10000; i++) F().raw->Put(leveldb::WriteOptions(), KeyOf(i), kValue);
  int64_t i = 0;
  std::string v;
  for (auto _ : st) {
    F().raw->Get(leveldb::ReadOptions(), KeyOf(i++ % 10000), &v);
    benchmark::DoNotOptimize(v);
  }
}
void BM_OursBatch100(benchmark::State& st) {
  int64_t i = 0;
  auto b = F().ours->NewBatch();
  for (auto _ : st) {
    for (int k = 0; k < 100; k++) b->Put(B(KeyOf(i++)), B(kValue));
    b->Write();
  }
}
void BM_RawBatch100(benchmark::State& st) {
  int64_t i = 0;
  leveldb::WriteBatch b;
  for (auto _ : st) {
    for (int k = 0; k < 100; k++) b.Put(KeyOf(i++), kValue);
    F().raw->Write(leveldb::WriteOptions(), &b);
    b.Clear();
  }
}
void BM_OursScrypt(benchmark::State& st) {
  std::string salt(32, 's');
  for (auto _ : st) {
    benchmark::DoNotOptimize(corvex::kdf::Scrypt(corvex::kdf::Bytes("node password"), B(salt),
                                                 262144, 8, 1, 32));
  }
}
void BM_OpenSSLScrypt(benchmark::State& st) {
  std::string salt(32, 's');
  unsigned char out[32];
  for (auto _ : st) {
    EVP_PBE_scrypt("node password", 13, reinterpret_cast<const unsigned char*>(salt.data()), 32,
                   262144, 8, 1, uint64_t{1} << 30, out, 32);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_OursPut);
BENCHMARK(BM_RawPut);
BENCHMARK(BM_OursGet);
BENCHMARK(BM_RawGet);
BENCHMARK(BM_OursBatch100);
BENCHMARK(BM_RawBatch100);
BENCHMARK(BM_OursScrypt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenSSLScrypt)->Unit(benchmark::kMillisecond)->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* op : {"Put", "Get", "Batch100"}) {
      double o = times_[std::string("BM_Ours") + op], r = times_[std::string("BM_Raw") + op];
      if (r > 0) std::printf("ratio %s ours/leveldb = %.3f (target <= 1.10)\n", op, o / r);
    }
    double o = times_["BM_OursScrypt"], r = times_["BM_OpenSSLScrypt"];
    if (r > 0) std::printf("ratio scrypt ours/openssl = %.3f (N=262144 r=8 p=1)\n", o / r);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
}
