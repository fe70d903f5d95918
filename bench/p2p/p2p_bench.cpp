// Throughput of our peer-to-peer host over loopback: one stream and 16 parallel streams between
// two hosts (Noise + yamux), next to plain TCP and to OpenSSL's ChaCha20-Poly1305 on this
// machine, all measured in this run. Target: one stream at least half the cipher's speed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/libp2p/host/host.h"
#include "platform/libp2p/host/noise.h"
#include "platform/libp2p/host/transport.h"

using namespace corvex::libp2p;
using namespace corvex::libp2p::host;

namespace {

constexpr char kSink[] = "/bench/sink/1.0.0";
constexpr size_t kPerStream = 64 << 20;

std::atomic<double> g_cipher{0}, g_one{0}, g_sixteen{0}, g_tcp{0};

struct Pair {
  std::unique_ptr<Host> a, b;
  Pair() {
    auto make = [] {
      HostOptions o{*crypto::PrivateKey::Generate(crypto::KeyType::kEd25519),
                    {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}};
      o.log = [](const std::string&) {};
      auto h = std::make_unique<Host>(std::move(o));
      (void)h->Start();
      h->SetStreamHandler(kSink, [](std::shared_ptr<YamuxStream> s, const PeerId&) {
        std::vector<uint8_t> buf(1 << 16);
        while (true) {
          auto n = s->Read(buf);
          if (!n || *n == 0) break;
        }
        uint8_t k = 'k';
        (void)s->Write({&k, 1});
        (void)s->CloseWrite();
      });
      return h;
    };
    a = make();
    b = make();
    (void)a->Connect(*Multiaddr::Parse(b->Addrs()[0].ToString() + "/p2p/" + b->id().ToString()));
    a->WaitIdentified(b->id(), std::chrono::seconds(5));
  }
};

Pair& Hosts() {
  static Pair p;
  return p;
}

void SendOne(size_t bytes) {
  auto& p = Hosts();
  auto s = p.a->NewStream(p.b->id(), {kSink});
  if (!s) return;
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  for (size_t done = 0; done < bytes; done += chunk.size()) (void)(*s)->Write(chunk);
  (void)(*s)->CloseWrite();
  uint8_t k;
  (void)(*s)->ReadFull({&k, 1});
}

void BM_ChaCha20Poly1305(benchmark::State& state) {
  CipherState cs;
  uint8_t key[32] = {1};
  cs.SetKey(key);
  std::vector<uint8_t> plain(kMaxNoisePlaintext, 0x5a), out;
  out.reserve(plain.size() + 16);
  for (auto _ : state) {
    out.clear();
    (void)cs.Encrypt({}, plain, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
  g_cipher = static_cast<double>(state.iterations() * plain.size());
  state.counters["MBps"] = benchmark::Counter(static_cast<double>(state.iterations() * plain.size()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_PlainTcp(benchmark::State& state) {
  auto l = *ListenTcp(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
  std::thread sink([&] {
    auto c = l->Accept();
    if (!c) return;
    std::vector<uint8_t> buf(1 << 16);
    while (true) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
    }
  });
  auto c = *DialTcp(ToMultiaddr(l->addr()), std::chrono::seconds(5));
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  for (auto _ : state) (void)c->Write(chunk);
  (void)c->CloseWrite();
  sink.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  state.counters["MBps"] = benchmark::Counter(static_cast<double>(state.iterations() * chunk.size()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_OneStream(benchmark::State& state) {
  Hosts();
  for (auto _ : state) SendOne(kPerStream);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerStream));
  state.counters["MBps"] = benchmark::Counter(static_cast<double>(state.iterations() * kPerStream) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_SixteenStreams(benchmark::State& state) {
  Hosts();
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; i++) ts.emplace_back([] { SendOne(kPerStream / 16); });
    for (auto& t : ts) t.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerStream));
  state.counters["MBps"] = benchmark::Counter(static_cast<double>(state.iterations() * kPerStream) / 1e6,
                                              benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ChaCha20Poly1305)->UseRealTime();
BENCHMARK(BM_PlainTcp)->UseRealTime();
BENCHMARK(BM_OneStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixteenStreams)->UseRealTime()->Unit(benchmark::kMillisecond);

// Collects the measured rates to print the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      double rate = r.counters.count("MBps") ? static_cast<double>(r.counters.at("MBps")) : 0;
      std::string n = r.benchmark_name();
      if (n.find("ChaCha") != std::string::npos) cipher = rate;
      if (n.find("PlainTcp") != std::string::npos) tcp = rate;
      if (n.find("OneStream") != std::string::npos) one = rate;
      if (n.find("SixteenStreams") != std::string::npos) sixteen = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double cipher = 0, tcp = 0, one = 0, sixteen = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (rep.cipher > 0) {
    std::printf("one stream / ChaCha20-Poly1305 = %.2f (target >= 0.50); 16 streams / cipher = %.2f; "
                "one stream / plain TCP = %.2f\n",
                rep.one / rep.cipher, rep.sixteen / rep.cipher, rep.tcp > 0 ? rep.one / rep.tcp : 0.0);
  }
  return 0;
}
