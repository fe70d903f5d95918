// The live path against nginx with its RTMP module, on the same broadcast in the same run.
//
// One recorded broadcast (20 s of 640x360 H.264 at 25 fps with a key frame every 2 s, and
// AAC) is replayed in real time by ffmpeg (-re, stream copy) into each side in turn:
//   ours   node A (this program again, in its own process) takes the RTMP publish,
//          segments it and publishes the slices on its live topic; node B (here) joins
//          A's stream over the overlay on 127.0.0.1 and lists the segments in its window;
//   nginx  nginx with its RTMP module (a throwaway configuration in a temporary folder,
//          one process, HLS fragments of 3 s) writes its playlist to disk.
// Both cut at the first key frame after 3 s, so both give 4-second segments of this input.
//
// Measured per side, over the segments cut at a key frame (the last one, cut when the
// broadcast ends, is left out):
//   latency  the time from the cutting key frame entering the server (the moment ffmpeg
//            starts sending, plus the key frame's media time, as -re paces it) to the
//            segment appearing in the playlist: B's for ours, nginx's own for nginx; both
//            polled every 5 ms. ffmpeg starts sending once its RTMP publish is set up,
//            which it reports with its "Stream mapping:" line: that line is the anchor, so
//            that ffmpeg's own start-up (0.4 to 0.7 s, more under load) is not counted;
//   hop      for ours only, the time from the segment leaving A (its slices published) to
//            its listing at B;
//   cpu      processor time of the server process (node A; nginx) from the publisher's
//            start to 2 s after its end, per second of media.
// Three rounds per side, alternated. Targets: cpu ratio (ours / nginx, means over the
// rounds) at most 1; in each round, our latency at most nginx's plus one hop.
//
// Needs ffmpeg, nginx and /usr/lib/nginx/modules/ngx_rtmp_module.so; skips otherwise. The
// nginx it starts is ended by its process id.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/target.h"
#include "bench/common/times_reporter.h"
#include "platform/net/free_port_test_util.h"
#include "platform/net/tcp.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"
#include "relay/media/live_path_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace testutil = corvex::relay::media::testutil;
using Clock = std::chrono::steady_clock;
using corvex::testkit::ChildProcess;

constexpr double kGopSeconds = 2;
constexpr int kMediaSeconds = 20;
constexpr int kRoundsPerSide = 3;
const char kRtmpModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

double Since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// Processor time of a process so far, in seconds (user and system, from /proc).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; i++) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Watches a playlist and notes when each segment first appears in it, with its duration.
class PlaylistWatch {
 public:
  struct Seen {
    Clock::time_point at;
    double duration;
  };

  // Reads `text` (a media playlist) taken at `at`.
  void Note(const std::string& text, Clock::time_point at) {
    std::istringstream in(text);
    long long seq = -1;
    double extinf = -1;
    long long index = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) seq = std::stoll(line.substr(22));
      if (line.rfind("#EXTINF:", 0) == 0) extinf = std::stod(line.substr(8));
      if (!line.empty() && line[0] != '#' && extinf >= 0) {
        const long long abs = (seq < 0 ? 0 : seq) + index++;
        if (first_ < 0) first_ = abs;
        const long long k = abs - first_;
        if (k >= static_cast<long long>(seen_.size())) {
          while (static_cast<long long>(seen_.size()) < k) seen_.push_back({at, 0});
          seen_.push_back({at, extinf});
        }
        extinf = -1;
      }
    }
  }
  const std::vector<Seen>& seen() const { return seen_; }

 private:
  long long first_ = -1;
  std::vector<Seen> seen_;
};

// Latencies of the segments cut at a key frame: listing time minus the time the cutting
// key frame entered the server.
std::vector<double> Latencies(const PlaylistWatch& w, Clock::time_point publish_start) {
  std::vector<double> out;
  double media = 0;
  const auto& seen = w.seen();
  for (size_t k = 0; k + 1 < seen.size(); k++) {
    media += seen[k].duration;
    const double cut = std::round(media / kGopSeconds) * kGopSeconds;
    out.push_back(Since(publish_start, seen[k].at) - cut);
  }
  return out;
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

ChildProcess::Options Command(std::vector<std::string> argv) {
  ChildProcess::Options o;
  o.argv = std::move(argv);
  return o;
}

// ffmpeg's log comes on its output (through a shell that hands it over), so that the
// "Stream mapping:" line can be waited for.
ChildProcess::Options Publisher(const fs::path& input, const std::string& url) {
  return Command({"sh", "-c",
                  "exec ffmpeg -hide_banner -nostdin -nostats -loglevel info -re -i \"$0\" -c "
                  "copy -f flv \"$1\" 2>&1",
                  input.string(), url});
}

// Waits for ffmpeg's "Stream mapping:" line: from then on it sends, paced by -re. The
// time it came; nullopt when it does not come within a minute.
std::optional<Clock::time_point> SendingStarts(ChildProcess& publisher) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    auto line = publisher.ReadLine(std::chrono::seconds(60));
    if (!line) return std::nullopt;
    if (line->rfind("Stream mapping:", 0) == 0) return Clock::now();
  }
  return std::nullopt;
}

struct SideResult {
  std::vector<double> latencies, hops;
  double cpu = 0;  // seconds of processor time per media second
  bool ok = false;
};

// Polls `fetch` every 5 ms while the publisher runs and for 3 s after it, noting CPU of
// `server` meanwhile and the moment the publisher starts sending (its anchor; nullopt when
// it never says so).
void Watch(ChildProcess& publisher, pid_t server, const std::function<std::string()>& fetch,
           PlaylistWatch& watch, SideResult& result, std::optional<Clock::time_point>& sending) {
  const double cpu0 = CpuSeconds(server);
  std::optional<Clock::time_point> ended;
  std::optional<double> cpu_end;
  std::atomic<bool> done{false};
  // The publisher is this thread's alone until it has ended: its log up to the anchor,
  // the rest of its log (so that it never blocks on a full pipe), then its end.
  std::thread waiter([&] {
    sending = SendingStarts(publisher);
    while (publisher.ReadLine(std::chrono::seconds(120))) {
    }
    publisher.Wait();
    done = true;
  });
  for (;;) {
    watch.Note(fetch(), Clock::now());
    if (done && !ended) ended = Clock::now();
    if (ended && !cpu_end && Since(*ended, Clock::now()) >= 2) cpu_end = CpuSeconds(server);
    if (ended && Since(*ended, Clock::now()) >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiter.join();
  result.cpu = (cpu_end.value_or(cpu0) - cpu0) / kMediaSeconds;
}

SideResult OursRound(const fs::path& input) {
  SideResult res;
  ChildProcess a(Command({fs::read_symlink("/proc/self/exe").string(), "--node-a"}));
  auto ready = a.ReadLine(std::chrono::seconds(60));
  if (!ready || ready->rfind("ready ", 0) != 0) {
    std::fprintf(stderr, "node A did not start\n");
    return res;
  }
  std::istringstream fields(ready->substr(6));
  std::string id, url, addr;
  fields >> id >> url >> addr;
  std::mutex out_mu;
  std::vector<Clock::time_point> left;  // A's segments leaving, in order
  std::atomic<bool> reading{true};

  testutil::ViewingNode b;
  auto maddr = corvex::libp2p::Multiaddr::Parse(addr);
  if (!maddr ||
      !b.Join(id, *maddr, [&](const std::string& name) { a.WriteLine("info " + name); })) {
    std::fprintf(stderr, "B could not join A's stream\n");
    return res;
  }
  // A's lines from here on: "segment <steady ns>".
  std::thread reader([&] {
    while (reading) {
      auto line = a.ReadLine(std::chrono::seconds(1));
      if (!line) continue;
      if (line->rfind("segment ", 0) == 0) {
        std::lock_guard lock(out_mu);
        left.push_back(Clock::time_point(Clock::duration(std::stoll(line->substr(8)))));
      }
    }
  });
  PlaylistWatch watch;
  std::optional<Clock::time_point> t0;
  ChildProcess pub(Publisher(input, url));
  Watch(
      pub, a.pid(), [&] { return b.PlaylistText(id); }, watch, res, t0);
  reading = false;
  reader.join();
  a.WriteLine("quit");
  a.Wait();
  if (!t0) {
    std::fprintf(stderr, "ffmpeg never started sending to node A\n");
    return res;
  }
  res.latencies = Latencies(watch, *t0);
  std::lock_guard lock(out_mu);
  for (size_t k = 0; k < watch.seen().size() && k < left.size(); k++) {
    res.hops.push_back(Since(left[k], watch.seen()[k].at));
  }
  res.ok = !res.latencies.empty();
  return res;
}

using corvex::net::testutil::FreePort;

SideResult NginxRound(const fs::path& input) {
  SideResult res;
  corvex::testkit::TempDir dir;
  const fs::path hls = dir.path() / "hls";
  fs::create_directories(hls);
  const uint16_t port = FreePort();
  const fs::path conf = dir.path() / "nginx.conf";
  corvex::testkit::WriteFile(
      conf, fmt::format(R"(load_module {module};
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
rtmp {{
  server {{
    listen 127.0.0.1:{port};
    application live {{
      live on;
      hls on;
      hls_path {hls};
      hls_fragment 3s;
      hls_playlist_length 60s;
    }}
  }}
}}
)",
                        fmt::arg("module", kRtmpModule), fmt::arg("dir", dir.path().string()),
                        fmt::arg("port", port), fmt::arg("hls", hls.string())));
  ChildProcess nginx(Command({"nginx", "-p", dir.path().string(), "-c", conf.string(), "-e",
                              (dir.path() / "error.log").string()}));
  bool up = false;
  for (int i = 0; i < 200 && !up; i++) {
    up = static_cast<bool>(
        corvex::net::Dial(corvex::sync::Context(), "127.0.0.1", port, std::chrono::seconds(1)));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    std::fprintf(stderr, "nginx did not listen\n");
    return res;
  }
  PlaylistWatch watch;
  std::optional<Clock::time_point> t0;
  ChildProcess pub(Publisher(input, fmt::format("rtmp://127.0.0.1:{}/live/x", port)));
  auto fetch = [&] {  // nginx renames a complete playlist into place: absent, or whole
    std::ifstream in(hls / "x.m3u8");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  Watch(pub, nginx.pid(), fetch, watch, res, t0);
  if (!t0) {
    std::fprintf(stderr, "ffmpeg never started sending to nginx\n");
    return res;
  }
  res.latencies = Latencies(watch, *t0);
  res.ok = !res.latencies.empty();
  return res;  // ~ChildProcess ends nginx by its process id
}

fs::path g_input;

void BM_LiveVsNginx(benchmark::State& st) {
  std::vector<double> ours_lat, nginx_lat, hops, ours_cpu, nginx_cpu;
  for (auto _ : st) {
    for (int round = 0; round < kRoundsPerSide; round++) {
      // Sides alternate, and each round starts with the other side first.
      for (int side = 0; side < 2; side++) {
        const bool ours = (side + round) % 2 == 0;
        SideResult r = ours ? OursRound(g_input) : NginxRound(g_input);
        if (!r.ok) {
          st.SkipWithError(ours ? "our side failed" : "nginx side failed");
          return;
        }
        auto& lat = ours ? ours_lat : nginx_lat;
        lat.insert(lat.end(), r.latencies.begin(), r.latencies.end());
        (ours ? ours_cpu : nginx_cpu).push_back(r.cpu);
        if (ours) hops.insert(hops.end(), r.hops.begin(), r.hops.end());
        const std::string tag = fmt::format("_r{}", round);
        st.counters[(ours ? "ours_latency_s" : "nginx_latency_s") + tag] = Mean(r.latencies);
        if (ours) st.counters["hop_s" + tag] = Mean(r.hops);
      }
    }
  }
  st.counters["ours_latency_s"] = Mean(ours_lat);
  st.counters["nginx_latency_s"] = Mean(nginx_lat);
  st.counters["hop_s"] = Mean(hops);
  st.counters["ours_cpu_ms_per_s"] = Mean(ours_cpu) * 1000;
  st.counters["nginx_cpu_ms_per_s"] = Mean(nginx_cpu) * 1000;
  st.counters["cpu_ratio"] = Mean(ours_cpu) / Mean(nginx_cpu);
}
BENCHMARK(BM_LiveVsNginx)->Iterations(1)->Unit(benchmark::kSecond);

// Node A in its own process: prints "ready <stream id> <rtmp url> <host address>", then
// "segment <steady ns>" as each segment's slices leave; reads "info <name>" (publish a
// description) and "quit".
int RunNodeA() {
  testutil::PublishingNode a;
  std::mutex out_mu;
  a.onSegment = [&](uint64_t) {
    std::lock_guard lock(out_mu);
    std::printf("segment %lld\n", static_cast<long long>(Clock::now().time_since_epoch().count()));
    std::fflush(stdout);
  };
  const std::string url = a.RtmpUrl();
  {
    std::lock_guard lock(out_mu);
    std::printf(
        "ready %s %s %s\n", a.id.c_str(), url.c_str(),
        corvex::relay::network::pubsub::testutil::FullAddr(*a.engine.host).ToString().c_str());
    std::fflush(stdout);
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line.rfind("info ", 0) == 0) a.SendInfo(line.substr(5));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--node-a") return RunNodeA();
  if (!corvex::testkit::HaveProgram("ffmpeg") || !corvex::testkit::HaveProgram("nginx") ||
      !fs::exists(kRtmpModule)) {
    std::printf("skipped: ffmpeg, nginx and its RTMP module are needed\n");
    return 0;
  }
  corvex::testkit::TempDir dir;
  g_input = dir.path() / "input.flv";
  auto r = corvex::testkit::Run({"ffmpeg",
                                 "-v",
                                 "error",
                                 "-y",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc2=size=640x360:rate=25",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:sample_rate=44100",
                                 "-t",
                                 std::to_string(kMediaSeconds),
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "veryfast",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-g",
                                 "50",
                                 "-keyint_min",
                                 "50",
                                 "-sc_threshold",
                                 "0",
                                 "-c:a",
                                 "aac",
                                 "-f",
                                 "flv",
                                 g_input.string()},
                                "", true);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "making the input failed: %s\n", r.output.c_str());
    return 1;
  }
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    const std::string row = "BM_LiveVsNginx/iterations:1";
    auto get = [&](const char* key) { return t.Counter(row, key).value_or(0); };
    bool every_round = true;
    for (int round = 0; round < kRoundsPerSide; round++) {
      const std::string tag = fmt::format("_r{}", round);
      const double ours = get(("ours_latency_s" + tag).c_str());
      const double nginx = get(("nginx_latency_s" + tag).c_str());
      const double hop = get(("hop_s" + tag).c_str());
      every_round = every_round && ours <= nginx + hop;
      std::printf("latency round %d: ours %.3f s at B, nginx %.3f s, one hop %.3f s: %s\n",
                  round + 1, ours, nginx, hop, ours <= nginx + hop ? "within" : "beyond");
    }
    const double ours = get("ours_latency_s"), nginx = get("nginx_latency_s"), hop = get("hop_s");
    // Both latencies lie near zero (the anchor is when sending starts), so their
    // difference, not their ratio, is what compares.
    // A failed side leaves the row without counters.
    const bool measured = t.Counter(row, "ours_latency_s") && t.Counter(row, "nginx_latency_s");
    std::printf(
        "latency: ours %.3f s at B, nginx %.3f s, ours - nginx %.3f s, one hop %.3f s; target "
        "ours <= nginx + hop in each of %d rounds: %s\n",
        ours, nginx, ours - nginx, hop, kRoundsPerSide,
        !measured     ? "not measured"
        : every_round ? "met"
                      : "not met");
    std::printf("cpu per media second: ours %.1f ms at A, nginx %.1f ms\n",
                get("ours_cpu_ms_per_s"), get("nginx_cpu_ms_per_s"));
    corvex::bench::PrintTarget("live path cpu / nginx per media second", get("cpu_ratio"),
                               corvex::bench::AtMost(1.0));
  });
}
