// Bytes per viewer on twenty real programs: one flarn program takes an ffmpeg broadcast
// (640x360 at 25 fps, a key frame every 2 s) and twenty flarn viewers join its stream, each
// program in a network namespace of its own on one bridge, with a local stream directory
// and otherwise default settings (tests/flarn/fanout_test_util.h). Figures:
//   bytes/payload  per viewer, the bytes its interface received during the broadcast, less
//                  its idle rate times the broadcast's length, over the bytes of stream
//                  messages the publisher published; mean, lowest and highest over the
//                  viewers (target: at most 1.05, the highest). The idle rate is measured
//                  over 20 s once the live caches have emptied after the broadcast (60 s
//                  after their newest message, so that no IHAVE gossip is left), the tree
//                  standing: the gossip and control traffic of the broadcast count;
//   idle_before_Bps, idle_after_Bps
//                  the viewers' mean idle traffic in bytes per second, over 20 s before the
//                  broadcast (overlay standing, stream joined, no viewer with a parent yet,
//                  so each one searches for the stream's topic once a second) and after it.
// Two rows: the default settings (the DHT in automatic mode, which stays a client on these
// private addresses, so searches end at once), and every node a DHT server
// (`network.dht_server`), where each search is a lookup among twenty-one servers.
// The machine's load average is printed beside the figures. Needs ffmpeg and network
// namespaces (root); skips otherwise.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/common/target.h"
#include "bench/common/times_reporter.h"
#include "relay/network/pubsub/revadid.h"
#include "tests/flarn/fanout_test_util.h"

namespace {

using namespace std::chrono_literals;
using corvex::flarn_test::Clock;
using corvex::flarn_test::Fanout;

constexpr int kViewers = 20;
constexpr auto kIdle = 20s;
constexpr int kBroadcastSeconds = 90;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Load() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
}

void BM_FanoutBytesPerViewer(benchmark::State& st) {
  const bool dht_servers = st.range(0) == 1;
  st.SetLabel(dht_servers ? "every node a DHT server" : "default settings");
  for (auto _ : st) {
    corvex::testkit::TempDir root;
    Fanout f(kViewers, root.path(),
             dht_servers ? std::vector<std::string>{"FLARN_NETWORK_DHT_SERVER=true"}
                         : std::vector<std::string>{});
    f.Start();
    if (::testing::Test::HasFatalFailure()) return st.SkipWithError("the programs did not start");
    f.Join();
    if (::testing::Test::HasFatalFailure()) return st.SkipWithError("a viewer did not join");
    const auto reported = Clock::now() + 60s;
    while (f.registry().Nodes() < kViewers && Clock::now() < reported)
      std::this_thread::sleep_for(200ms);
    std::this_thread::sleep_for(5s);

    // What every viewer received over 20 s, per second.
    auto idle_rates = [&] {
      std::vector<uint64_t> at(kViewers);
      for (size_t i = 0; i < kViewers; i++) at[i] = f.RxBytes(i);
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(kIdle);
      const double secs = Seconds(Clock::now() - t0);
      std::vector<double> rate(kViewers);
      for (size_t i = 0; i < kViewers; i++)
        rate[i] = static_cast<double>(f.RxBytes(i) - at[i]) / secs;
      return rate;
    };
    const auto idle_before = idle_rates();
    std::vector<uint64_t> rx0(kViewers);
    for (size_t i = 0; i < kViewers; i++) rx0[i] = f.RxBytes(i);

    std::printf("load before the broadcast: %s\n", Load().c_str());
    const auto start = Clock::now();
    f.Broadcast(kBroadcastSeconds);
    std::this_thread::sleep_for(std::chrono::seconds(kBroadcastSeconds) + 10s);
    f.EndBroadcast();
    const double seconds = Seconds(Clock::now() - start);
    std::vector<uint64_t> rx1(kViewers);
    for (size_t i = 0; i < kViewers; i++) rx1[i] = f.RxBytes(i);
    const uint64_t published = f.Published().bytes;
    std::printf("load after the broadcast: %s\n", Load().c_str());
    if (published == 0) return st.SkipWithError("nothing was published");
    // The live caches empty 60 s after their newest message; gossip stops with them.
    std::this_thread::sleep_for(corvex::relay::network::pubsub::RevaDidCacheTTL + 5s);
    const auto idle_after = idle_rates();

    std::vector<double> ratios;
    for (size_t i = 0; i < kViewers; i++) {
      const double rx = static_cast<double>(rx1[i] - rx0[i]) - idle_after[i] * seconds;
      ratios.push_back(rx / static_cast<double>(published));
      std::printf("viewer %zu: %.3f\n", i, ratios.back());
    }
    auto mean = [](const std::vector<double>& v) {
      return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    st.counters["payload_bytes"] = static_cast<double>(published);
    st.counters["bytes_per_payload_mean"] = mean(ratios);
    st.counters["bytes_per_payload_min"] = *std::min_element(ratios.begin(), ratios.end());
    st.counters["bytes_per_payload_max"] = *std::max_element(ratios.begin(), ratios.end());
    st.counters["idle_before_Bps"] = mean(idle_before);
    st.counters["idle_after_Bps"] = mean(idle_after);
  }
}
BENCHMARK(BM_FanoutBytesPerViewer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (!corvex::testkit::HaveProgram("ffmpeg")) {
    std::printf("skipped: ffmpeg is needed\n");
    return 0;
  }
  if (auto why = corvex::testkit::NetnsUnavailable()) {
    std::printf("skipped: no network namespaces: %s\n", why->c_str());
    return 0;
  }
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    for (const char* arg : {"0", "1"}) {
      const std::string row = std::string("BM_FanoutBytesPerViewer/") + arg + "/iterations:1";
      auto get = [&](const char* key) { return t.Counter(row, key).value_or(0); };
      const std::string what = arg[0] == '0' ? "defaults" : "DHT servers";
      std::printf(
          "%s: bytes per viewer / payload over %d viewers: mean %.3f, lowest %.3f, "
          "highest %.3f; idle per viewer %.0f B/s before the broadcast, "
          "%.0f B/s after\n",
          what.c_str(), kViewers, get("bytes_per_payload_mean"), get("bytes_per_payload_min"),
          get("bytes_per_payload_max"), get("idle_before_Bps"), get("idle_after_Bps"));
      corvex::bench::PrintTarget(("highest bytes per viewer / payload, " + what).c_str(),
                                 get("bytes_per_payload_max"), corvex::bench::AtMost(1.05));
    }
  });
}
