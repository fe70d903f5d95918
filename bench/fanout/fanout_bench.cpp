// Bytes per viewer on twenty real programs: one flarn program takes an ffmpeg broadcast
// (640x360 at 25 fps, a key frame every 2 s) and twenty flarn viewers join its stream, each
// program in a network namespace of its own on one bridge, with a local stream directory
// and otherwise default settings (tests/flarn/fanout_test_util.h). Figures:
//   bytes/payload  per viewer, the bytes its interface received during the broadcast, less
//                  its idle rate (measured over 20 s before the broadcast, overlay standing,
//                  stream joined) times the broadcast's length, over the bytes of stream
//                  messages the publisher published; mean, lowest and highest over the
//                  viewers (target: at most 1.05, the highest);
//   idle_Bps       the viewers' mean idle traffic, bytes per second.
// Two rows: the default settings (the DHT in automatic mode, which stays a client on these
// private addresses), and every node a DHT server (`network.dht_server`).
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

    std::vector<uint64_t> idle0(kViewers), rx0(kViewers);
    for (size_t i = 0; i < kViewers; i++) idle0[i] = f.RxBytes(i);
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(kIdle);
    const double idle_seconds = Seconds(Clock::now() - idle_start);
    for (size_t i = 0; i < kViewers; i++) rx0[i] = f.RxBytes(i);

    std::printf("load before the broadcast: %s\n", Load().c_str());
    const auto start = Clock::now();
    f.Broadcast(kBroadcastSeconds);
    std::this_thread::sleep_for(std::chrono::seconds(kBroadcastSeconds) + 10s);
    f.EndBroadcast();
    const double seconds = Seconds(Clock::now() - start);
    const uint64_t published = f.PublishedBytes();
    std::printf("load after the broadcast: %s\n", Load().c_str());
    if (published == 0) return st.SkipWithError("nothing was published");

    std::vector<double> ratios, idle;
    for (size_t i = 0; i < kViewers; i++) {
      const double rate = static_cast<double>(rx0[i] - idle0[i]) / idle_seconds;
      const double rx = static_cast<double>(f.RxBytes(i) - rx0[i]) - rate * seconds;
      ratios.push_back(rx / static_cast<double>(published));
      idle.push_back(rate);
    }
    st.counters["payload_bytes"] = static_cast<double>(published);
    st.counters["bytes_per_payload_mean"] =
        std::accumulate(ratios.begin(), ratios.end(), 0.0) / static_cast<double>(ratios.size());
    st.counters["bytes_per_payload_min"] = *std::min_element(ratios.begin(), ratios.end());
    st.counters["bytes_per_payload_max"] = *std::max_element(ratios.begin(), ratios.end());
    st.counters["idle_Bps"] =
        std::accumulate(idle.begin(), idle.end(), 0.0) / static_cast<double>(idle.size());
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
          "highest %.3f; idle %.0f B/s per viewer\n",
          what.c_str(), kViewers, get("bytes_per_payload_mean"), get("bytes_per_payload_min"),
          get("bytes_per_payload_max"), get("idle_Bps"));
      corvex::bench::PrintTarget(("highest bytes per viewer / payload, " + what).c_str(),
                                 get("bytes_per_payload_max"), corvex::bench::AtMost(1.05));
    }
  });
}
