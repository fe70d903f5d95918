// Our signing and recovery wrappers next to the raw libsecp256k1 calls they make.
// Target: the wrappers cost at most 5% over the library.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <map>
#include <string>
#include <vector>

#include "chain/crypto/secp256k1/ext.h"
#include "chain/crypto/secp256k1/secp256k1.h"

namespace s = corvex::crypto::secp256k1;

static std::vector<uint8_t> kKey(32, 0x46), kHash(32, 0x17);

static void BM_WrapperSign(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(s::Sign(kHash, kKey));
}
static void BM_RawSign(benchmark::State& st) {
  const secp256k1_context* ctx = s::Context();
  for (auto _ : st) {
    secp256k1_ecdsa_recoverable_signature sig;
    secp256k1_ecdsa_sign_recoverable(ctx, &sig, kHash.data(), kKey.data(),
                                     secp256k1_nonce_function_rfc6979, nullptr);
    unsigned char out[65];
    int recid;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out, &recid, &sig);
    benchmark::DoNotOptimize(out);
  }
}
static void BM_WrapperRecover(benchmark::State& st) {
  auto sig = *s::Sign(kHash, kKey);
  for (auto _ : st) benchmark::DoNotOptimize(s::RecoverPubkey(kHash, sig));
}
static void BM_RawRecover(benchmark::State& st) {
  const secp256k1_context* ctx = s::Context();
  auto sig = *s::Sign(kHash, kKey);
  for (auto _ : st) {
    secp256k1_ecdsa_recoverable_signature rs;
    secp256k1_pubkey pub;
    secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, sig.data(), sig[64]);
    secp256k1_ecdsa_recover(ctx, &pub, &rs, kHash.data());
    unsigned char out[65];
    size_t len = 65;
    secp256k1_ec_pubkey_serialize(ctx, out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    benchmark::DoNotOptimize(out);
  }
}
static void BM_WrapperVerify(benchmark::State& st) {
  auto sig = *s::Sign(kHash, kKey);
  auto pub = *s::RecoverPubkey(kHash, sig);
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        secp256k1_ext_ecdsa_verify(s::Context(), sig.data(), kHash.data(), pub.data(), pub.size()));
  }
}
static void BM_RawVerify(benchmark::State& st) {
  const secp256k1_context* ctx = s::Context();
  auto sig = *s::Sign(kHash, kKey);
  auto pubb = *s::RecoverPubkey(kHash, sig);
  for (auto _ : st) {
    secp256k1_ecdsa_signature es;
    secp256k1_pubkey pub;
    secp256k1_ecdsa_signature_parse_compact(ctx, &es, sig.data());
    secp256k1_ec_pubkey_parse(ctx, &pub, pubb.data(), pubb.size());
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &es, kHash.data(), &pub));
  }
}
BENCHMARK(BM_WrapperSign);
BENCHMARK(BM_RawSign);
BENCHMARK(BM_WrapperRecover);
BENCHMARK(BM_RawRecover);
BENCHMARK(BM_WrapperVerify);
BENCHMARK(BM_RawVerify);

// Prints wrapper/raw ratios measured in this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the benchmark; otherwise the one run.
    for (const auto& r : runs) {
      if (r.aggregate_name.empty() || r.aggregate_name == "median") {
        times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* op : {"Sign", "Recover", "Verify"}) {
      double w = times_[std::string("BM_Wrapper") + op], r = times_[std::string("BM_Raw") + op];
      if (r > 0) std::printf("ratio %s wrapper/raw = %.3f (target <= 1.05)\n", op, w / r);
    }
  }

 private:
  std::map<std::string, double> times_;
};

int main(int argc, char** argv) {
  // Five repetitions by default: the ratio is read from the medians.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool has_reps = false;
  for (int i = 1; i < argc; i++) has_reps |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!has_reps) args.push_back(reps.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
}
