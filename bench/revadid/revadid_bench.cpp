// The live tree against the mesh: one owner and twenty viewers, each a real host of our
// stack on 127.0.0.1, carry the same live slices once over the tree-push router and once
// over the GossipSub mesh, on the same topology (every viewer dials the owner and up to
// four earlier viewers). Figures per side:
//   bytes/payload  bytes that reached each viewer's sockets (framing, encryption, control
//                  traffic and duplicates included) over the payload bytes it had to get,
//                  the mean over viewers (target for the tree: at most 1.05);
//   ms_to_last     milliseconds from a publish to the last viewer's delivery, the mean
//                  over the messages;
//   delivered      the share of (message, viewer) pairs delivered within 10 s.
// The mesh is the anchor. Each iteration runs one round of each side, the order swapped
// from one iteration to the next, so a burst of load weighs on both alike.
//
// A round publishes three segments of 2,000,000 bytes as the media server slices them
// (921,600 + 921,600 + 156,800), one slice at least every 100 ms, each after the previous
// one reached every viewer. Counts are read 500 ms after the last delivery, so that
// duplicates still on the way are in them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/times_reporter.h"
#include "platform/libp2p/host/host.h"
#include "relay/network/pubsub/gossipsub.h"
#include "relay/network/pubsub/live_engine_test_util.h"
#include "relay/network/pubsub/revadid.h"
#include "relay/network/pubsub/topic.h"

namespace {

using namespace corvex;
using namespace corvex::relay::network::pubsub;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kViewers = 20;
constexpr int kIterations = 6;
constexpr char kStream[] = "0xbenchowner";
constexpr size_t kSlices[] = {921600, 921600, 156800, 921600, 921600,
                              156800, 921600, 921600, 156800};
constexpr auto kPace = 100ms;
constexpr auto kDeliveryLimit = 10s;
constexpr auto kSettle = 500ms;

// Arrival times of numbered messages at the viewers.
class Arrivals {
 public:
  void Got(uint64_t n) {
    std::lock_guard lock(mu_);
    auto& a = seen_[n];
    a.count++;
    a.last = Clock::now();
    cv_.notify_all();
  }
  // Waits until `viewers` viewers have message n (or the limit passes); its last arrival.
  std::pair<int, Clock::time_point> Wait(uint64_t n, int viewers, Clock::duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return seen_[n].count >= viewers; });
    return {seen_[n].count, seen_[n].last};
  }

 private:
  struct Arrival {
    int count = 0;
    Clock::time_point last;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Arrival> seen_;
};

// Message number: the first eight bytes of the data, big-endian.
std::vector<uint8_t> Payload(uint64_t n, size_t size) {
  std::vector<uint8_t> d(size);
  std::mt19937 rng(static_cast<uint32_t>(n));
  for (size_t i = 8; i < size; i += 4) d[i] = static_cast<uint8_t>(rng());
  for (int i = 0; i < 8; i++) d[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return d;
}
uint64_t NumberOf(const Message& m) {
  auto d = m->GetData();
  uint64_t n = 0;
  for (size_t i = 0; i < 8 && i < d.size(); i++) n = n << 8 | d[i];
  return n;
}

std::unique_ptr<libp2p::host::Host> StartHost() {
  libp2p::host::HostOptions o{
      *libp2p::crypto::PrivateKey::Generate(libp2p::crypto::KeyType::kEd25519),
      {*libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")},
      "corvex/0.1.0",
      "ipfs/0.1.0",
      [](const std::string&) {}};
  auto h = std::make_unique<libp2p::host::Host>(std::move(o));
  if (auto st = h->Start(); !st) {
    std::fprintf(stderr, "host: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  return h;
}

libp2p::Multiaddr FullAddr(const libp2p::host::Host& h) {
  return *libp2p::Multiaddr::Parse(h.Addrs()[0].ToString() + "/p2p/" + h.id().ToString());
}

// A host with one instance on it; viewers subscribe and report arrivals.
struct Node : testutil::EngineOnHost {
  enum Kind { kTree, kMesh };
  Node(Kind kind, const std::string& owned) {
    std::vector<Option> opts{WithMessageSigning(false), WithStrictSignatureVerification(false)};
    auto st = Start(
        StartHost(),
        [&](const sync::Context& c, libp2p::host::Host* h) -> Expected<std::unique_ptr<PubSub>> {
          if (kind == kMesh) return NewGossipSub(c, h, opts);
          tree = std::make_shared<RevaDidRouter>(owned);
          return NewRevaDidWith(c, h, tree, opts);
        },
        kStream);
    if (!st) {
      std::fprintf(stderr, "engine: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }

  void Watch(Arrivals* arrivals) {
    auto st = EngineOnHost::Watch([arrivals](const Message& m) { arrivals->Got(NumberOf(m)); });
    if (!st) {
      std::fprintf(stderr, "subscriber: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }
  bool HasParent() {
    if (!tree) return true;
    auto ch = std::make_shared<sync::Chan<bool>>(1);
    if (!ps->eval([this, ch] { ch->TrySend(!tree->parent(kStream).empty()); })) return false;
    return ch->RecvFor(sync::Context(), 30s).value_or(false);
  }

  std::shared_ptr<RevaDidRouter> tree;
};

struct RoundResult {
  double bytes_per_payload = 0, max_bytes_per_payload = 0, ms_to_last = 0, delivered = 0;
  double seconds = 0;
};

// One side: an owner and its viewers, connected alike on both sides.
class Side {
 public:
  Side(Node::Kind kind, const char* name) : name_(name) {
    owner_ = std::make_unique<Node>(kind, kStream);
    std::mt19937 rng(7);
    for (int i = 0; i < kViewers; i++) {
      auto v = std::make_unique<Node>(kind, "0xviewer" + std::to_string(i));
      v->Watch(&arrivals_);
      if (!v->host->Connect(FullAddr(*owner_->host))) {
        std::fprintf(stderr, "%s: viewer %d cannot dial the owner\n", name_, i);
        std::exit(1);
      }
      for (int k = 0; k < 4 && i > 0; k++) {
        (void)v->host->Connect(FullAddr(*viewers_[rng() % viewers_.size()]->host));
      }
      viewers_.push_back(std::move(v));
    }
    // Small messages until every viewer is in the tree (or, on the mesh, receives them).
    auto ready_by = Clock::now() + 90s;
    for (;;) {
      uint64_t n = next_++;
      Publish(Payload(n, 64));
      bool all = arrivals_.Wait(n, kViewers, 1s).first == kViewers;
      for (auto& v : viewers_) all = all && v->HasParent();
      if (all) break;
      if (Clock::now() > ready_by) {
        std::fprintf(stderr, "%s: the viewers were not all reached within 90 s\n", name_);
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  RoundResult Round() {
    std::vector<uint64_t> before;
    for (auto& v : viewers_) before.push_back(v->host->TotalTraffic().read);
    RoundResult r;
    size_t payload = 0;
    int pairs = 0;
    auto start = Clock::now();
    auto next_at = start;
    for (size_t size : kSlices) {
      std::this_thread::sleep_until(next_at);
      uint64_t n = next_++;
      auto data = Payload(n, size);
      auto t0 = Clock::now();
      next_at = t0 + kPace;
      Publish(data);
      auto [count, last] = arrivals_.Wait(n, kViewers, kDeliveryLimit);
      pairs += count;
      payload += size;
      r.ms_to_last += std::chrono::duration<double, std::milli>(last - t0).count();
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(kSettle);
    for (size_t i = 0; i < viewers_.size(); i++) {
      double ratio = static_cast<double>(viewers_[i]->host->TotalTraffic().read - before[i]) /
                     static_cast<double>(payload);
      r.bytes_per_payload += ratio / kViewers;
      r.max_bytes_per_payload = std::max(r.max_bytes_per_payload, ratio);
    }
    r.ms_to_last /= std::size(kSlices);
    r.delivered = static_cast<double>(pairs) / (kViewers * std::size(kSlices));
    return r;
  }

 private:
  void Publish(const std::vector<uint8_t>& data) {
    if (auto st = owner_->topic->Publish(sync::Context(), data); !st) {
      std::fprintf(stderr, "%s: publish: %s\n", name_, st.error().message().c_str());
    }
  }

  const char* name_;
  Arrivals arrivals_;
  uint64_t next_ = 1;
  std::unique_ptr<Node> owner_;
  std::vector<std::unique_ptr<Node>> viewers_;
};

void Add(RoundResult& sum, const RoundResult& r) {
  sum.bytes_per_payload += r.bytes_per_payload / kIterations;
  sum.max_bytes_per_payload = std::max(sum.max_bytes_per_payload, r.max_bytes_per_payload);
  sum.ms_to_last += r.ms_to_last / kIterations;
  sum.delivered += r.delivered / kIterations;
}

void BM_TreeBesideMesh(benchmark::State& state) {
  Side tree(Node::kTree, "tree");
  Side mesh(Node::kMesh, "mesh");
  RoundResult t, m;
  int i = 0;
  for (auto _ : state) {
    RoundResult rt, rm;
    if (i++ % 2 == 0) {
      rt = tree.Round();
      rm = mesh.Round();
    } else {
      rm = mesh.Round();
      rt = tree.Round();
    }
    Add(t, rt);
    Add(m, rm);
    state.SetIterationTime(rt.seconds);
  }
  state.counters["tree_bytes/payload"] = t.bytes_per_payload;
  state.counters["tree_max_bytes/payload"] = t.max_bytes_per_payload;
  state.counters["tree_ms_to_last"] = t.ms_to_last;
  state.counters["tree_delivered"] = t.delivered;
  state.counters["mesh_bytes/payload"] = m.bytes_per_payload;
  state.counters["mesh_max_bytes/payload"] = m.max_bytes_per_payload;
  state.counters["mesh_ms_to_last"] = m.ms_to_last;
  state.counters["mesh_delivered"] = m.delivered;
}

BENCHMARK(BM_TreeBesideMesh)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& r) {
    const std::string row = "BM_TreeBesideMesh/iterations:6/manual_time";
    auto get = [&](const char* key) { return r.Counter(row, key).value_or(0); };
    double tree = get("tree_bytes/payload"), mesh = get("mesh_bytes/payload");
    std::printf(
        "bytes received per viewer / payload: tree %.3f (target <= 1.05, %s), mesh %.3f; "
        "mesh / tree = %.2f\n",
        tree, tree > 0 && tree <= 1.05 ? "met" : "not met", mesh, tree > 0 ? mesh / tree : 0.0);
    double tree_ms = get("tree_ms_to_last"), mesh_ms = get("mesh_ms_to_last");
    std::printf(
        "publish to last viewer: tree %.1f ms, mesh %.1f ms (mesh / tree = %.2f); "
        "delivered: tree %.4f, mesh %.4f\n",
        tree_ms, mesh_ms, tree_ms > 0 ? mesh_ms / tree_ms : 0.0, get("tree_delivered"),
        get("mesh_delivered"));
  });
}
