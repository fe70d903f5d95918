// Encode and decode of pubsub RPCs against memcpy of the same bytes, in the same run:
//   - a live slice: one RPC holding one Message of 921,600 bytes of data (target: within
//     2x of memcpy's time);
//   - a control-heavy RPC: IHAVE entries holding 5,000 message IDs of 40 bytes.
// Encode is MarshalTo into a reused buffer, as the frame writer does; Marshal, which also
// allocates, is shown beside it. Decode is Unmarshal into a record, copying every field.
// Each row runs several times with the rows interleaved at random, so that the two sides
// of a ratio alternate on a shared machine; the ratios use each row's fastest repetition.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/times_reporter.h"
#include "relay/network/pubsub/pb/rpc.h"

namespace {

using namespace corvex::relay::network::pubsub::pb;

RPC LiveSlice() {
  RPC r;
  auto m = std::make_shared<Message>();
  m->from = Bytes(38, 0x12);
  m->seqno = Bytes(8, 0x01);
  m->topicIDs = {"0x00000000000000000000000000000000000000aa"};
  m->data = Bytes(921600, 0x47);
  r.publish.push_back(std::move(m));
  return r;
}

RPC ControlHeavy() {
  RPC r;
  r.control.emplace();
  for (int t = 0; t < 10; t++) {
    ControlIHave h;
    h.topicID = "/chat/room" + std::to_string(t);
    for (int i = 0; i < 500; i++)
      h.messageIDs.push_back(std::string(40, static_cast<char>('a' + i % 26)));
    r.control->ihave.push_back(std::move(h));
  }
  r.control->graft.push_back({.topicID = "/chat/room0"});
  r.control->prune.push_back({.topicID = "/chat/room1", .backoff = 60});
  return r;
}

const RPC kLive = LiveSlice();
const Bytes kLiveEnc = kLive.Marshal();
const RPC kControl = ControlHeavy();
const Bytes kControlEnc = kControl.Marshal();

void Memcpy(benchmark::State& st, const Bytes& src) {
  Bytes dst(src.size());
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * src.size()));
}

void EncodeTo(benchmark::State& st, const RPC& r) {
  Bytes buf(r.Size());
  for (auto _ : st) {
    benchmark::DoNotOptimize(r.MarshalTo(buf));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * buf.size()));
}

void Marshal(benchmark::State& st, const RPC& r) {
  for (auto _ : st) benchmark::DoNotOptimize(r.Marshal());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * r.Size()));
}

void Decode(benchmark::State& st, const Bytes& enc) {
  for (auto _ : st) {
    RPC r;
    if (!r.Unmarshal(enc)) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * enc.size()));
}

void BM_LiveMemcpy(benchmark::State& st) { Memcpy(st, kLiveEnc); }
void BM_LiveEncode(benchmark::State& st) { EncodeTo(st, kLive); }
void BM_LiveMarshal(benchmark::State& st) { Marshal(st, kLive); }
void BM_LiveDecode(benchmark::State& st) { Decode(st, kLiveEnc); }
void BM_ControlMemcpy(benchmark::State& st) { Memcpy(st, kControlEnc); }
void BM_ControlEncode(benchmark::State& st) { EncodeTo(st, kControl); }
void BM_ControlMarshal(benchmark::State& st) { Marshal(st, kControl); }
void BM_ControlDecode(benchmark::State& st) { Decode(st, kControlEnc); }

BENCHMARK(BM_LiveMemcpy);
BENCHMARK(BM_LiveEncode);
BENCHMARK(BM_LiveMarshal);
BENCHMARK(BM_LiveDecode);
BENCHMARK(BM_ControlMemcpy);
BENCHMARK(BM_ControlEncode);
BENCHMARK(BM_ControlMarshal);
BENCHMARK(BM_ControlDecode);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  return corvex::bench::RunAndReport(
      static_cast<int>(args.size()), args.data(),
      [](const corvex::bench::TimesReporter& t) {
        auto ratio = [&](const char* a, const char* b) {
          double tb = t.FastestCpu(b);
          return tb > 0 ? t.FastestCpu(a) / tb : 0.0;
        };
        std::printf("\nlive slice RPC: %zu bytes; control-heavy RPC: %zu bytes\n", kLiveEnc.size(),
                    kControlEnc.size());
        for (const char* side : {"Encode", "Marshal", "Decode"}) {
          double r = ratio(("BM_Live" + std::string(side)).c_str(), "BM_LiveMemcpy");
          std::printf("live slice %-7s: %.2fx memcpy's time (target <= 2.00: %s)\n", side, r,
                      r > 0 && r <= 2.0 ? "met" : "NOT met");
        }
        for (const char* side : {"Encode", "Marshal", "Decode"}) {
          std::printf("control-heavy %-7s: %.2fx memcpy's time\n", side,
                      ratio(("BM_Control" + std::string(side)).c_str(), "BM_ControlMemcpy"));
        }
      },
      6);
}
