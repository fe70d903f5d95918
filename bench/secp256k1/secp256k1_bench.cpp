// Our signing and recovery wrappers next to the raw libsecp256k1 calls they make.
// Target: the wrappers cost at most 5% over the library. Each ratio comes from one row
// that runs the wrapper and the raw calls in alternating slices.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/alternate.h"
#include "bench/common/times_reporter.h"
#include "chain/crypto/secp256k1/ext.h"
#include "chain/crypto/secp256k1/secp256k1.h"

namespace s = corvex::crypto::secp256k1;

namespace {

// Times signing, public key recovery and verification, each through the project's wrapper and
// through direct library calls on the same fixed key and hash. Each operation is a pair of
// argument-free functions, which lets one template time a side alone and another hand both sides
// to the alternating runner. Recovery and verification share a signature and public key that are
// built on first use and then kept. After the run, main looks up the paired rows by name and
// prints their ratios.
const std::vector<uint8_t> kKey(32, 0x46), kHash(32, 0x17);

const std::vector<uint8_t>& Sig() {
  static const std::vector<uint8_t> sig = *s::Sign(kHash, kKey);
  return sig;
}
// Recovered from the same hash and signature that the verify pair checks, so the three inputs
// belong together.
const std::vector<uint8_t>& Pub() {
  static const std::vector<uint8_t> pub = *s::RecoverPubkey(kHash, Sig());
  return pub;
}

// One call of each side of each pair.
void WrapperSign() { benchmark::DoNotOptimize(s::Sign(kHash, kKey)); }
void RawSign() {
  const secp256k1_context* ctx = s::Context();
  secp256k1_ecdsa_recoverable_signature sig;
  // RFC 6979 derives the nonce from the key and hash, so every iteration signs with the same nonce
  // and repeats the same work.
  secp256k1_ecdsa_sign_recoverable(ctx, &sig, kHash.data(), kKey.data(),
                                   secp256k1_nonce_function_rfc6979, nullptr);
  unsigned char out[65];
  int recid;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out, &recid, &sig);
  benchmark::DoNotOptimize(out);
}
void WrapperRecover() { benchmark::DoNotOptimize(s::RecoverPubkey(kHash, Sig())); }
void RawRecover() {
  const secp256k1_context* ctx = s::Context();
  const auto& sig = Sig();
  secp256k1_ecdsa_recoverable_signature rs;
  secp256k1_pubkey pub;
  // Bytes 0 to 63 hold r and s, and byte 64 is the recovery id, which the library takes as a
  // separate argument.
  secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, sig.data(), sig[64]);
  secp256k1_ecdsa_recover(ctx, &pub, &rs, kHash.data());
  unsigned char out[65];
  // In and out parameter: it must hold the buffer's capacity on entry. An uncompressed key needs 1
  // + 32 + 32 = 65 bytes.
  size_t len = 65;
  secp256k1_ec_pubkey_serialize(ctx, out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  benchmark::DoNotOptimize(out);
}
void WrapperVerify() {
  benchmark::DoNotOptimize(secp256k1_ext_ecdsa_verify(s::Context(), Sig().data(), kHash.data(),
                                                      Pub().data(), Pub().size()));
}
void RawVerify() {
  const secp256k1_context* ctx = s::Context();
  secp256k1_ecdsa_signature es;
  secp256k1_pubkey pub;
  // Reads only the first 64 bytes; plain verification has no use for the recovery id.
  secp256k1_ecdsa_signature_parse_compact(ctx, &es, Sig().data());
  secp256k1_ec_pubkey_parse(ctx, &pub, Pub().data(), Pub().size());
  benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &es, kHash.data(), &pub));
}

template <void (*F)()>
void BM_One(benchmark::State& st) {
  for (auto _ : st) F();
}
// The wrapper (side A) and the raw calls (side B) in alternating slices.
template <void (*Wrapper)(), void (*Raw)()>
void BM_WrapperVsRaw(benchmark::State& st) {
  corvex::bench::Alternate(st, Wrapper, Raw);
}

BENCHMARK(BM_One<WrapperSign>)->Name("BM_WrapperSign");
BENCHMARK(BM_One<RawSign>)->Name("BM_RawSign");
BENCHMARK(BM_One<WrapperRecover>)->Name("BM_WrapperRecover");
BENCHMARK(BM_One<RawRecover>)->Name("BM_RawRecover");
BENCHMARK(BM_One<WrapperVerify>)->Name("BM_WrapperVerify");
BENCHMARK(BM_One<RawVerify>)->Name("BM_RawVerify");
// The minimum time becomes part of the reported row name, so changing it here means changing the
// suffix main builds, or the lookup finds nothing and no ratio is printed.
BENCHMARK(BM_WrapperVsRaw<WrapperSign, RawSign>)->Name("BM_SignWrapperVsRaw")->MinTime(1.0);
BENCHMARK(BM_WrapperVsRaw<WrapperRecover, RawRecover>)
    ->Name("BM_RecoverWrapperVsRaw")
    ->MinTime(1.0);
BENCHMARK(BM_WrapperVsRaw<WrapperVerify, RawVerify>)->Name("BM_VerifyWrapperVsRaw")->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions by default; each ratio is the median repetition's.
  return corvex::bench::RunAndReport(
      argc, argv,
      [](const corvex::bench::TimesReporter& t) {
        for (const char* op : {"Sign", "Recover", "Verify"}) {
          const std::string row = std::string("BM_") + op + "WrapperVsRaw/min_time:1.000";
          auto r = t.Counter(row + "_median", "ratio");
          // Without repetitions there is no median row, so the plain row is used.
          if (!r) r = t.Counter(row, "ratio");
          if (r) std::printf("ratio %s wrapper/raw = %.3f (target <= 1.05)\n", op, *r);
        }
      },
      5);
}
