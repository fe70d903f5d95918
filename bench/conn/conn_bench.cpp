// Throughput of the encrypted channel connection between two endpoints over loopback,
// against the floor of its cryptography: OpenSSL's AES-128-CTR over each frame's header
// and padded body, plus the Keccak MAC cost of the same bytes (OpenSSL's SHA3-256, the
// same permutation and rate; see FloorRound). Target: the connection at least half the
// floor's speed.
//
// The two sides alternate within one row, round after round (floor, connection, floor,
// connection, ...), so that a shared machine's load weighs on both alike: the connection
// row times its own rounds, and the floor row beside it reports the floor rounds taken
// between them. Messages of 64 KiB go out on eleven channels at once, cut into 1024-byte
// packets, one frame each; the connections run with the messenger's settings.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "bench/common/times_reporter.h"
#include "chain/crypto/keys/keys.h"
#include "chain/p2p/connection/connection.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

using namespace corvex;
using namespace corvex::p2p::connection;

namespace {

constexpr size_t kMessage = 64 << 10;
constexpr size_t kPerRound = 32 << 20;
constexpr int kRounds = 8;
constexpr size_t kMessagesPerRound = kPerRound / kMessage;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Endpoints {
  std::unique_ptr<Connection> a, b;
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;  // messages at b

  Endpoints() {
    auto l = *net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
    auto d = *net::Dial(sync::Context(), "127.0.0.1", l->addr().port, std::chrono::seconds(10));
    auto acc = *l->Accept();
    auto ka = crypto::GenerateKeyPair()->first, kb = crypto::GenerateKeyPair()->first;
    a = Connection::CreateConnection(std::move(d), GetDefaultConnectionConfig());
    b = Connection::CreateConnection(std::move(acc), GetDefaultConnectionConfig());
    {
      sync::TaskGroup t;
      t.Go([&] { (void)b->DoEncHandshake(kb, ka.PublicKey()); });
      if (!a->DoEncHandshake(ka, kb.PublicKey())) std::abort();
    }
    // The receiver hands on only the size: the transport is what is measured.
    b->SetMessageParser([](common::ChannelIDEnum ch, std::span<const uint8_t> bytes) {
      return Expected<p2p::types::Message>(p2p::types::Message{"", ch, bytes.size()});
    });
    b->SetReceiveHandler([this](const p2p::types::Message&) {
      std::lock_guard<std::mutex> lock(mu);
      received++;
      cv.notify_all();
      return Status{};
    });
    a->Start(sync::Context());
    b->Start(sync::Context());
  }

  // Sends one round's bytes and waits until the far end has them all.
  void Round() {
    static const rlp::RawValue msg(std::vector<uint8_t>(kMessage, 0x5a));
    size_t target;
    {
      std::lock_guard<std::mutex> lock(mu);
      target = received + kMessagesPerRound;
    }
    size_t i = 0;
    for (size_t sent = 0; sent < kMessagesPerRound; i++) {
      auto ch = common::kConnectionChannelIDs[i % common::kConnectionChannelIDs.size()];
      if (ch == common::ChannelIDPing) continue;
      if (!a->EnqueueMessage(ch, msg)) std::abort();
      sent++;
    }
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return received >= target; });
  }
};

Endpoints& Pair() {
  static Endpoints* e = new Endpoints;
  return *e;
}

// The floor: the cipher and MAC work of the frames that carry one round's bytes, with
// nothing else. A full packet's RLP is 1024 + 8 bytes, padded to a 1040-byte body. Per
// frame the key stream covers the 16-byte header and the body, plus the two blocks that
// the MAC steps encrypt; the Keccak sponge absorbs the body and the two 16-byte MAC
// inputs, and its five digests cost one permutation each, counted here as five more
// 136-byte blocks absorbed into one running SHA3-256 state.
double FloorRound() {
  static EVP_CIPHER_CTX* aes = [] {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    uint8_t key[16] = {1}, iv[16] = {};
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key, iv);
    return c;
  }();
  static EVP_MD* sha3 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  static EVP_MD_CTX* md = EVP_MD_CTX_new();
  constexpr size_t kBody = 1040;
  constexpr size_t kCipherBytes = 16 + kBody + 2 * 16;
  constexpr size_t kMacBytes = kBody + 2 * 16 + 5 * 136;
  static std::vector<uint8_t> buf(kMacBytes, 0x5a);
  uint8_t digest[32];
  unsigned n = 0;
  auto start = std::chrono::steady_clock::now();
  EVP_DigestInit_ex(md, sha3, nullptr);
  for (size_t done = 0; done < kPerRound; done += maxPayloadSize) {
    int len = 0;
    EVP_EncryptUpdate(aes, buf.data(), &len, buf.data(), static_cast<int>(kCipherBytes));
    EVP_DigestUpdate(md, buf.data(), kMacBytes);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_DigestFinal_ex(md, digest, &n);
  benchmark::DoNotOptimize(digest);
  return Seconds(std::chrono::steady_clock::now() - start);
}

std::vector<double> g_floor_rounds;

void BM_Connection(benchmark::State& state) {
  auto& p = Pair();
  g_floor_rounds.clear();
  for (auto _ : state) {
    g_floor_rounds.push_back(FloorRound());
    auto start = std::chrono::steady_clock::now();
    p.Round();
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerRound));
}

void BM_FloorBesideConnection(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime(i < g_floor_rounds.size() ? g_floor_rounds[i] : 0);
    i++;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerRound));
}

BENCHMARK(BM_Connection)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorBesideConnection)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    auto c = t.Time("BM_Connection/iterations:8/manual_time");
    auto f = t.Time("BM_FloorBesideConnection/iterations:8/manual_time");
    // Both rows move the same bytes, so the ratio of speeds is the inverse ratio of times.
    std::printf("connection / (AES-128-CTR + Keccak MAC) = %.2f (target >= 0.50)\n",
                c && f && *c > 0 ? *f / *c : 0.0);
  });
}
