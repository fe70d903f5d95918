// Throughput of our peer-to-peer host over loopback: one stream and 16 parallel streams between
// two hosts (Noise + yamux), against OpenSSL's ChaCha20-Poly1305 sealing the same bytes in
// Noise-sized frames on this machine. Target: one stream at least half the cipher's speed.
//
// The two sides of each ratio run alternately, one round of each in turn (cipher, streams,
// cipher, streams, ...), so that a shared machine's load weighs on both alike: the streams
// row runs the rounds and reports its own, and the cipher row beside it reports the cipher
// rounds taken between them. Each stream round also counts the context switches of the whole
// process (both hosts) per 64 KiB frame.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/common/target.h"
#include "bench/common/times_reporter.h"
#include "platform/libp2p/host/host.h"
#include "platform/libp2p/host/noise.h"
#include "platform/libp2p/host/transport.h"

using namespace corvex::libp2p;
using namespace corvex::libp2p::host;

namespace {

constexpr char kSink[] = "/bench/sink/1.0.0";
constexpr size_t kPerRound = 64 << 20;
constexpr int kRounds = 8;
constexpr double kFramesPerRound = static_cast<double>(kPerRound) / (kMaxNoisePlaintext - 12);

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

bool SendOne(size_t bytes) {
  auto& p = Hosts();
  auto s = p.a->NewStream(p.b->id(), {kSink});
  if (!s) return false;
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  for (size_t done = 0; done < bytes; done += chunk.size()) {
    if (!(*s)->Write(chunk)) return false;
  }
  uint8_t k;
  return (*s)->CloseWrite() && (*s)->ReadFull({&k, 1});
}

void SendSixteen(size_t bytes) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; i++) ts.emplace_back([bytes] { SendOne(bytes / 16); });
  for (auto& t : ts) t.join();
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The cipher's round: the same bytes sealed by OpenSSL in Noise transport frames (a fresh
// nonce, the frame, its tag), in place.
double CipherRound() {
  static EVP_CIPHER_CTX* ctx = [] {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    uint8_t key[32] = {1};
    EVP_CipherInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, nullptr, 1);
    return c;
  }();
  static std::vector<uint8_t> buf(kMaxNoisePlaintext + 16, 0x5a);
  static uint64_t counter = 0;
  auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < kPerRound; done += kMaxNoisePlaintext) {
    uint8_t nonce[12] = {};
    counter++;
    memcpy(nonce + 4, &counter, 8);
    int len = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1);
    EVP_CipherUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(kMaxNoisePlaintext));
    EVP_CipherFinal_ex(ctx, buf.data() + kMaxNoisePlaintext, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kMaxNoisePlaintext);
    benchmark::DoNotOptimize(buf.data());
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

long ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// Cipher rounds taken between the stream rounds of the row that ran last.
std::vector<double> g_cipher_rounds;

template <typename Fn>
void Alternate(benchmark::State& state, Fn streams) {
  Hosts();
  g_cipher_rounds.clear();
  long switches = 0;
  for (auto _ : state) {
    g_cipher_rounds.push_back(CipherRound());
    long before = ContextSwitches();
    auto start = std::chrono::steady_clock::now();
    streams();
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    switches += ContextSwitches() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerRound));
  state.counters["switches/frame"] =
      static_cast<double>(switches) / (kFramesPerRound * static_cast<double>(state.iterations()));
}

void BM_OneStream(benchmark::State& state) {
  Alternate(state, [] { SendOne(kPerRound); });
}

void BM_SixteenStreams(benchmark::State& state) {
  Alternate(state, [] { SendSixteen(kPerRound); });
}

// Reports the cipher rounds of the stream row just before it.
void BM_CipherBesideStreams(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime(i < g_cipher_rounds.size() ? g_cipher_rounds[i] : 0);
    i++;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerRound));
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
  for (auto _ : state) {
    for (size_t done = 0; done < kPerRound; done += chunk.size()) (void)c->Write(chunk);
  }
  (void)c->CloseWrite();
  sink.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerRound));
}

BENCHMARK(BM_OneStream)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CipherBesideStreams)
    ->Name("BM_CipherBesideOneStream")
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixteenStreams)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CipherBesideStreams)
    ->Name("BM_CipherBesideSixteenStreams")
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    // Every row moves the same bytes, so the ratio of speeds is the inverse ratio of times.
    auto ratio = [&](const char* streams, const char* cipher) {
      auto s = t.Time(streams), c = t.Time(cipher);
      return s && c && *s > 0 ? *c / *s : 0.0;
    };
    corvex::bench::PrintTarget("one stream / ChaCha20-Poly1305",
                               ratio("BM_OneStream/iterations:8/manual_time",
                                     "BM_CipherBesideOneStream/iterations:8/manual_time"),
                               corvex::bench::AtLeast(0.5));
    std::printf("16 streams / ChaCha20-Poly1305 = %.2f (reference, no target)\n",
                ratio("BM_SixteenStreams/iterations:8/manual_time",
                      "BM_CipherBesideSixteenStreams/iterations:8/manual_time"));
  });
}
