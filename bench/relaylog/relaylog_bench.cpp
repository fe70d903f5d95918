// The relay node's named loggers on their two hot paths.
//
// Below level: the default `log` setting puts "Pubsub" at debug and the rest at error, so
// most debug and info lines of the media path and the routers are below level. Such a
// line must cost under 50 ns and format nothing; the limit is the peer, and the final
// lines give the ratio and the count of values formatted.
//
// GELF: with `remote_log` on, every written line is turned into a GELF message, gzipped
// at the fastest level and sent over UDP on the logging thread. The peer is zlib itself:
// level-1 gzip of the same message bytes with a reused stream, which is the least any
// sender must spend. BM_GelfVersusZlib runs a whole log call (console and ring off, the
// collector a socket on 127.0.0.1) and the bare compression in alternating slices, so
// that the machine's load weighs on both alike; the target is a ratio within 1.5.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "relay/common/config_defaults.h"
#include "relay/common/graylog_backend.h"
#include "relay/common/logger.h"
#include "relay/common/setup_log.h"

namespace {

using namespace corvex::relay::common;

constexpr double kBelowLevelLimitNs = 50;
constexpr double kGelfTarget = 1.5;
std::atomic<long> formatted{0};

struct Counted {
  int v;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    formatted++;
    return fmt::formatter<int>::format(c.v, ctx);
  }
};

namespace {

const Logger kPubsub("Pubsub");
const Logger kMedia("Media");

void BM_BelowLevelFormatted(benchmark::State& state) {
  SetLoggerLevel("Media", Level::kError);
  std::string peer = "QmPWR4jUykSn9J8LdnZdZBGa1qVCvp1sbspudnvUGBy97r";
  formatted = 0;
  int n = 0;
  for (auto _ : state) {
    kMedia.Debugf("slice {} of {} from {}", n, Counted{n}, peer);
    n++;
  }
  state.counters["formatted"] = static_cast<double>(formatted.load());
}
BENCHMARK(BM_BelowLevelFormatted)->Unit(benchmark::kNanosecond);

void BM_BelowLevelPlain(benchmark::State& state) {
  SetLoggerLevel("Media", Level::kError);
  formatted = 0;
  int n = 0;
  for (auto _ : state) {
    kMedia.Info("segment ", n, " ", Counted{n});
    n++;
  }
  state.counters["formatted"] = static_cast<double>(formatted.load());
}
BENCHMARK(BM_BelowLevelPlain)->Unit(benchmark::kNanosecond);

// Level-1 gzip with one reused stream: the peer.
class Zlib1 {
 public:
  Zlib1() { deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }
  ~Zlib1() { deflateEnd(&z_); }
  size_t Compress(const std::string& in) {
    deflateReset(&z_);
    out_.resize(deflateBound(&z_, in.size()));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    deflate(&z_, Z_FINISH);
    return out_.size() - z_.avail_out;
  }

 private:
  z_stream z_{};
  std::string out_;
};

std::string Text(size_t n) {
  // Log-like text: words and numbers, which compress about as real lines do.
  std::mt19937 rng(1);
  const char* words[] = {"peer", "slice", "segment", "stream", "QmPWR4jUyk", "joined", "42"};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 7];
    s += ' ';
    s += std::to_string(rng() % 100000);
    s += ' ';
  }
  s.resize(n);
  return s;
}

// A collector on 127.0.0.1 that never reads: once its buffer is full the kernel drops
// what arrives, which costs the sender nothing more than a send to a reader would.
std::string SinkAddress() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));  // fd stays open for the run
}

void BM_GelfVersusZlib(benchmark::State& st) {
  static const std::string collector = SinkAddress();
  static corvex::config::Reader reader;
  static bool ready = [] {
    InitDefaultConfig(reader);
    reader.Set("std_log_enabled", false);
    reader.Set("http_log_enabled", false);
    reader.Set("remote_log_server", collector);
    reader.Set("log", "*:info");
    return SetupLog(reader, "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
                    "QmPWR4jUykSn9J8LdnZdZBGa1qVCvp1sbspudnvUGBy97r")
        .has_value();
  }();
  if (!ready || !GL()) {
    st.SkipWithError("logging set-up failed");
    return;
  }
  const std::string text = Text(static_cast<size_t>(st.range(0)));
  // The exact bytes the backend compresses for this line.
  const std::string message = GL()->Message("[Pubsub] " + text, std::chrono::system_clock::now());
  Zlib1 zlib;
  const int reps = st.range(0) < 2000 ? 16 : 1;
  double ours_s = 0, peer_s = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (int i = 0; i < reps; i++) kPubsub.Info(text);
    auto t1 = Clock::now();
    for (int i = 0; i < reps; i++) benchmark::DoNotOptimize(zlib.Compress(message));
    auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    peer_s += std::chrono::duration<double>(t2 - t1).count();
  }
  double lines = static_cast<double>(st.iterations()) * reps;
  st.counters["gelf_line_us"] = ours_s / lines * 1e6;
  st.counters["zlib1_us"] = peer_s / lines * 1e6;
  st.counters["ratio"] = ours_s / peer_s;
}
BENCHMARK(BM_GelfVersusZlib)->Arg(200)->Arg(20000)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      if (name.find("BelowLevel") != std::string::npos) {
        double ns = r.GetAdjustedRealTime();
        lines_ += fmt::format(
            "{}: {:.2f} ns per line, limit {:.0f} ns, ratio {:.3f} ({}), "
            "values formatted: {}\n",
            name, ns, kBelowLevelLimitNs, ns / kBelowLevelLimitNs,
            ns < kBelowLevelLimitNs ? "met" : "NOT met", r.counters.at("formatted").value);
      } else if (r.counters.count("ratio")) {
        double ratio = r.counters.at("ratio").value;
        lines_ += fmt::format(
            "{}: GELF line {:.2f} us, zlib level 1 of the same bytes {:.2f} us, ratio {:.2f} "
            "(target {:.1f}: {})\n",
            name, r.counters.at("gelf_line_us").value, r.counters.at("zlib1_us").value, ratio,
            kGelfTarget, ratio <= kGelfTarget ? "met" : "NOT met");
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::fputs(lines_.c_str(), stdout);
  }

 private:
  std::string lines_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
