// A log line below the logger's level must cost under 50 ns and format nothing: hot
// paths (sync, p2p) carry debug lines that run at info level. The limit is the peer
// here; each below-level case prints its ratio to it, and a value whose formatting
// would be counted shows that nothing was formatted. Enabled lines are measured for
// scale.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "bench/common/times_reporter.h"
#include "chain/log/logger.h"

namespace {

using namespace corvex::log;

constexpr double kLimitNs = 50;
std::atomic<long> formatted{0};

struct Counted {
  int v;
};

class Discard : public Output {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
  bool IsTerminal() const override { return false; }
};

Entry MakeLogger(Level level) {
  auto f = NewModuleFormatter();
  return Entry(std::make_shared<Logger>(std::make_shared<Discard>(), f, level))
      .WithField("prefix", "sync");
}

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    formatted++;
    return fmt::formatter<int>::format(c.v, ctx);
  }
};

namespace {

void BM_BelowLevelFields(benchmark::State& state) {
  Entry log = MakeLogger(Level::kInfo);
  std::string peer = "16Uiu2HAmPeerIdentifierText";
  formatted = 0;
  int64_t height = 0;
  for (auto _ : state) {
    Counted c{static_cast<int>(height)};
    log.Debug("imported block", {{"height", height}, {"peer", peer}, {"record", c}});
    height++;
  }
  state.counters["formatted"] = static_cast<double>(formatted.load());
}
BENCHMARK(BM_BelowLevelFields)->Unit(benchmark::kNanosecond);

void BM_BelowLevelFormat(benchmark::State& state) {
  Entry log = MakeLogger(Level::kInfo);
  std::string peer = "16Uiu2HAmPeerIdentifierText";
  formatted = 0;
  int64_t height = 0;
  for (auto _ : state) {
    log.Debugf("imported block {} from {} ({})", height, peer, Counted{1});
    height++;
  }
  state.counters["formatted"] = static_cast<double>(formatted.load());
}
BENCHMARK(BM_BelowLevelFormat)->Unit(benchmark::kNanosecond);

void BM_EnabledLine(benchmark::State& state) {
  Entry log = MakeLogger(Level::kInfo);
  std::string peer = "16Uiu2HAmPeerIdentifierText";
  int64_t height = 0;
  for (auto _ : state) {
    log.Info("imported block", {{"height", height}, {"peer", peer}});
    height++;
  }
}
BENCHMARK(BM_EnabledLine)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  // Each below-level case against the limit, after the usual table.
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    for (const char* name : {"BM_BelowLevelFields", "BM_BelowLevelFormat"}) {
      auto ns = t.Time(name);  // in the run's unit, nanoseconds here
      if (!ns) continue;
      double fmt_count = t.Counter(name, "formatted").value_or(-1);
      std::fputs(fmt::format("{}: {:.2f} ns per line, limit {:.0f} ns, ratio {:.3f} ({}), "
                             "values formatted: {}\n",
                             name, *ns, kLimitNs, *ns / kLimitNs,
                             *ns < kLimitNs ? "met" : "NOT met", fmt_count)
                     .c_str(),
                 stdout);
    }
  });
}
